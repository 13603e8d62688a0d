/*
 * Works out where the library and its supporting folders live, creates them, and decides whether
 * two paths mean the same folder. Base folders come from an Environment, passed in or copied from
 * the process: an XDG variable first, then HOME, then the password database. Comparisons resolve
 * symbolic links, then compare device and inode numbers, and turn to normalized text when either
 * folder cannot be looked up. A user's override is expanded to an absolute path or refused with
 * DataDirectoryError. Apart from createDirectories, nothing here writes to the disk.
 */
#include "foundation/app_paths.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>
#include <unistd.h>

#include <cerrno>
#include <deque>
#include <iterator>
#include <system_error>

#include "foundation/collapse_whitespace.h"
#include "foundation/durable_file.h"

// POSIX leaves it to the program to declare this variable.
extern char** environ;

namespace kivo {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kOpenQuote = "\xE2\x80\x9C";
constexpr std::string_view kCloseQuote = "\xE2\x80\x9D";

std::string quoted(const std::string& value) {
  return std::string(kOpenQuote) + value + std::string(kCloseQuote);
}

// The value is a path for most kinds, but for missingValue it is the name of the setting, and so
// goes unquoted.
std::string describe(DataDirectoryError::Kind kind, const std::string& value) {
  using Kind = DataDirectoryError::Kind;
  switch (kind) {
    case Kind::missingValue:
      return value + " is set but names no folder.";
    case Kind::notAbsolute:
      return quoted(value) + " is not an absolute path (start it with / or ~/).";
    case Kind::notADirectory:
      return quoted(value) + " is not an existing folder.";
    case Kind::isTheRealLibrary:
      return quoted(value) + " is the real library; launch without an override to open it.";
    case Kind::libraryVanished:
      return "The library folder " + quoted(value) +
             " disappeared while Kivo Notes was starting. Quit every copy of Kivo Notes and open "
             "it again.";
    case Kind::testMayNotUseRealLibrary:
      return "A test run asked for the real library " + quoted(value) +
             " and was refused. Tests must use a temporary library folder.";
    case Kind::devBuildMayNotUseProductionLibrary:
      return "This is a development build; it never opens the library of the installed app, so " +
             quoted(value) + " was refused. Use a copy and --data-dir.";
  }
  return value;
}

// A variable that is set but empty gives an empty string, not nullopt, so callers that need text
// must test for both.
std::optional<std::string> lookUp(const Environment& environment, std::string_view key) {
  auto it = environment.find(std::string(key));
  if (it == environment.end()) return std::nullopt;
  return it->second;
}

// An XDG base folder: the variable when it holds an absolute path, else the fallback under home.
fs::path xdgFolder(const Environment& environment, std::string_view variable,
                   const fs::path& fallbackUnderHome) {
  if (auto value = lookUp(environment, variable); value && !value->empty() && (*value)[0] == '/')
    return standardizedPath(*value);
  return AppPaths::homeDirectory(environment) / fallbackUnderHome;
}

// Trims Unicode white space (newlines included) from both ends of UTF-8 text.
std::string trimWhiteSpace(const std::string& text) {
  return std::string(trimmed(text, isWhitespaceScalar));
}

}  // namespace

// The base is initialized before the members, so describe reads the value before it is moved from.
DataDirectoryError::DataDirectoryError(Kind kind, std::string value)
    : Error(describe(kind, value)), kind_(kind), value_(std::move(value)) {}

fs::path standardizedPath(const fs::path& path) {
  fs::path normal = path.lexically_normal();
  // Normalizing "/a/b/" keeps the final slash, which leaves an empty filename; the parent is then
  // "/a/b". The root has no relative part and stays "/".
  if (!normal.has_filename() && normal.has_relative_path()) normal = normal.parent_path();
  return normal;
}

