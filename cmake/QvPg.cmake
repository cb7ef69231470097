# Building PostgreSQL 15 server plug-ins against pg_config's headers.
find_program(PG_CONFIG NAMES pg_config PATHS /usr/lib/postgresql/15/bin REQUIRED)
execute_process(COMMAND ${PG_CONFIG} --includedir-server OUTPUT_VARIABLE PG_INCLUDEDIR_SERVER OUTPUT_STRIP_TRAILING_WHITESPACE)
execute_process(COMMAND ${PG_CONFIG} --pkglibdir OUTPUT_VARIABLE PG_PKGLIBDIR OUTPUT_STRIP_TRAILING_WHITESPACE)
execute_process(COMMAND ${PG_CONFIG} --sharedir OUTPUT_VARIABLE PG_SHAREDIR OUTPUT_STRIP_TRAILING_WHITESPACE)
execute_process(COMMAND ${PG_CONFIG} --bindir OUTPUT_VARIABLE PG_BINDIR OUTPUT_STRIP_TRAILING_WHITESPACE)
execute_process(COMMAND ${PG_CONFIG} --version OUTPUT_VARIABLE PG_VERSION_TEXT OUTPUT_STRIP_TRAILING_WHITESPACE)
if(NOT PG_VERSION_TEXT MATCHES "PostgreSQL 15")
  message(FATAL_ERROR "PostgreSQL 15 server headers are required, found: ${PG_VERSION_TEXT}")
endif()
set(PG_REGRESS ${PG_PKGLIBDIR}/pgxs/src/test/regress/pg_regress)

# The servers the tests start run from a private copy of the PostgreSQL 15
# server tree inside the build directory (QV_PG_TREE), and the pgext component
# installs there: builds in several checkouts then never load each other's
# plug-ins. The copy keeps the system tree's shape (lib/postgresql/15/bin next
# to share/postgresql/15), so the copied binaries find their share and library
# directories relative to themselves. Set QV_PG_TREE to "/" to install into
# the system server's own directories instead.
set(QV_PG_TREE ${CMAKE_BINARY_DIR}/pgserver CACHE PATH "Server tree the plug-ins install into and the tests run from")
if(QV_PG_TREE STREQUAL "/")
  set(QV_PG_BINDIR ${PG_BINDIR})
  set(QV_PG_PKGLIBDIR ${PG_PKGLIBDIR})
  set(QV_PG_SHAREDIR ${PG_SHAREDIR})
