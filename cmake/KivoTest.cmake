find_package(GTest REQUIRED)
find_package(Python3 REQUIRED COMPONENTS Interpreter)
include(GoogleTest)

# Seconds any one test may run before CTest stops it: a hang fails instead of waiting forever.
set(KIVO_TEST_TIMEOUT 120 CACHE STRING "Timeout of each CTest test, in seconds")

# Qt WebEngine, which the editor page and every application window start, frees with a
# mismatched size in its own teardown and keeps allocations to the end of the process. Tests that
# start it (and the application processes they run) leave out the size check of deletes and the
# leaks of the libraries named in the file under the sanitizers; every other check stays on, and
# the core's tests keep them all.
set(KIVO_WEBENGINE_TEST_ENVIRONMENT)
if(KIVO_SANITIZE)
  set(KIVO_WEBENGINE_TEST_ENVIRONMENT
      "ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:new_delete_type_mismatch=0"
      "LSAN_OPTIONS=suppressions=${CMAKE_SOURCE_DIR}/tests/test_support/webengine.lsan.supp")
endif()

# A test program's own code is compiled without the optimiser in every build type, and with line
# tables only where the build asks for debug information (the code it tests keeps the build's
# flags): optimising GoogleTest's expanded macros costs about a third of each test file's compile
# time in an optimised build, describing their every variable more of it and of the link, and
# neither buys the tests anything; a failure's backtrace still has its files and lines.
set(KIVO_TEST_PROGRAM_OPTIONS $<$<NOT:$<CONFIG:Debug>>:-Og> $<$<CONFIG:RelWithDebInfo>:-g1>)

# A test program's files are compiled a few at a time as one translation unit: each of them would
# otherwise parse the same GoogleTest, Qt and core headers and generate their templates again, and
# about half of every test file's compile time is that. A file that cannot share a unit (two
# helpers of one name in one unnamed namespace, a macro it leaves defined) is taken out with
# set_source_files_properties(<file> PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON); files with options
# of their own are compiled alone anyway. Turned off, every test file is compiled alone again,
# which is quicker while editing one of them.
option(KIVO_UNITY_TESTS "Compile each test program's files in batches of one translation unit" ON)
set(KIVO_UNITY_TEST_BATCH 8 CACHE STRING "Test files compiled together in one translation unit")

# Every test program's files start from one precompiled header of GoogleTest, JSON and the
# standard headers nearly all of them include, built once and reused (each would otherwise parse
# GoogleTest's headers alone for about 2.6 processor-seconds); the programs that use Qt share a
# second one with the Qt headers most of them include, as Qt compiles them with other options. A
# reused header is only valid where the options match, so both are made by programs of their own
# compiled exactly as a test program is.
option(KIVO_TEST_PCH "Compile the test programs against shared precompiled headers" ON)
set(KIVO_TEST_PCH_HEADERS <gtest/gtest.h> <gmock/gmock.h> <nlohmann/json.hpp> <algorithm>
    <chrono> <cstdint> <filesystem> <fstream> <functional> <map> <memory> <optional> <set>
    <sstream> <stdexcept> <string> <string_view> <thread> <vector>)
set(KIVO_QT_TEST_PCH_HEADERS ${KIVO_TEST_PCH_HEADERS} <QAction> <QApplication> <QCoreApplication>
    <QLabel> <QLineEdit> <QMenu> <QMessageBox> <QPushButton> <QString> <QTimer> <QWidget>)
function(_kivo_add_test_pch name)
  set(source ${CMAKE_BINARY_DIR}/${name}.cpp)
  if(NOT EXISTS ${source})
    file(WRITE ${source} "// The translation unit that makes this precompiled header.\n")
  endif()
  add_executable(${name} ${source})
  target_compile_options(${name} PRIVATE ${KIVO_WARNINGS} ${KIVO_TEST_PROGRAM_OPTIONS})
  target_link_libraries(${name} PRIVATE ${ARGN} GTest::gtest GTest::gmock GTest::gtest_main
                                        nlohmann_json::nlohmann_json)
endfunction()
if(KIVO_TEST_PCH)
  _kivo_add_test_pch(kivo_test_pch)
  target_precompile_headers(kivo_test_pch PRIVATE ${KIVO_TEST_PCH_HEADERS})
  if(TARGET kivo_app_shell)
    # Only the macros every Qt test program defines: GCC takes a precompiled header only where
    # each macro defined when it was made is defined the same way.
    find_package(Qt6 REQUIRED COMPONENTS Widgets)
    _kivo_add_test_pch(kivo_qt_test_pch Qt6::Widgets)
    target_precompile_headers(kivo_qt_test_pch PRIVATE ${KIVO_QT_TEST_PCH_HEADERS})
  endif()
