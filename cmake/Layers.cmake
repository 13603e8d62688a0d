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

# Every library's files start from a precompiled header of JSON and the standard headers most of
# them include, and app/'s that compile with Qt's widgets from one with Qt's most used headers
# added; each batch would otherwise parse them itself (about 1.4, 1.8 and 3 processor-seconds). A
# reused header is only valid where the options and macros match, so each is made by a library of
# its own compiled as ours are; a library whose dependencies add options of their own (-pthread
# defines _REENTRANT, -fopenmp _OPENMP) parses its headers itself.
option(KIVO_LIBRARY_PCH "Compile the libraries against shared precompiled headers" ON)
set(KIVO_LIBRARY_PCH_HEADERS <nlohmann/json.hpp> <algorithm> <chrono> <cstdint> <exception>
    <filesystem> <functional> <map> <memory> <optional> <set> <string> <string_view> <utility>
    <vector>)
set(KIVO_QT_LIBRARY_PCH_HEADERS ${KIVO_LIBRARY_PCH_HEADERS} <QAction> <QApplication>
    <QHBoxLayout> <QLabel> <QMenu> <QMessageBox> <QObject> <QPointer> <QPushButton> <QString>
    <QTimer> <QVBoxLayout> <QWidget>)

# kivo_add_library_pch(<name> <headers...> [LINKS <targets>...]): the library that makes one.
function(kivo_add_library_pch name)
  cmake_parse_arguments(P "" "" "LINKS" ${ARGN})
  set(source ${CMAKE_BINARY_DIR}/${name}.cpp)
  if(NOT EXISTS ${source})
    file(WRITE ${source} "// The translation unit that makes this precompiled header.\n")
  endif()
  add_library(${name} OBJECT ${source})
  target_compile_options(${name} PRIVATE ${KIVO_WARNINGS})
  target_link_libraries(${name} PRIVATE nlohmann_json::nlohmann_json ${P_LINKS})
  target_precompile_headers(${name} PRIVATE ${P_UNPARSED_ARGUMENTS})
endfunction()

# _kivo_link_closure(<target> <mode> <out>): the targets reached from <target>, each once, in the
# order first reached (breadth first), for the rules that look at what a target uses. "compile":
# what its own files are compiled against, the targets it links and their usage requirements, but
# not what $<LINK_ONLY:> adds. "link": everything its link and build need, the target itself
# first, with $<LINK_ONLY:> entries and our own targets' private links and added dependencies.
# Other generator expressions and names that are no target (system libraries, flags) are skipped.
function(_kivo_link_closure target mode out)
  if(mode STREQUAL "compile")
    get_target_property(pending ${target} LINK_LIBRARIES)
  else()
    set(pending ${target})
  endif()
  set(seen)
  while(pending)
    list(POP_FRONT pending item)
    if(item MATCHES "^\\$<LINK_ONLY:(.+)>$")
      if(mode STREQUAL "compile")
        continue()
      endif()
      set(item ${CMAKE_MATCH_1})
    endif()
    if(NOT TARGET "${item}" OR item IN_LIST seen)
      continue()
    endif()
    list(APPEND seen ${item})
    set(properties INTERFACE_LINK_LIBRARIES)
    get_target_property(imported ${item} IMPORTED)
    if(mode STREQUAL "link" AND NOT imported)
      set(properties LINK_LIBRARIES MANUALLY_ADDED_DEPENDENCIES INTERFACE_LINK_LIBRARIES)
    endif()
    foreach(property IN LISTS properties)
      get_target_property(more ${item} ${property})
      if(more)
        list(APPEND pending ${more})
      endif()
    endforeach()
    # What is already reached or waiting would be skipped when its turn came: dropping it now
    # keeps the order and saves most of the walk.
    list(REMOVE_ITEM pending ${seen})
    list(REMOVE_DUPLICATES pending)
  endwhile()
  set(${out} ${seen} PARENT_SCOPE)
endfunction()

# _kivo_compile_usage(<target> <out>): what the target's own files are compiled with, from the
# usage requirements of what it links: "widgets", "qt" (Qt without its widgets), "own" (options
# of a dependency other than Qt, or macros, that a shared header cannot take) or "plain".
function(_kivo_compile_usage target out)
  _kivo_link_closure(${target} compile reached)
  set(result plain)
  foreach(item IN LISTS reached)
    get_target_property(options ${item} INTERFACE_COMPILE_OPTIONS)
    get_target_property(definitions ${item} INTERFACE_COMPILE_DEFINITIONS)
    if((options AND NOT item MATCHES "^Qt[0-9]*::") OR definitions MATCHES "_REENTRANT")
      set(${out} own PARENT_SCOPE)
      return()
    elseif(item MATCHES "^Qt[0-9]*::Widgets$")
      set(result widgets)
    elseif(item MATCHES "^Qt[0-9]*::" AND result STREQUAL "plain")
      set(result qt)
    endif()
  endforeach()
  set(${out} ${result} PARENT_SCOPE)
endfunction()

# Called at the end of the library's folder, once everything it links is declared.
function(_kivo_reuse_library_pch target)
  _kivo_compile_usage(${target} usage)
  if(usage STREQUAL "plain" AND TARGET kivo_library_pch)
    target_precompile_headers(${target} REUSE_FROM kivo_library_pch)
  elseif(usage STREQUAL "widgets" AND TARGET kivo_qt_library_pch)
    target_precompile_headers(${target} REUSE_FROM kivo_qt_library_pch)
  endif()
endfunction()

# kivo_library_pch(<target>): compiles the library against the shared header that fits it.
function(kivo_library_pch target)
  if(KIVO_LIBRARY_PCH)
    # A deferred call's arguments are read when it runs: the name goes in as text now.
    cmake_language(EVAL CODE "cmake_language(DEFER CALL _kivo_reuse_library_pch [[${target}]])")
  endif()
endfunction()

# kivo_stack_layer(<prefix> <include root> <folder> [LINKS <lower folders>...]): one layer of a
# stack, the library <prefix><folder> of every source in the calling directory's <folder>, seen
# from <include root>, linking its lower layers by their folders' names. The stacks' own
# functions (kivo_layer, kivo_automation_layer, kivo_server_layer) call it, and scripts/check_layers
# reads their calls.
function(kivo_stack_layer prefix include name)
  cmake_parse_arguments(L "" "" "LINKS" ${ARGN})
  list(TRANSFORM L_LINKS PREPEND ${prefix})
  set(target ${prefix}${name})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${name}/*.cpp)
  add_library(${target} ${KIVO_LIBRARY_TYPE} ${sources})
  target_include_directories(${target} PUBLIC ${include})
  target_compile_options(${target} PRIVATE ${KIVO_WARNINGS})
  target_link_libraries(${target} PUBLIC ${L_LINKS})
  kivo_unity_library(${target} ${sources})
  kivo_library_pch(${target})
endfunction()