else()
  # The servers run as qvadmin when root builds. A build directory qvadmin
  # cannot enter (a checkout below /root) keeps the tree in /var/tmp, with
  # QV_PG_TREE a link to it; the real path is what servers are started by.
  set(tree ${QV_PG_TREE})
  execute_process(COMMAND id -u OUTPUT_VARIABLE uid OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(uid STREQUAL "0")
    execute_process(COMMAND runuser -u qvadmin -- test -x ${CMAKE_BINARY_DIR} RESULT_VARIABLE reach
                    OUTPUT_QUIET ERROR_QUIET)
    if(NOT reach EQUAL 0)
      string(MD5 tree_hash ${QV_PG_TREE})
      set(tree /var/tmp/qvpgserver-${tree_hash})
      file(MAKE_DIRECTORY ${tree})
      if(NOT IS_SYMLINK ${QV_PG_TREE})
        file(REMOVE_RECURSE ${QV_PG_TREE})
        file(CREATE_LINK ${tree} ${QV_PG_TREE} SYMBOLIC)
      endif()
    endif()
  endif()
  string(REGEX REPLACE "^/usr" "${tree}" QV_PG_BINDIR "${PG_BINDIR}")
  string(REGEX REPLACE "^/usr" "${tree}" QV_PG_PKGLIBDIR "${PG_PKGLIBDIR}")
  string(REGEX REPLACE "^/usr" "${tree}" QV_PG_SHAREDIR "${PG_SHAREDIR}")
  if(NOT EXISTS ${tree}/.copied)
    message(STATUS "Copying the PostgreSQL server tree into ${tree}")
    get_filename_component(bin_parent ${QV_PG_BINDIR} DIRECTORY)
    get_filename_component(share_parent ${QV_PG_SHAREDIR} DIRECTORY)
    file(REMOVE_RECURSE ${bin_parent} ${QV_PG_SHAREDIR})
    file(MAKE_DIRECTORY ${bin_parent} ${share_parent})
    get_filename_component(sys_bin_parent ${PG_BINDIR} DIRECTORY)
    execute_process(COMMAND cp -a ${sys_bin_parent}/bin ${PG_PKGLIBDIR} ${bin_parent}/ RESULT_VARIABLE rc1)
    execute_process(COMMAND cp -a ${PG_SHAREDIR} ${share_parent}/ RESULT_VARIABLE rc2)
    if(NOT rc1 EQUAL 0 OR NOT rc2 EQUAL 0)
      message(FATAL_ERROR "cannot copy the PostgreSQL server tree into ${tree}")
    endif()
    file(TOUCH ${tree}/.copied)
  endif()
endif()
set(PG_EXTENSION_DIR ${QV_PG_SHAREDIR}/extension)

# qv_add_pg_extension(<name> SOURCES ... [CONTROL file] [SQL files...] [LIBS ...] [INCLUDES ...]
#                     [EXPORT_ALL])
# Builds <name>.so as a server module (no "lib" prefix) and installs it with its
# control file and SQL scripts (qv_install_pg_extension below) under the
# component "pgext", which scripts/setup installs into the server tree
# QV_PG_TREE.
#
# The server binds the symbols of every library it loads globally, so a
# module exports only what the server looks up by name: it is compiled with
# hidden visibility, marks its entry points with the macros of
# qv_pg_export.h (QV_MODULE_MAGIC, QV_FUNCTION_INFO_V1, QV_PG_EXPORT), and
# keeps the symbols of static libraries it links to itself.
# qv_check_pg_exports below tests the result. EXPORT_ALL is for the testbed's
# stand-in of the cluster server, whose functions the plug-ins link against.
set(QV_PG_EXPORT_INCLUDE ${CMAKE_CURRENT_LIST_DIR}/pginclude)
function(qv_add_pg_extension name)
  cmake_parse_arguments(E "EXPORT_ALL" "CONTROL" "SOURCES;SQL;LIBS;INCLUDES" ${ARGN})
  add_library(${name} MODULE ${E_SOURCES})
  set_target_properties(${name} PROPERTIES PREFIX "")
  if(E_EXPORT_ALL)
    set_target_properties(${name} PROPERTIES C_VISIBILITY_PRESET default)
  else()
    set_target_properties(${name} PROPERTIES C_VISIBILITY_PRESET hidden CXX_VISIBILITY_PRESET hidden
      VISIBILITY_INLINES_HIDDEN ON)
    target_link_options(${name} PRIVATE -Wl,--exclude-libs,ALL)
  endif()
  target_include_directories(${name} PRIVATE ${PG_INCLUDEDIR_SERVER} ${QV_PG_EXPORT_INCLUDE} ${E_INCLUDES})
  target_compile_options(${name} PRIVATE
    $<$<COMPILE_LANGUAGE:C>:-Wmissing-prototypes -Wpointer-arith -Wno-unused-parameter -Wno-sign-compare -Wno-missing-field-initializers -fno-strict-aliasing -fwrapv>)
  if(E_LIBS)
    target_link_libraries(${name} PRIVATE ${E_LIBS})
  endif()
  qv_install_pg_extension(${name} CONTROL ${E_CONTROL} SQL ${E_SQL})
endfunction()

# qv_check_pg_exports(<target> LABELS ... [MODULE_SQL files...] [SQL files...] [EXTRA names...]):
# a ctest "<target>_exports" that holds the dynamic symbols the module
# defines (nm -D --defined-only) to what the server may look up in it:
# Pg_magic_func, _PG_init and _PG_fini, each C function that the scripts
# declare in this library with its pg_finfo_ record (MODULE_SQL: the
# module's own scripts, where MODULE_PATHNAME names it; SQL: other scripts,
# which name it as '$libdir/<target>'), and the EXTRA names (entry points
# the scripts do not declare: background-worker mains, info records kept
# for callers of old). Every function the scripts declare must be exported.
function(qv_check_pg_exports name)
  cmake_parse_arguments(X "" "" "LABELS;MODULE_SQL;SQL;EXTRA" ${ARGN})
  add_test(NAME ${name}_exports
    COMMAND perl ${QV_PG_EXPORTS_SCRIPT} $<TARGET_FILE:${name}> ${name}
            --module-sql ${X_MODULE_SQL} --sql ${X_SQL} --extra ${X_EXTRA})
  set_tests_properties(${name}_exports PROPERTIES LABELS "${X_LABELS}" TIMEOUT 60)
endfunction()
set(QV_PG_EXPORTS_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/check_pg_exports.pl)

# qv_install_pg_extension(<target> [CONTROL file] [SQL files...]): the
# module into the server tree's library directory, its control file and
# scripts into the tree's extension directory (absolute destinations: the
# install prefix is the programs', DESTDIR applies as usual). The component
# is "pgext"; a directory that sets QV_PG_EXTENSION_COMPONENT to "testbed"
# (the stand-in server layer) installs only when that component is asked
# for by name, never into a server by a plain `cmake --install`.
function(qv_install_pg_extension name)
  cmake_parse_arguments(I "" "CONTROL" "SQL" ${ARGN})
  set(component pgext)
  set(only_by_name)
  if(QV_PG_EXTENSION_COMPONENT)
    set(component ${QV_PG_EXTENSION_COMPONENT})
    set(only_by_name EXCLUDE_FROM_ALL)
  endif()
  install(TARGETS ${name} LIBRARY DESTINATION ${QV_PG_PKGLIBDIR} COMPONENT ${component} ${only_by_name})
  if(I_CONTROL)
    install(FILES ${I_CONTROL} DESTINATION ${PG_EXTENSION_DIR} COMPONENT ${component} ${only_by_name})
  endif()
  if(I_SQL)
    install(FILES ${I_SQL} DESTINATION ${PG_EXTENSION_DIR} COMPONENT ${component} ${only_by_name})
  endif()
endfunction()

# qv_add_pg_regress(<name> LABEL <component> DIR <dir> TESTS t1 t2 ...
#                   [TEMP_CONFIG file] [OPTIONS ...] [ENV VAR=value ...]
#                   [INSTALL build-dir ...] [PROPERTIES ...])
# A ctest test that runs pg_regress on <dir>/sql/*.sql against <dir>/expected/
# with a temporary instance in ${QV_RUN_DIR}/pg_regress/<name>. <dir> is
# copied there first, so the unprivileged server user (qvadmin, when ctest
# runs as root) reads nothing outside it. TEMP_CONFIG is a file name inside
# <dir> or an absolute path (a file generated into the build tree); ENV is
# the environment of pg_regress and its psql sessions. The pgext files of the
# current build directory (and of each INSTALL directory, e.g. a module the
# suite preloads) are installed by a fixture first when running as root, so
# the server loads what was just built.
function(qv_add_pg_regress name)
  cmake_parse_arguments(R "" "LABEL;DIR;TEMP_CONFIG" "TESTS;OPTIONS;ENV;INSTALL;PROPERTIES" ${ARGN})
  if(NOT R_LABEL OR NOT R_DIR OR NOT R_TESTS)
    message(FATAL_ERROR "qv_add_pg_regress(${name}): LABEL, DIR and TESTS are required")
  endif()
  # Below the run directory, so that a server left behind by an interrupted
  # run is found (postmaster.pid) and stopped by scripts/stop-services.
  set(work ${QV_RUN_DIR}/pg_regress/${name})
  set(opts ${R_OPTIONS})
  if(R_TEMP_CONFIG AND IS_ABSOLUTE ${R_TEMP_CONFIG})
    list(APPEND opts --temp-config=${R_TEMP_CONFIG})
  elseif(R_TEMP_CONFIG)
    list(APPEND opts --temp-config=${work}/${R_TEMP_CONFIG})
  endif()
  if(NOT TEST ${R_LABEL}_pgext_install)
    add_test(NAME ${R_LABEL}_pgext_install
      COMMAND ${QV_PG_REGRESS_SCRIPT} install ${CMAKE_COMMAND} ${CMAKE_CURRENT_BINARY_DIR} ${R_INSTALL})
    set_tests_properties(${R_LABEL}_pgext_install PROPERTIES
      LABELS ${R_LABEL} FIXTURES_SETUP ${R_LABEL}_pgext RESOURCE_LOCK pgext_install TIMEOUT 120)
  endif()
  add_test(NAME ${name}
    COMMAND ${CMAKE_COMMAND} -E env ${R_ENV}
            ${QV_PG_REGRESS_SCRIPT} run ${PG_REGRESS} ${QV_PG_BINDIR} ${R_DIR} ${work} ${opts} ${R_TESTS})
  set_tests_properties(${name} PROPERTIES
    LABELS ${R_LABEL} FIXTURES_REQUIRED ${R_LABEL}_pgext TIMEOUT 300 ${R_PROPERTIES})
endfunction()
set(QV_PG_REGRESS_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/qv_pg_regress.sh)