// Walks the path one component at a time and puts a link's target back in the queue, so links
// inside targets are resolved too. Components that do not exist are kept as written, which lets a
// folder not yet created be compared. A relative path is only standardized.
fs::path resolvingSymlinks(const fs::path& path) {
  fs::path standardized = standardizedPath(path);
  if (!standardized.is_absolute()) return standardized;
  // Skips the leading "/", which resolved already holds.
  std::deque<fs::path> pending(std::next(standardized.begin()), standardized.end());
  fs::path resolved = "/";
  int linksLeft = 40;  // the kernel's own limit; a loop stops being resolved there
  while (!pending.empty()) {
    fs::path component = std::move(pending.front());
    pending.pop_front();
    if (component.empty() || component == ".") continue;
    // Comes from link targets, since the input was normalized. It is applied to the resolved path,
    // and the parent of "/" is "/", so it cannot climb above the root.
    if (component == "..") {
      resolved = resolved.parent_path();
      continue;
    }
    fs::path next = resolved / component;
    struct stat st {};
    if (linksLeft > 0 && ::lstat(next.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
      std::error_code ec;
      fs::path target = fs::read_symlink(next, ec);
      if (!ec) {
        --linksLeft;
        // A relative target continues from the folder holding the link. For /a/link/x with link
        // pointing to ../b, the queue becomes "..", "b", "x" and the result is /b/x.
        if (target.is_absolute()) resolved = "/";
        fs::path relative = target.relative_path();
        pending.insert(pending.begin(), relative.begin(), relative.end());
        continue;
      }
    }
    resolved = std::move(next);
  }
  return standardizedPath(resolved);
}

Environment processEnvironment() {
  Environment environment;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    std::string_view text(*entry);
    // Splits at the first sign only, so "A=b=c" gives the name "A" and the value "b=c".
    auto equals = text.find('=');
    if (equals == std::string_view::npos) continue;
    environment.emplace(std::string(text.substr(0, equals)), std::string(text.substr(equals + 1)));
  }
  return environment;
}

// Stops with FileError at the first failure and leaves the folders made so far. Calling it again
// is fine, because existing folders are accepted.
void AppPaths::createDirectories() const {
  // The folders above the library are the user's and get the usual mode; the library and its
  // layout are ours and only their owner may enter them. A folder that exists keeps its mode.
  const auto makeOwn = [](const fs::path& folder) {
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
      throw FileError("create folder", folder, errno);
  };
  std::error_code ec;
  // Must come before the library itself, since mkdir creates a single level.
  fs::create_directories(root.parent_path(), ec);
  if (ec) throw FileError("create folder", root.parent_path(), ec.value());
  makeOwn(root);
  for (const fs::path& folder :
       {attachmentsURL(), journalURL(), backupsURL(), logsURL(), recordingsURL()}) {
    makeOwn(folder);
    // EEXIST is also what mkdir reports for a file or a link of that name, so the kind is checked
    // here. symlink_status does not follow links, so even a link to a proper folder is refused.
    const fs::file_status status = fs::symlink_status(folder, ec);
    if (!ec && fs::is_symlink(status))
      ec = std::make_error_code(std::errc::too_many_symbolic_link_levels);
    else if (!ec && !fs::is_directory(status))
      ec = std::make_error_code(std::errc::not_a_directory);
    if (ec) throw FileError("create folder", folder, ec.value());
  }
}

// Checks the components below base, not base itself, and returns the path up to the first link. A
// component that lstat cannot examine, such as one not created yet, ends the walk with nullopt.
std::optional<fs::path> firstSymbolicLink(const fs::path& base, const fs::path& path) {
  fs::path at = base;
  for (const fs::path& component : path.lexically_relative(base)) {
    if (component.empty() || component == ".") continue;
    at /= component;
    struct stat st {};
    if (::lstat(at.c_str(), &st) != 0) return std::nullopt;
    if (S_ISLNK(st.st_mode)) return at;
  }
  return std::nullopt;
}

// The overloads without an environment take a fresh copy of the process's variables on each call.
fs::path AppPaths::homeDirectory() { return homeDirectory(processEnvironment()); }

fs::path AppPaths::homeDirectory(const Environment& environment) {
  if (auto home = lookUp(environment, "HOME"); home && !home->empty() && (*home)[0] == '/')
    return standardizedPath(*home);
  struct passwd entry {};
  struct passwd* found = nullptr;
  std::string buffer(16384, '\0');
  if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 &&
      found != nullptr && found->pw_dir != nullptr)
    return standardizedPath(found->pw_dir);
  return "/";
}

fs::path AppPaths::applicationSupportURL() { return applicationSupportURL(processEnvironment()); }

