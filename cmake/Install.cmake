# What `cmake --install` and the Debian package put under the prefix: the two programs, the
# resources folder they find beside bin/, and what the desktop reads to list the application, open
# its links and files, and complete the tool's commands. Always the production identity.
include(GNUInstallDirs)
set(KIVONOTES_INSTALL_ID "com.saltfernstudio.kivonotes")
set(KIVO_INSTALL_STAGING ${KIVO_GENERATED_DIR}/install)
file(MAKE_DIRECTORY ${KIVO_INSTALL_STAGING})

# The information file of the production identity; the build tree keeps its own.
function(kivo_write_production_information)
  set(KIVONOTES_BUILD_CONFIGURATION "production")
  set(KIVONOTES_BUNDLE_IDENTIFIER "${KIVONOTES_INSTALL_ID}")
  configure_file(${CMAKE_SOURCE_DIR}/resources/Info.json.in ${KIVO_INSTALL_STAGING}/Info.json @ONLY)
endfunction()
kivo_write_production_information()
configure_file(${CMAKE_SOURCE_DIR}/packaging/linux/app.desktop.in
               ${KIVO_INSTALL_STAGING}/${KIVONOTES_INSTALL_ID}.desktop @ONLY)
configure_file(${CMAKE_SOURCE_DIR}/packaging/linux/metainfo.xml.in
               ${KIVO_INSTALL_STAGING}/${KIVONOTES_INSTALL_ID}.metainfo.xml @ONLY)
configure_file(${CMAKE_SOURCE_DIR}/packaging/linux/mime.xml.in
               ${KIVO_INSTALL_STAGING}/${KIVONOTES_INSTALL_ID}.xml @ONLY)

# Icons at the sizes desktops ask for, drawn from the one SVG.
set(KIVO_ICON_SIZES 16 24 32 48 64 128 256 512)
set(_kivo_icon_pngs)
foreach(size ${KIVO_ICON_SIZES})
  list(APPEND _kivo_icon_pngs ${KIVO_INSTALL_STAGING}/icons/${size}.png)
endforeach()
add_custom_command(
  OUTPUT ${_kivo_icon_pngs}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${KIVO_INSTALL_STAGING}/icons
  COMMAND ${CMAKE_COMMAND} -E env QT_QPA_PLATFORM=offscreen ASAN_OPTIONS=detect_leaks=0
          $<TARGET_FILE:kivo_icon_render> ${CMAKE_SOURCE_DIR}/resources/AppIcon.svg
          ${KIVO_INSTALL_STAGING}/icons ${KIVO_ICON_SIZES}
  DEPENDS kivo_icon_render ${CMAKE_SOURCE_DIR}/resources/AppIcon.svg
  COMMENT "Drawing the application icon"
  VERBATIM)

# Completions and the manual page come from the tool itself.
set(_kivo_completion_files)
foreach(shell bash zsh fish)
  set(out ${KIVO_INSTALL_STAGING}/completions/kivonotes.${shell})
  add_custom_command(
    OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${KIVO_INSTALL_STAGING}/completions
    COMMAND ${CMAKE_COMMAND} -E env ASAN_OPTIONS=detect_leaks=0 ${CMAKE_COMMAND}
            -DPROGRAM=$<TARGET_FILE:kivonotes> "-DARGS=--generate-completion-script;${shell}"
            -DOUTPUT=${out} -P ${CMAKE_SOURCE_DIR}/cmake/RunToFile.cmake
    DEPENDS kivonotes ${CMAKE_SOURCE_DIR}/cmake/RunToFile.cmake
    COMMENT "Writing the ${shell} completion of kivonotes"
    VERBATIM)
  list(APPEND _kivo_completion_files ${out})