endif()

# The folder in which the CTest fixture "syncservice" (tests/sync_service) runs the local sync
# service; tests that require the fixture find it in their environment as KIVO_SYNC_SERVICE_DIR.
set(KIVO_SYNC_SERVICE_DIR ${CMAKE_BINARY_DIR}/sync-service)
# The same for the real sync server's fixture "syncserver" (tests/server): KIVO_SYNC_SERVER_DIR.
set(KIVO_SYNC_SERVER_DIR ${CMAKE_BINARY_DIR}/sync-server)

# kivo_add_test(<name> LABEL <label> [EXTRA_LABELS <labels...>] SOURCES <files...> [LIBS <libs...>]
#               [TIMEOUT <seconds>] [FIXTURES_REQUIRED <fixtures...>])
# One GoogleTest executable, registered with CTest under the given label (the folder of the code
# it tests) and any extra ones; its tests run only after the setup of the fixtures named.
function(kivo_add_test name)
  cmake_parse_arguments(T "" "LABEL;TIMEOUT" "EXTRA_LABELS;SOURCES;LIBS;FIXTURES_REQUIRED" ${ARGN})
  if(NOT T_LABEL)
    message(FATAL_ERROR "kivo_add_test(${name}) needs a LABEL")
  endif()
  set(long_test FALSE)
  if(T_TIMEOUT)
    set(long_test TRUE)
  else()
    set(T_TIMEOUT ${KIVO_TEST_TIMEOUT})
  endif()
  add_executable(${name} ${T_SOURCES})
  set_property(TARGET ${name} PROPERTY KIVO_TEST_LABELS ${T_LABEL} ${T_EXTRA_LABELS})
  target_compile_options(${name} PRIVATE ${KIVO_WARNINGS} ${KIVO_TEST_PROGRAM_OPTIONS})
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/tests)
  target_link_libraries(${name} PRIVATE kivo_core ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  # Every test is a process of its own: loading (and, under the sanitizers, relocating and
  # leak-scanning) all of our shared libraries when it uses a few costs most of a short test's
  # time. Test programs load shared libraries in every build (cmake/TestLibraries.cmake), linked
  # as the top-level CMakeLists.txt says.
  target_link_options(${name} PRIVATE ${KIVO_LOADED_LINK_OPTIONS})
  target_compile_definitions(${name} PRIVATE KIVO_TEST_DATA="${CMAKE_CURRENT_SOURCE_DIR}")
  # A system library that defines macros on the command line (libpulse's _REENTRANT) changes
  # what the standard headers say, so its programs parse their headers themselves.
  foreach(lib IN LISTS T_LIBS)
    if(TARGET ${lib})
      get_target_property(imported ${lib} IMPORTED)
      get_target_property(options ${lib} INTERFACE_COMPILE_OPTIONS)
      if(imported AND options MATCHES "(^|;)-D")
        set_property(TARGET ${name} PROPERTY KIVO_TEST_PCH OFF)
      endif()
    endif()
  endforeach()
  set_target_properties(${name} PROPERTIES UNITY_BUILD ${KIVO_UNITY_TESTS}
                                           UNITY_BUILD_BATCH_SIZE ${KIVO_UNITY_TEST_BATCH})
  gtest_discover_tests(${name}
    PROPERTIES LABELS ${T_LABEL} ENVIRONMENT "KIVONOTES_TEST_RUN=1" TIMEOUT ${T_TIMEOUT}
    DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60)
  # What a folder's tests need in their environment besides the test-run mark (set by
  # KIVO_TEST_ENVIRONMENT in its CMakeLists, or by a fixture they require), passed the same way as
  # the labels below.
  set(environment ${KIVO_TEST_ENVIRONMENT})
  if("syncservice" IN_LIST T_FIXTURES_REQUIRED)
    list(APPEND environment "KIVO_SYNC_SERVICE_DIR=${KIVO_SYNC_SERVICE_DIR}")
  endif()
  if("syncserver" IN_LIST T_FIXTURES_REQUIRED)
    list(APPEND environment "KIVO_SYNC_SERVER_DIR=${KIVO_SYNC_SERVER_DIR}")
  endif()
  if(environment)
    set(environment "KIVONOTES_TEST_RUN=1;${environment}")
    set(environment_file ${CMAKE_CURRENT_BINARY_DIR}/${name}_environment.cmake)
    file(WRITE ${environment_file}
         "set_tests_properties(\${${name}_TESTS} PROPERTIES ENVIRONMENT \"${environment}\")\n")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${environment_file})
  endif()
  # Its tests run only from a program built from the current sources: one left over from before a
  # build of other targets alone may have been compiled against an older layout of a class of
  # our libraries, and fail for that instead of for what it tests (scripts/check_program_built).
  if(CMAKE_GENERATOR STREQUAL "Ninja")
    add_test(NAME ${name}_built
             COMMAND Python3::Interpreter ${CMAKE_SOURCE_DIR}/scripts/check_program_built
                     ${CMAKE_MAKE_PROGRAM} ${CMAKE_BINARY_DIR} ${name} $<TARGET_FILE:${name}>)
    set_tests_properties(${name}_built PROPERTIES FIXTURES_SETUP ${name}_built LABELS ${T_LABEL}
                                                  TIMEOUT 60)
    list(APPEND T_FIXTURES_REQUIRED ${name}_built)
  endif()
  if(T_FIXTURES_REQUIRED)
    # As with the labels below, a list does not pass through gtest_discover_tests.
    set(fixtures_file ${CMAKE_CURRENT_BINARY_DIR}/${name}_fixtures.cmake)
    file(WRITE ${fixtures_file} "set_tests_properties(\${${name}_TESTS} PROPERTIES "
                                "FIXTURES_REQUIRED \"${T_FIXTURES_REQUIRED}\")\n")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${fixtures_file})
  endif()
  if(long_test)
    # A program with a limit of its own runs long on purpose (bench/sync_histories.sh): its limit is
    # read when ctest runs, since a test's own TIMEOUT outranks ctest's --timeout.
    set(timeout_file ${CMAKE_CURRENT_BINARY_DIR}/${name}_timeout.cmake)
    file(WRITE ${timeout_file} "if(DEFINED ENV{KIVO_LONG_TEST_TIMEOUT})\n"
                               "  set_tests_properties(\${${name}_TESTS} PROPERTIES "
                               "TIMEOUT \"\$ENV{KIVO_LONG_TEST_TIMEOUT}\")\n"
                               "endif()\n")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${timeout_file})
  endif()
  # Its tests get all their labels at the end of the folder (below).
  set_property(DIRECTORY APPEND PROPERTY KIVO_TEST_PROGRAMS ${name})
  kivo_label_folder_tests()
