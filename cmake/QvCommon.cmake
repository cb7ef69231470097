# Build conventions shared by every tree of the suite.

find_program(QV_CCACHE ccache)
if(QV_CCACHE)
  set(CMAKE_C_COMPILER_LAUNCHER ${QV_CCACHE})
  set(CMAKE_CXX_COMPILER_LAUNCHER ${QV_CCACHE})
endif()

find_program(QV_MOLD mold)
if(QV_MOLD)
  add_link_options(-fuse-ld=mold)
endif()
# The test programs link most of the suite statically: their debug
# information, uncompressed, makes a build tree several times its size.
# Objects carry it compressed too (the tree holds every object and archive
# beside the programs).
add_link_options(-Wl,--compress-debug-sections=zlib)
add_compile_options(-gz=zlib)

add_compile_options(
  $<$<COMPILE_LANGUAGE:CXX>:-Wall>
  $<$<COMPILE_LANGUAGE:CXX>:-Wextra>
  $<$<COMPILE_LANGUAGE:CXX>:-Wno-unused-parameter>
  $<$<COMPILE_LANGUAGE:C>:-Wall>)

# QV_SANITIZE=address,undefined builds every C++ program with those
# sanitizers (a tree of its own: scripts/test --sanitize). Any report stops
# the program, so a report fails its test. Whatever the database server
# loads stays unsanitized: every loadable module, and every library linked
# into one (mark it with qv_server_code()), since the server cannot load an
# instrumented module without being instrumented itself. A fuzz tree
# (QV_FUZZ) loads nothing into a server and instruments those libraries too.
set(QV_SANITIZE "" CACHE STRING "Sanitizers for the C++ programs (e.g. address,undefined)")
if(QV_SANITIZE)
  if(QV_FUZZ)
    set(qv_sanitized $<NOT:$<STREQUAL:$<TARGET_PROPERTY:TYPE>,MODULE_LIBRARY>>)
  else()
    set(qv_sanitized $<AND:$<NOT:$<STREQUAL:$<TARGET_PROPERTY:TYPE>,MODULE_LIBRARY>>,$<NOT:$<BOOL:$<TARGET_PROPERTY:QV_SERVER_CODE>>>>)
  endif()
  add_compile_options($<${qv_sanitized}:-fsanitize=${QV_SANITIZE}> $<${qv_sanitized}:-fno-sanitize-recover=all>
                      $<${qv_sanitized}:-fno-omit-frame-pointer>)
  add_link_options($<${qv_sanitized}:-fsanitize=${QV_SANITIZE}>)
  # Line tables are what a report's stack needs; full debug information in
  # every instrumented test program would make this tree the size of a disk.
  # -O1 is what the sanitizers are made for, and a quarter less compile
  # time than -O2 for the largest tree CI builds.
  add_compile_options(-g1 -O1)
endif()

# qv_server_code(<target> ...): libraries that are linked into a module the
# database server loads, and so are built like the module itself.
function(qv_server_code)
  set_target_properties(${ARGN} PROPERTIES QV_SERVER_CODE ON)
endfunction()

# qv_add_test(<name> LABEL <component> SOURCES ... [LIBS ...] [PROPERTIES ...])
#
# One GoogleTest executable per component. Every test case it holds becomes a
# ctest test named "<name>.<Suite>.<Case>" carrying the component's label, so
# `ctest -L <component>` runs one component alone. PROPERTIES are passed to
# every discovered test (FIXTURES_REQUIRED, RESOURCE_LOCK, TIMEOUT ...).
# Fixtures live in the component's testdata/ directory; tests find it through
# the QV_TESTDATA compile definition.
function(qv_add_test name)
  cmake_parse_arguments(T "" "LABEL;TESTDATA" "SOURCES;LIBS;PROPERTIES" ${ARGN})
  if(NOT T_LABEL)
    message(FATAL_ERROR "qv_add_test(${name}): LABEL is required")
  endif()
  if(NOT T_TESTDATA)
    set(T_TESTDATA ${CMAKE_CURRENT_SOURCE_DIR}/testdata)
  endif()
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gmock GTest::gtest_main)
  target_compile_definitions(${name} PRIVATE
    QV_TESTDATA="${T_TESTDATA}" QV_BINARY_DIR="${CMAKE_BINARY_DIR}" QV_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
    QV_RUN_DIR="${QV_RUN_DIR}")
  gtest_discover_tests(${name}
    TEST_PREFIX "${name}."
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 60
    PROPERTIES LABELS ${T_LABEL} TIMEOUT 300 ${T_PROPERTIES})
endfunction()

# qv_add_script_test(<name> LABEL <component> COMMAND ... [PROPERTIES ...])
# A test that is a program or script rather than a GoogleTest executable.
function(qv_add_script_test name)
  cmake_parse_arguments(T "" "LABEL;WORKING_DIRECTORY" "COMMAND;PROPERTIES" ${ARGN})
  if(NOT T_WORKING_DIRECTORY)
    set(T_WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
  endif()
  add_test(NAME ${name} COMMAND ${T_COMMAND} WORKING_DIRECTORY ${T_WORKING_DIRECTORY})
  set_tests_properties(${name} PROPERTIES LABELS ${T_LABEL} TIMEOUT 300 ${T_PROPERTIES})
endfunction()
