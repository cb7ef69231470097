# Installing the suite: `cmake --install <build> [--prefix P]` (DESTDIR as
# usual) puts the programs into P/bin and the example files into
# P/share/qorvane/examples; the database plug-ins (QvPg.cmake) go into the
# server tree QV_PG_TREE whatever the prefix. The installed programs carry no
# path of the build tree: they find what they need next to themselves or
# through their documented variables (QVHOME for qvpkg and qvsupport).
include(GNUInstallDirs)
set(QV_INSTALL_EXAMPLESDIR ${CMAKE_INSTALL_DATADIR}/qorvane/examples)

# qv_install_programs(<target>...): user-facing programs into bin/.
function(qv_install_programs)
  foreach(t ${ARGN})
    if(NOT TARGET ${t})
      message(FATAL_ERROR "qv_install_programs: no program ${t}")
    endif()
  endforeach()
  install(TARGETS ${ARGN} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT programs)
endfunction()

# qv_install_examples(<file>...): files a user starts from, into
# share/qorvane/examples.
function(qv_install_examples)
  install(FILES ${ARGN} DESTINATION ${QV_INSTALL_EXAMPLESDIR} COMPONENT examples)
endfunction()