fs::path AppPaths::applicationSupportURL(const Environment& environment) {
  return xdgFolder(environment, "XDG_DATA_HOME", fs::path(".local") / "share");
}

fs::path AppPaths::cachesURL() { return cachesURL(processEnvironment()); }

fs::path AppPaths::cachesURL(const Environment& environment) {
  return xdgFolder(environment, "XDG_CACHE_HOME", ".cache");
}

fs::path AppPaths::defaultLibraryURL() {
  return libraryURL(applicationSupportURL(), AppIdentity::current());
}

fs::path AppPaths::libraryURL(const fs::path& base, AppIdentity identity) {
  return base / identity.libraryFolderName();
}

std::optional<AppPaths> AppPaths::legacyLibrary(const fs::path& library) {
  fs::path root = standardizedPath(library);
  // Standardizing first removes a final slash, which would leave an empty filename here. A library
  // under another name, such as one chosen by the user, has no legacy sibling.
  if (root.filename() != folderName) return std::nullopt;
  return AppPaths{root.parent_path() / legacyFolderName};
}

// Both paths are returned whether or not they exist.
std::vector<fs::path> AppPaths::productionLibraryURLs(const fs::path& applicationSupport) {
  return {applicationSupport / folderName, applicationSupport / legacyFolderName};
}

// Makes a key for comparing, not a path to open, because lower case may name a different file.
// Composing to NFC makes an accented letter match its decomposed spelling; if ICU cannot do that,
// the text is only lower-cased.
std::string AppPaths::normalizedPath(const fs::path& path) {
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
  icu::UnicodeString text = icu::UnicodeString::fromUTF8(path.native());
  if (U_SUCCESS(status)) {
    icu::UnicodeString composed = nfc->normalize(text, status);
    if (U_SUCCESS(status)) text = composed;
  }
  // The root locale keeps the result the same under every user language; Turkish rules, for one,
  // lower "I" differently.
  text.toLower(icu::Locale::getRoot());
  std::string out;
  text.toUTF8String(out);
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

// Inode numbers repeat across file systems, so the device is part of the identity. stat follows
// links, and any failure gives nullopt.
std::optional<std::pair<dev_t, ino_t>> AppPaths::fileResourceIdentifier(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return std::pair{st.st_dev, st.st_ino};
}

bool AppPaths::isSameFolder(const fs::path& a, const fs::path& b) {
  fs::path ra = resolvingSymlinks(a);
  fs::path rb = resolvingSymlinks(b);
  auto ida = fileResourceIdentifier(ra);
  auto idb = fileResourceIdentifier(rb);
  // Numbers decide only when both folders were found. Otherwise the text does, so two missing
  // folders "/data/Notes" and "/data/notes" count as the same.
  if (ida && idb) return *ida == *idb;
  return normalizedPath(ra) == normalizedPath(rb);
}

bool AppPaths::isLibraryOrLegacy(const fs::path& candidate, const fs::path& library) {
  if (isSameFolder(candidate, library)) return true;
  auto legacy = legacyLibrary(library);
  return legacy && isSameFolder(candidate, legacy->root);
}

// With home "/home/u", " ~/notes/ " becomes "/home/u/notes". "~other/notes" is refused, as only
// the caller's own home is expanded. The source is the setting's name, used in the error when the
// text is blank.
fs::path AppPaths::expandOverride(const std::string& text, const std::string& source,
                                  const fs::path& home) {
  std::string trimmed = trimWhiteSpace(text);
  if (trimmed.empty()) throw DataDirectoryError(DataDirectoryError::Kind::missingValue, source);
  if (trimmed == "~") return home;
  if (trimmed.starts_with("~/")) return standardizedPath(home.native() + "/" + trimmed.substr(2));
  if (!trimmed.starts_with("/"))
    throw DataDirectoryError(DataDirectoryError::Kind::notAbsolute, text);
  return standardizedPath(trimmed);
}

bool AppPaths::isTestRun() { return isTestRun(processEnvironment()); }

bool AppPaths::isTestRun(const Environment& environment) {
  // An absent variable compares unequal, and so does any value other than exactly "1".
  return lookUp(environment, testRunEnvironmentKey) == "1";
}

}  // namespace kivo