endforeach()
string(TIMESTAMP _kivo_man_date "%Y-%m-%d" UTC)
function(kivo_man_page target name summary synopsis)
  set(out ${KIVO_INSTALL_STAGING}/man/${name}.1.gz)
  # Sections of the page beyond the help, when the packaging holds them.
  set(extra ${CMAKE_SOURCE_DIR}/packaging/linux/${name}.sections.1)
  if(NOT EXISTS ${extra})
    set(extra "")
  endif()
  add_custom_command(
    OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${KIVO_INSTALL_STAGING}/man/plain
    COMMAND ${CMAKE_COMMAND} -E env ASAN_OPTIONS=detect_leaks=0 QT_QPA_PLATFORM=offscreen
            ${CMAKE_COMMAND} -DPROGRAM=$<TARGET_FILE:${target}> "-DHELP_ARGS=${ARGN}"
            -DNAME=${name} "-DSUMMARY=${summary}" "-DSYNOPSIS=${synopsis}" -DOUTPUT=${out}
            -DDATE=${_kivo_man_date} -DEXTRA=${extra} -P ${CMAKE_SOURCE_DIR}/cmake/ManPage.cmake
    DEPENDS ${target} ${CMAKE_SOURCE_DIR}/cmake/ManPage.cmake ${extra}
    COMMENT "Writing the manual page of ${name}"
    VERBATIM)
  set_property(GLOBAL APPEND PROPERTY KIVO_MAN_PAGES ${out})
endfunction()
kivo_man_page(kivonotes kivonotes "read and write Kivo Notes from the command line"
              "[--version] <subcommand> [options]" help all)
kivo_man_page(kivonotes-app kivonotes-app "the Kivo Notes desktop application"
              "[--data-dir <folder>] [<link or file> ...]" --help)
get_property(_kivo_man_pages GLOBAL PROPERTY KIVO_MAN_PAGES)

configure_file(${CMAKE_SOURCE_DIR}/packaging/linux/changelog.in ${KIVO_INSTALL_STAGING}/changelog @ONLY)
add_custom_command(
  OUTPUT ${KIVO_INSTALL_STAGING}/changelog.gz
  COMMAND ${CMAKE_COMMAND} -DINPUT=${KIVO_INSTALL_STAGING}/changelog
          -DOUTPUT=${KIVO_INSTALL_STAGING}/changelog.gz -P ${CMAKE_SOURCE_DIR}/cmake/GzipFile.cmake
  DEPENDS ${KIVO_INSTALL_STAGING}/changelog ${CMAKE_SOURCE_DIR}/cmake/GzipFile.cmake
  VERBATIM)
add_custom_target(kivo_install_files ALL
                  DEPENDS ${_kivo_icon_pngs} ${_kivo_completion_files} ${_kivo_man_pages}
                          ${KIVO_INSTALL_STAGING}/changelog.gz)

# Programs, and in a shared build our own libraries beside them, stripped of their debug
# information unless cmake_install.cmake runs with CMAKE_INSTALL_DO_STRIP set to 0.
install(CODE "if(NOT DEFINED CMAKE_INSTALL_DO_STRIP)\n  set(CMAKE_INSTALL_DO_STRIP 1)\nendif()")
install(TARGETS kivonotes-app kivonotes RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
if(KIVO_LIBRARY_TYPE STREQUAL "SHARED")
  kivo_targets_under(${CMAKE_SOURCE_DIR} _kivo_targets)
  set(_kivo_shared_libraries)
  foreach(t IN LISTS _kivo_targets)
    get_target_property(type ${t} TYPE)
    get_target_property(dir ${t} SOURCE_DIR)
    file(RELATIVE_PATH dir ${CMAKE_SOURCE_DIR} ${dir})
    if(type STREQUAL "SHARED_LIBRARY" AND t MATCHES "^kivo_" AND NOT dir MATCHES "^(tests|bench)(/|$)")
      list(APPEND _kivo_shared_libraries ${t})
    endif()
  endforeach()
  install(TARGETS ${_kivo_shared_libraries} LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}/kivonotes)
  set_target_properties(kivonotes-app kivonotes ${_kivo_shared_libraries} PROPERTIES
                        INSTALL_RPATH "$ORIGIN/../${CMAKE_INSTALL_LIBDIR}/kivonotes")
endif()

install(DIRECTORY ${KIVO_RESOURCES_DIR}/ DESTINATION ${CMAKE_INSTALL_DATADIR}/kivonotes/resources
        PATTERN ".stamp" EXCLUDE PATTERN "Info.json" EXCLUDE)
install(FILES ${KIVO_INSTALL_STAGING}/Info.json
        DESTINATION ${CMAKE_INSTALL_DATADIR}/kivonotes/resources)
