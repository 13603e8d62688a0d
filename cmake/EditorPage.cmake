# The editor page: esbuild bundles editor/src/ into resources/Editor/ (index.html, the style sheet
# and one minified script) whenever a source or the pinned packages change. Its source map stays
# in editor-sourcemaps/, out of the resources.
find_program(KIVO_NODE node REQUIRED)
set(KIVO_EDITOR_PAGE_DIR ${KIVO_RESOURCES_DIR}/Editor)
file(GLOB_RECURSE _kivo_editor_sources CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/editor/src/*)
add_custom_command(
  OUTPUT ${KIVO_EDITOR_PAGE_DIR}/index.html ${KIVO_EDITOR_PAGE_DIR}/editor.js
  COMMAND ${KIVO_NODE} ${CMAKE_SOURCE_DIR}/editor/build.mjs ${KIVO_EDITOR_PAGE_DIR}
          ${CMAKE_BINARY_DIR}/editor-sourcemaps
  DEPENDS ${_kivo_editor_sources} ${CMAKE_SOURCE_DIR}/editor/build.mjs
          ${CMAKE_SOURCE_DIR}/package-lock.json ${KIVO_RESOURCES_DIR}/.stamp
  WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}
  COMMENT "Bundling the editor page"
  VERBATIM)
add_custom_target(kivo_editor_page ALL DEPENDS ${KIVO_EDITOR_PAGE_DIR}/index.html)