endfunction()

# kivo_label_tests(<name> <label> <regex>): the tests of kivo_add_test(<name>) in this folder
# whose names ("Suite.Test") match <regex> get <label> besides their own labels. A test matched by
# several calls gets every one of their labels: one file per executable applies them all.
function(kivo_label_tests name label regex)
  get_target_property(rules ${name} KIVO_TEST_LABEL_RULES)
  if(NOT rules)
    set(rules "")
  endif()
  string(APPEND rules "  if(test MATCHES [=[${regex}]=])\n"
                      "    list(APPEND labels \"${label}\")\n"
                      "  endif()\n")
  set_property(TARGET ${name} PROPERTY KIVO_TEST_LABEL_RULES "${rules}")
endfunction()

# The tests whose programs need no Qt get the label "noqt" besides their own: the layers below
# app/ (core/, voice/, automation/, server/) tested without the desktop, which CI builds and runs
# under the sanitizers on a machine too small for the whole suite (.ci/run); the target
# kivo_tests_without_qt builds their programs. A program needs Qt when it links a library of app/
# or of Qt, directly or through other libraries, or needs a program of app/ built first.
#
# _kivo_qt_of(<target> needs <out>) says TRUE or FALSE by that rule; _kivo_qt_of(<target> compile
# <out>) says what Qt the target's own files are compiled with ("widgets", "other" or "none"),
# from the usage requirements of what it links: a library that links Qt privately (or one of
# app/'s that uses none) leaves its users' compile without it.
function(_kivo_qt_of target mode out)
  if(mode STREQUAL "compile")
    _kivo_link_closure(${target} compile reached)
    set(result none)
    foreach(item IN LISTS reached)
      if(item MATCHES "^Qt[0-9]*::")
        if(item MATCHES "::Widgets$")
          set(result widgets)
          break()
        endif()
        set(result other)
      endif()
    endforeach()
  else()
    _kivo_link_closure(${target} link reached)
    set(result FALSE)
    foreach(item IN LISTS reached)
      set(under_app FALSE)
      get_target_property(imported ${item} IMPORTED)
      if(NOT imported)
        get_target_property(dir ${item} SOURCE_DIR)
        cmake_path(IS_PREFIX KIVO_APP_SOURCE_DIR "${dir}" under_app)
      endif()
      if(under_app OR item MATCHES "^Qt[0-9]*::")
        set(result TRUE)
        break()
      endif()
    endforeach()
  endif()
  set(${out} ${result} PARENT_SCOPE)
