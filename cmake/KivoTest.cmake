find_package(GTest REQUIRED)
include(GoogleTest)

# Seconds any one test may run before CTest stops it: a hang fails instead of waiting forever.
set(KIVO_TEST_TIMEOUT 120 CACHE STRING "Timeout of each CTest test, in seconds")

# kivo_add_test(<name> LABEL <label> SOURCES <files...> [LIBS <libs...>] [TIMEOUT <seconds>])
# One GoogleTest executable, registered with CTest under the given label.
function(kivo_add_test name)
  cmake_parse_arguments(T "" "LABEL;TIMEOUT" "SOURCES;LIBS" ${ARGN})
  if(NOT T_LABEL)
    message(FATAL_ERROR "kivo_add_test(${name}) needs a LABEL")
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT ${KIVO_TEST_TIMEOUT})
  endif()
  add_executable(${name} ${T_SOURCES})
  target_compile_options(${name} PRIVATE ${KIVO_WARNINGS})
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/tests)
  target_link_libraries(${name} PRIVATE kivo_core ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  target_compile_definitions(${name} PRIVATE KIVO_TEST_DATA="${CMAKE_CURRENT_SOURCE_DIR}")
  gtest_discover_tests(${name}
    PROPERTIES LABELS ${T_LABEL} ENVIRONMENT "KIVONOTES_TEST_RUN=1" TIMEOUT ${T_TIMEOUT}
    DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60)
endfunction()

# kivo_add_test_dir(<label>): one executable from every *_test.cpp beside the calling CMakeLists.txt.
function(kivo_add_test_dir label)
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  kivo_add_test(${label}_tests LABEL ${label} SOURCES ${sources} ${ARGN})
endfunction()
