# kivo_layer_library(<target> <folder> INCLUDE <root> [LINKS <targets>...]): one layer of a stack,
# the static library of every source in <folder>, seen from <root>, linking its lower layers.
function(kivo_layer_library target folder)
  cmake_parse_arguments(L "" "INCLUDE" "LINKS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${folder}/*.cpp)
  add_library(${target} ${KIVO_LIBRARY_TYPE} ${sources})
  target_include_directories(${target} PUBLIC ${L_INCLUDE})
  target_compile_options(${target} PRIVATE ${KIVO_WARNINGS})
  target_link_libraries(${target} PUBLIC ${L_LINKS})
endfunction()