endfunction()
set(KIVO_APP_SOURCE_DIR ${CMAKE_SOURCE_DIR}/app)


# kivo_label_folder_tests(): at the end of the calling folder, gives the tests of its
# kivo_add_test() programs their labels, and "noqt" to them and to the tests named after a program
# of the folder (add_test(NAME <program> ...)) where the program needs no Qt. kivo_add_test() calls
# it; a folder with only tests of its own calls it itself.
function(kivo_label_folder_tests)
  get_property(deferred DIRECTORY PROPERTY KIVO_TEST_LABELS_DEFERRED)
  if(NOT deferred)
    set_property(DIRECTORY PROPERTY KIVO_TEST_LABELS_DEFERRED TRUE)
    cmake_language(DEFER CALL _kivo_write_test_labels)
  endif()
endfunction()

function(_kivo_write_test_labels)
  get_property(programs DIRECTORY PROPERTY KIVO_TEST_PROGRAMS)
  foreach(name IN LISTS programs)
    get_target_property(labels ${name} KIVO_TEST_LABELS)
    get_target_property(rules ${name} KIVO_TEST_LABEL_RULES)
    if(NOT rules)
      set(rules "")
    endif()
    _kivo_qt_of(${name} needs qt)
    if(NOT qt)
      list(APPEND labels noqt)
      set_property(GLOBAL APPEND PROPERTY KIVO_PROGRAMS_WITHOUT_QT ${name})
    endif()
    get_target_property(own_pch ${name} KIVO_TEST_PCH)
    if(KIVO_TEST_PCH AND NOT own_pch STREQUAL "OFF")
      _kivo_qt_of(${name} compile qt_compile)
      if(qt_compile STREQUAL "none")
        target_precompile_headers(${name} REUSE_FROM kivo_test_pch)
      elseif(qt_compile STREQUAL "widgets" AND TARGET kivo_qt_test_pch)
        target_precompile_headers(${name} REUSE_FROM kivo_qt_test_pch)
      endif()
    endif()
    # gtest_discover_tests passes no list-valued property through, so the discovered tests get
    # all their labels from a file CTest reads after the discovery's own.
    list(LENGTH labels count)
    if(count GREATER 1 OR rules)
      set(labels_file ${CMAKE_CURRENT_BINARY_DIR}/${name}_labels.cmake)
      file(WRITE ${labels_file}
           "foreach(test IN LISTS ${name}_TESTS)\n"
           "  set(labels \"${labels}\")\n"
           "${rules}"
           "  set_tests_properties(\${test} PROPERTIES LABELS \"\${labels}\")\n"
           "endforeach()\n")
      set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${labels_file})
    endif()
  endforeach()
  get_property(tests DIRECTORY PROPERTY TESTS)
  foreach(test IN LISTS tests)
    if(TARGET ${test})
      get_target_property(type ${test} TYPE)
      if(type STREQUAL "EXECUTABLE")
        _kivo_qt_of(${test} needs qt)
        if(NOT qt)
          set_property(TEST ${test} APPEND PROPERTY LABELS noqt)
          set_property(GLOBAL APPEND PROPERTY KIVO_PROGRAMS_WITHOUT_QT ${test})
        endif()
      endif()
    endif()
  endforeach()
endfunction()

# kivo_add_test_dir(<label> [EXTRA_LABELS <labels...>] [EXCLUDE <files...>]): one executable from
# every *_test.cpp beside the calling CMakeLists.txt except the excluded ones.
function(kivo_add_test_dir label)
  cmake_parse_arguments(D "" "" "EXTRA_LABELS;EXCLUDE" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  foreach(excluded IN LISTS D_EXCLUDE)
    list(REMOVE_ITEM sources ${CMAKE_CURRENT_SOURCE_DIR}/${excluded})
  endforeach()
  kivo_add_test(${label}_tests LABEL ${label} EXTRA_LABELS ${D_EXTRA_LABELS} SOURCES ${sources})
endfunction()
