# The resources folder beside the executables: the source resources/ copied, plus the information
# file generated from resources/Info.json.in (keys read at run time by AppIdentity).
set(KIVO_RESOURCES_DIR ${CMAKE_BINARY_DIR}/resources)
set(KIVO_GENERATED_DIR ${CMAKE_BINARY_DIR}/generated)
set(KIVONOTES_TEAM_ID "" CACHE STRING "Team identifier written into the information file")
set(KIVONOTES_CLOUDKIT_CONTAINER "" CACHE STRING "CloudKit container written into the information file")
set(KIVONOTES_ICLOUD_SYNC_AVAILABLE "NO" CACHE STRING "YES when this build offers CloudKit sync")
set(KIVONOTES_SYNC_SETUP_AVAILABLE "YES" CACHE STRING "YES when this build offers the sync service")
set(KIVONOTES_APPLICATION_IDENTIFIER "" CACHE STRING "Signed application identifier (team, a dot, the bundle identifier)")
set(KIVONOTES_COPYRIGHT "© 2026 Saltfern Studio" CACHE STRING "Copyright line of the About window")
set(KIVONOTES_PRODUCT_WEB_DOMAIN "kivonotes.app" CACHE STRING
    "Domain of the product's web site: the release feed's host and every download page's")
set(KIVONOTES_RELEASE_FEED_URL "https://kivonotes.app/latest.json" CACHE STRING
    "HTTPS address of the release feed, path /latest.json on the product's domain")
set(KIVONOTES_SYNC_SERVICE_URL "" CACHE STRING "The https address of the sync service")
set(KIVONOTES_OBJECT_STORAGE_HOST_SUFFIX "" CACHE STRING
    "Host-name suffix, beginning with a dot, of every presigned object-storage URL the sync service hands out")
set(KIVONOTES_DEVELOPMENT_BUILD ON CACHE BOOL "Build the development identity (its own library folder)")
if(KIVONOTES_DEVELOPMENT_BUILD)
  set(KIVONOTES_BUILD_CONFIGURATION "development")
  set(KIVONOTES_BUNDLE_IDENTIFIER "com.saltfernstudio.kivonotes.dev")
else()
  set(KIVONOTES_BUILD_CONFIGURATION "production")
  set(KIVONOTES_BUNDLE_IDENTIFIER "com.saltfernstudio.kivonotes")
endif()
file(MAKE_DIRECTORY ${KIVO_GENERATED_DIR})
configure_file(${CMAKE_SOURCE_DIR}/resources/Info.json.in ${KIVO_GENERATED_DIR}/Info.json @ONLY)
# The one version of every program and package, for the code that prints it.
configure_file(${CMAKE_SOURCE_DIR}/cmake/kivo_version.h.in ${KIVO_GENERATED_DIR}/kivo_version.h @ONLY)

file(GLOB_RECURSE _kivo_resource_files CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/resources/*)
list(FILTER _kivo_resource_files EXCLUDE REGEX "\\.in$")
add_custom_command(
  OUTPUT ${KIVO_RESOURCES_DIR}/.stamp
  COMMAND ${CMAKE_COMMAND} -E copy_directory ${CMAKE_SOURCE_DIR}/resources ${KIVO_RESOURCES_DIR}
  COMMAND ${CMAKE_COMMAND} -E remove -f ${KIVO_RESOURCES_DIR}/Info.json.in
  COMMAND ${CMAKE_COMMAND} -E copy ${KIVO_GENERATED_DIR}/Info.json ${KIVO_RESOURCES_DIR}/Info.json
  COMMAND ${CMAKE_COMMAND} -E touch ${KIVO_RESOURCES_DIR}/.stamp
  DEPENDS ${_kivo_resource_files} ${KIVO_GENERATED_DIR}/Info.json
  COMMENT "Laying out resources")
add_custom_target(kivo_info_plist DEPENDS ${KIVO_RESOURCES_DIR}/.stamp)

# kivo_embed_files(<target> FUNCTION <name> FILES <files>...): compiles the files into <target>,
# found at run time by `std::optional<std::string_view> kivo::<name>(std::string_view fileName)`.
function(kivo_embed_files target)
  cmake_parse_arguments(E "" "FUNCTION" "FILES" ${ARGN})
  set(output ${KIVO_GENERATED_DIR}/${E_FUNCTION}.cpp)
  add_custom_command(
    OUTPUT ${output}
    COMMAND ${CMAKE_COMMAND} -DOUTPUT=${output} -DFUNCTION=${E_FUNCTION} "-DFILES=${E_FILES}"
            -P ${CMAKE_SOURCE_DIR}/cmake/EmbedFiles.cmake
    DEPENDS ${E_FILES} ${CMAKE_SOURCE_DIR}/cmake/EmbedFiles.cmake
    COMMENT "Embedding ${E_FUNCTION}"
    VERBATIM)
  target_sources(${target} PRIVATE ${output})
endfunction()
