# Each library's files are compiled a few at a time as one translation unit, as the test programs'
# are (cmake/KivoTest.cmake): each file would otherwise parse the same headers and generate the
# same inline code again. A file that cannot share a unit is compiled alone: cmake/UnityAlone.txt
# names them, from the source root, with the reasons. Turned off, every file is compiled alone,
# which is quicker while editing one of them.
option(KIVO_UNITY_LIBRARIES "Compile each library's files in batches of one translation unit" ON)
set(KIVO_UNITY_LIBRARY_BATCH 8 CACHE STRING "Library files compiled together in one translation unit")
file(STRINGS ${CMAKE_CURRENT_LIST_DIR}/UnityAlone.txt KIVO_UNITY_ALONE REGEX "^[^#]")
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/UnityAlone.txt)
list(TRANSFORM KIVO_UNITY_ALONE PREPEND ${CMAKE_SOURCE_DIR}/)

# kivo_unity_library(<target> <sources...>): compiles the library's sources in batches.
function(kivo_unity_library target)
  set_target_properties(${target} PROPERTIES UNITY_BUILD ${KIVO_UNITY_LIBRARIES}
                                             UNITY_BUILD_BATCH_SIZE ${KIVO_UNITY_LIBRARY_BATCH})
  foreach(file IN LISTS ARGN)
    if(file IN_LIST KIVO_UNITY_ALONE)
      set_source_files_properties(${file} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
    endif()
  endforeach()
endfunction()

# kivo_layer_library(<target> <folder> INCLUDE <root> [LINKS <targets>...]): one layer of a stack,
# the static library of every source in <folder>, seen from <root>, linking its lower layers.
function(kivo_layer_library target folder)
  cmake_parse_arguments(L "" "INCLUDE" "LINKS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${folder}/*.cpp)
  add_library(${target} ${KIVO_LIBRARY_TYPE} ${sources})
  target_include_directories(${target} PUBLIC ${L_INCLUDE})
  target_compile_options(${target} PRIVATE ${KIVO_WARNINGS})
  target_link_libraries(${target} PUBLIC ${L_LINKS})
  kivo_unity_library(${target} ${sources})
endfunction()