install(FILES ${KIVO_INSTALL_STAGING}/${KIVONOTES_INSTALL_ID}.desktop
        DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
install(FILES ${KIVO_INSTALL_STAGING}/${KIVONOTES_INSTALL_ID}.metainfo.xml
        DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo)
install(FILES ${KIVO_INSTALL_STAGING}/${KIVONOTES_INSTALL_ID}.xml
        DESTINATION ${CMAKE_INSTALL_DATADIR}/mime/packages)
install(FILES ${CMAKE_SOURCE_DIR}/resources/AppIcon.svg
        DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps
        RENAME ${KIVONOTES_INSTALL_ID}.svg)
foreach(size ${KIVO_ICON_SIZES})
  install(FILES ${KIVO_INSTALL_STAGING}/icons/${size}.png
          DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}x${size}/apps
          RENAME ${KIVONOTES_INSTALL_ID}.png)
endforeach()
install(FILES ${KIVO_INSTALL_STAGING}/completions/kivonotes.bash
        DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions RENAME kivonotes)
install(FILES ${KIVO_INSTALL_STAGING}/completions/kivonotes.zsh
        DESTINATION ${CMAKE_INSTALL_DATADIR}/zsh/vendor-completions RENAME _kivonotes)
install(FILES ${KIVO_INSTALL_STAGING}/completions/kivonotes.fish
        DESTINATION ${CMAKE_INSTALL_DATADIR}/fish/vendor_completions.d)
install(FILES ${_kivo_man_pages} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${CMAKE_SOURCE_DIR}/packaging/linux/copyright ${KIVO_INSTALL_STAGING}/changelog.gz
        DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/kivonotes)

# The PAM service App Lock authenticates with. Linux-PAM reads /etc/pam.d only, so an install for
# /usr (the package) puts it there; any other prefix keeps it under that prefix.
install(CODE "set(_kivo_pam_source \"${CMAKE_SOURCE_DIR}/packaging/linux/kivonotes.pam\")")
install(CODE [[
  if(CMAKE_INSTALL_PREFIX STREQUAL "/usr")
    set(_kivo_pam_dir "/etc/pam.d")
  else()
    set(_kivo_pam_dir "${CMAKE_INSTALL_PREFIX}/etc/pam.d")
  endif()
  file(INSTALL DESTINATION "${_kivo_pam_dir}" TYPE FILE RENAME kivonotes
       FILES "${_kivo_pam_source}")
]])
file(WRITE ${KIVO_INSTALL_STAGING}/conffiles "/etc/pam.d/kivonotes\n")

# cpack -G DEB: a package for /usr whose library dependencies dpkg-shlibdeps works out.
set(CPACK_PACKAGE_NAME "kivonotes")
set(CPACK_PACKAGE_VENDOR "Saltfern Studio")
set(CPACK_PACKAGE_CONTACT "Saltfern Studio <support@${KIVONOTES_PRODUCT_WEB_DOMAIN}>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Markdown notes with tags, links, locked notes and backups")
set(CPACK_PACKAGE_DESCRIPTION
    "Kivo Notes keeps a library of Markdown notes in one folder, with tags, wiki\nlinks, to-dos and attachments, full-text search, locked notes, imports,\nexports and backups, and a command-line tool for automation.")
set(CPACK_PACKAGING_INSTALL_PREFIX "/usr")
set(CPACK_GENERATOR "DEB")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION "editors")
# dpkg-shlibdeps runs per file, side by side, before the package is built (DebianDepends.cmake).
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS OFF)
set(CPACK_PRE_BUILD_SCRIPTS ${CMAKE_SOURCE_DIR}/cmake/DebianDepends.cmake)
set(CPACK_STRIP_FILES ON)
if(KIVO_LIBRARY_TYPE STREQUAL "SHARED")
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${CMAKE_BINARY_DIR}/core ${CMAKE_BINARY_DIR}/automation
      ${CMAKE_BINARY_DIR}/app)
endif()
# Found at run time, not linked, so no linker records them: the web engine's helper process, the
# OCR language data, and the libraries opened by name (libcurl for downloads, libcrypto).
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libqt6webenginecore6-bin, tesseract-ocr-eng, libcurl4, libssl3")
# Run or read only by the features that need them, which say so when they are missing: pandoc for
# Copy As Rich Text and the RTF export, the English speech model for voice notes.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "pandoc, pocketsphinx-en-us")
# An administrator's edits of the PAM service survive upgrades.
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${KIVO_INSTALL_STAGING}/conffiles)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
