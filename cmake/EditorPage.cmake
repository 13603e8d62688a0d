# The editor page and the export page: esbuild bundles editor/src/ into resources/Editor/ (each
# page's HTML, style sheet and one minified script) whenever a source or the pinned packages
# change. The source maps stay in editor-sourcemaps/, out of the resources.
find_program(KIVO_NODE node REQUIRED)
set(KIVO_EDITOR_PAGE_DIR ${KIVO_RESOURCES_DIR}/Editor)
file(GLOB_RECURSE _kivo_editor_sources CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/editor/src/*)
add_custom_command(
  OUTPUT ${KIVO_EDITOR_PAGE_DIR}/index.html ${KIVO_EDITOR_PAGE_DIR}/editor.js
         ${KIVO_EDITOR_PAGE_DIR}/export.html ${KIVO_EDITOR_PAGE_DIR}/export.js
  COMMAND ${KIVO_NODE} ${CMAKE_SOURCE_DIR}/editor/build.mjs ${KIVO_EDITOR_PAGE_DIR}
          ${CMAKE_BINARY_DIR}/editor-sourcemaps
  DEPENDS ${_kivo_editor_sources} ${CMAKE_SOURCE_DIR}/editor/build.mjs
          ${CMAKE_SOURCE_DIR}/package-lock.json ${KIVO_RESOURCES_DIR}/.stamp
  WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}
  COMMENT "Bundling the editor page"
  VERBATIM)
add_custom_target(kivo_editor_page ALL DEPENDS ${KIVO_EDITOR_PAGE_DIR}/index.html)

# Tag icons: the files of the icon set that the symbol table names, drawn by the asset scheme.
set(KIVO_TAG_ICONS_DIR ${KIVO_RESOURCES_DIR}/tagcons)
add_custom_command(
  OUTPUT ${KIVO_TAG_ICONS_DIR}/.stamp
  COMMAND ${CMAKE_COMMAND} -DTABLE=${CMAKE_SOURCE_DIR}/resources/tag-symbols.json
          -DSOURCE=${CMAKE_SOURCE_DIR}/node_modules/@tabler/icons -DOUTPUT=${KIVO_TAG_ICONS_DIR}
          -P ${CMAKE_SOURCE_DIR}/cmake/TagIconFiles.cmake
  DEPENDS ${CMAKE_SOURCE_DIR}/resources/tag-symbols.json ${CMAKE_SOURCE_DIR}/package-lock.json
          ${CMAKE_SOURCE_DIR}/cmake/TagIconFiles.cmake ${KIVO_RESOURCES_DIR}/.stamp
  COMMENT "Laying out tag icons"
  VERBATIM)
add_custom_target(kivo_tag_icons ALL DEPENDS ${KIVO_TAG_ICONS_DIR}/.stamp)
