# In a build of static libraries, the test programs link shared copies of them instead, made of the
# same objects: linked statically, each of the many test programs would carry its own copy of the
# core with its debug information, and the build tree would take tens of gigabytes. The
# application, the tool and the benchmarks stay static, as they are installed and packaged.
#
# kivo_test_copies() at the end of a folder's CMakeLists.txt gives each of its static and
# interface libraries kivo_<name> a shared copy kivo_<name>_shared; it is made there, so that it
# sees the imported targets of that folder. kivo_link_tests_to_copies() at the very end points the
# programs under tests/ at the copies.
set(KIVO_TEST_COPIES OFF)
if(KIVO_BUILD_TESTS AND NOT KIVO_SHARED_LIBS)
  set(KIVO_TEST_COPIES ON)
  # The same objects go into the static libraries and their shared copies.
  set(CMAKE_POSITION_INDEPENDENT_CODE ON)
  # Thin archives only name the objects: the static libraries cost no second copy of them.
  foreach(lang C CXX)
    set(CMAKE_${lang}_ARCHIVE_CREATE "<CMAKE_AR> qcT <TARGET> <LINK_FLAGS> <OBJECTS>")
    set(CMAKE_${lang}_ARCHIVE_APPEND "<CMAKE_AR> qT <TARGET> <LINK_FLAGS> <OBJECTS>")
  endforeach()
endif()

# kivo_targets_under(<folder> <out>): every target defined in <folder> and the folders below it.
function(kivo_targets_under dir out)
  get_property(found DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(sub ${subdirs})
    kivo_targets_under(${sub} more)
    list(APPEND found ${more})
  endforeach()
  set(${out} ${found} PARENT_SCOPE)
endfunction()

# Whether <item> names one of our libraries that gets a shared copy.
function(_kivo_has_test_copy item out)
  set(${out} FALSE PARENT_SCOPE)
  if(item MATCHES "^kivo_" AND TARGET ${item})
    get_target_property(imported ${item} IMPORTED)
    get_target_property(type ${item} TYPE)
    if(NOT imported AND type MATCHES "^(STATIC|INTERFACE)_LIBRARY$")
      set(${out} TRUE PARENT_SCOPE)
    endif()
  endif()
endfunction()

# <list> with each of our libraries replaced by its shared copy; the copies it names are noted, so
# that kivo_link_tests_to_copies() can tell that every one of them was made.
function(_kivo_to_copies list out)
  set(mapped)
  foreach(item IN LISTS list)
    _kivo_has_test_copy("${item}" copied)
    if(copied)
      set(item ${item}_shared)
      set_property(GLOBAL APPEND PROPERTY KIVO_TEST_COPIES_NAMED ${item})
    endif()
    list(APPEND mapped "${item}")
  endforeach()
  set(${out} "${mapped}" PARENT_SCOPE)
endfunction()

function(kivo_test_copies)
  if(NOT KIVO_TEST_COPIES)
    return()
  endif()
  get_property(targets DIRECTORY PROPERTY BUILDSYSTEM_TARGETS)
  foreach(lib IN LISTS targets)
    _kivo_has_test_copy(${lib} copied)
    if(NOT copied)
      continue()
    endif()
    get_target_property(type ${lib} TYPE)
    set(copy ${lib}_shared)
    if(type STREQUAL "INTERFACE_LIBRARY")
      add_library(${copy} INTERFACE)
    else()
      add_library(${copy} SHARED $<TARGET_OBJECTS:${lib}>)
      add_dependencies(${copy} ${lib})
      set_target_properties(${copy} PROPERTIES OUTPUT_NAME ${lib} LINKER_LANGUAGE CXX
                            LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/test-libraries)
      # Each copy binds to its own definitions, as the shared build does (see CMakeLists.txt).
      target_link_options(${copy} PRIVATE -Wl,-Bsymbolic ${KIVO_LOADED_LINK_OPTIONS})
      get_target_property(links ${lib} LINK_LIBRARIES)
      if(links)
        _kivo_to_copies("${links}" links)
        set_property(TARGET ${copy} PROPERTY LINK_LIBRARIES "${links}")
      endif()
    endif()
    foreach(property INCLUDE_DIRECTORIES SYSTEM_INCLUDE_DIRECTORIES COMPILE_DEFINITIONS
                     COMPILE_OPTIONS COMPILE_FEATURES LINK_OPTIONS LINK_DIRECTORIES)
      get_target_property(value ${lib} INTERFACE_${property})
      if(value)
        set_property(TARGET ${copy} PROPERTY INTERFACE_${property} "${value}")
      endif()
    endforeach()
    # What a static library passes on only for linking is inside its shared copy already.
    get_target_property(interface ${lib} INTERFACE_LINK_LIBRARIES)
    if(interface)
      list(FILTER interface EXCLUDE REGEX "^\\$<LINK_ONLY:")
      _kivo_to_copies("${interface}" interface)
      set_property(TARGET ${copy} PROPERTY INTERFACE_LINK_LIBRARIES "${interface}")
    endif()
  endforeach()
endfunction()

function(kivo_link_tests_to_copies)
  if(NOT KIVO_TEST_COPIES)
    return()
  endif()
  kivo_targets_under(${CMAKE_SOURCE_DIR} programs)
  set(tests ${CMAKE_SOURCE_DIR}/tests)
  foreach(program IN LISTS programs)
    get_target_property(type ${program} TYPE)
    get_target_property(dir ${program} SOURCE_DIR)
    cmake_path(IS_PREFIX tests "${dir}" under_tests)
    get_target_property(links ${program} LINK_LIBRARIES)
    if(type STREQUAL "EXECUTABLE" AND under_tests AND links)
      _kivo_to_copies("${links}" links)
      set_property(TARGET ${program} PROPERTY LINK_LIBRARIES "${links}")
    endif()
  endforeach()
  get_property(named GLOBAL PROPERTY KIVO_TEST_COPIES_NAMED)
  list(REMOVE_DUPLICATES named)
  foreach(copy IN LISTS named)
    if(NOT TARGET ${copy})
      string(REGEX REPLACE "_shared$" "" lib ${copy})
      message(FATAL_ERROR "${lib} has no shared copy for the tests: call kivo_test_copies() at "
                          "the end of the CMakeLists.txt that makes it")
    endif()
  endforeach()
endfunction()
