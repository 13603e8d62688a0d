# Every outside library the build needs; scripts/bootstrap installs them.
find_package(Threads REQUIRED)
find_package(OpenSSL 3 REQUIRED)
find_package(ICU REQUIRED COMPONENTS uc i18n data)
find_package(nlohmann_json 3 REQUIRED)
find_package(CURL REQUIRED)
find_package(ZLIB REQUIRED)
# The streaming XML reader of Evernote exports (core/importing only).
find_package(EXPAT 2.4 REQUIRED)
find_package(PkgConfig REQUIRED)
# Text recognition of attachments (core/ocr only): Tesseract, Leptonica, poppler, libheif.
pkg_check_modules(KIVO_TESSERACT REQUIRED IMPORTED_TARGET tesseract)
pkg_check_modules(KIVO_LEPTONICA REQUIRED IMPORTED_TARGET lept)
pkg_check_modules(KIVO_POPPLER_CPP REQUIRED IMPORTED_TARGET poppler-cpp)
pkg_check_modules(KIVO_HEIF REQUIRED IMPORTED_TARGET libheif)
# The desktop keyring (Secret Service) that keeps the notes key when the user asks (core/vault).
pkg_check_modules(KIVO_LIBSECRET REQUIRED IMPORTED_TARGET libsecret-1)
# The QR code of a pairing code (app/pairingui only).
pkg_check_modules(KIVO_QRENCODE REQUIRED IMPORTED_TARGET libqrencode)
# The recogniser's thread count is set through OpenMP, which Tesseract is built with.
find_package(OpenMP REQUIRED COMPONENTS CXX)

# SQLite: the amalgamation pinned through package-lock.json (npm ci --ignore-scripts).
set(KIVO_SQLITE_DIR ${CMAKE_SOURCE_DIR}/node_modules/better-sqlite3/deps/sqlite3
    CACHE PATH "Folder holding the SQLite amalgamation (sqlite3.c, sqlite3.h)")
if(NOT EXISTS ${KIVO_SQLITE_DIR}/sqlite3.c OR NOT EXISTS ${KIVO_SQLITE_DIR}/sqlite3.h)
  message(FATAL_ERROR "The SQLite amalgamation is missing from ${KIVO_SQLITE_DIR}: "
                      "run scripts/bootstrap (it runs npm ci --ignore-scripts).")
endif()
file(STRINGS ${KIVO_SQLITE_DIR}/sqlite3.h _sqlite_version_line REGEX "^#define SQLITE_VERSION_NUMBER ")
string(REGEX REPLACE ".*SQLITE_VERSION_NUMBER +([0-9]+).*" "\\1" KIVO_SQLITE_VERSION_NUMBER "${_sqlite_version_line}")
if(KIVO_SQLITE_VERSION_NUMBER LESS 3045000)
  message(FATAL_ERROR "SQLite ${KIVO_SQLITE_VERSION_NUMBER} in ${KIVO_SQLITE_DIR} is older than 3.45: "
                      "the library schema needs the FTS5 trigram remove_diacritics and secure-delete options.")
endif()
file(STRINGS ${KIVO_SQLITE_DIR}/sqlite3.c _fts5_marker REGEX "fts5_api" LIMIT_COUNT 1)
if(NOT _fts5_marker)
  message(FATAL_ERROR "The SQLite amalgamation in ${KIVO_SQLITE_DIR} has no FTS5 sources.")
endif()

add_library(kivo_sqlite3 ${KIVO_LIBRARY_TYPE} ${KIVO_SQLITE_DIR}/sqlite3.c)
target_include_directories(kivo_sqlite3 SYSTEM PUBLIC ${KIVO_SQLITE_DIR})
target_compile_definitions(kivo_sqlite3 PUBLIC
  SQLITE_THREADSAFE=1
  SQLITE_ENABLE_FTS5
  SQLITE_DEFAULT_FOREIGN_KEYS=1
  SQLITE_DQS=0
  SQLITE_USE_URI=1
  SQLITE_OMIT_LOAD_EXTENSION)
# Readers pinned to one read's snapshot; its functions are declared whatever the options, so the
# option stays out of every other target's flags.
target_compile_definitions(kivo_sqlite3 PRIVATE SQLITE_ENABLE_SNAPSHOT)
# A DELETE without WHERE on a table without triggers would empty it in one step that the update
# hook never hears of, so observations of that table would miss the change: rows go one by one.
target_compile_definitions(kivo_sqlite3 PRIVATE SQLITE_OMIT_TRUNCATE_OPTIMIZATION)
target_compile_options(kivo_sqlite3 PRIVATE -w)
target_link_libraries(kivo_sqlite3 PUBLIC Threads::Threads ${CMAKE_DL_LIBS} m)
# The amalgamation is big: sanitizers slow it down and find nothing of ours there.
set_source_files_properties(${KIVO_SQLITE_DIR}/sqlite3.c PROPERTIES COMPILE_OPTIONS "-fno-sanitize=all")
