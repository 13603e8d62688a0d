/*
 * Works out which library folder a launch should open by following small JSON files on disk. From
 * the given folder a marker, if there is one, leads back to the origin; a selection file in the
 * origin then names a sibling folder, whose own marker must point back to that origin. An absent
 * file means there is nothing to follow, while one that is present but wrong throws. Nothing is
 * cached, so each call reads the files again.
 */
#include "foundation/sync_recovery_library.h"

#include <sys/stat.h>

#include <cctype>
#include <cerrno>
#include <nlohmann/json.hpp>
#include <optional>

#include "foundation/durable_file.h"
#include "foundation/uuid_text.h"

namespace kivo {
namespace fs = std::filesystem;

namespace {

constexpr off_t kMaxRecoveryFileBytes = 4096;

[[noreturn]] void refuseSelection() {
  throw RecoveryLibraryError(RecoveryLibraryError::Kind::invalidSelection);
}

// Reads a selection or marker file; nullopt when it is not there.
std::optional<nlohmann::json> readRecoveryFile(const fs::path& file) {
  struct stat st {};
  // stat follows links and lstat does not. A link whose target is gone therefore reads as no file,
  // while a link to an existing file goes on to be refused as not regular.
  if (::stat(file.c_str(), &st) != 0) return std::nullopt;
  if (::lstat(file.c_str(), &st) != 0) throw FileError("read attributes of", file, errno);
  // The size is checked before the read, so an oversized file is never loaded; 1 to 4096 bytes
  // pass.
  if (!S_ISREG(st.st_mode) || st.st_size < 1 || st.st_size > kMaxRecoveryFileBytes)
    refuseSelection();
  auto bytes = readFileIfExists(file);
  // The file was there a moment ago, so finding none now means it went away in between; that is an
  // error, not an absent selection.
  if (!bytes) throw FileError("open", file, ENOENT);
  auto json = nlohmann::json::parse(*bytes, nullptr, /*allow_exceptions=*/false);
  if (json.is_discarded()) throw RecoveryFileDecodeError(file, "the data is not valid JSON");
  if (!json.is_object()) throw RecoveryFileDecodeError(file, "expected an object");
  return json;
}

std::int64_t requiredInteger(const nlohmann::json& json, const char* key, const fs::path& file) {
  auto it = json.find(key);
  if (it == json.end())
    throw RecoveryFileDecodeError(file, std::string("no value for \"") + key + "\"");
  // A value such as 1.0 or "1" is refused too; nothing is converted.
  if (!it->is_number_integer())
    throw RecoveryFileDecodeError(file, std::string("\"") + key + "\" is not an integer");
  return it->get<std::int64_t>();
}

std::string requiredText(const nlohmann::json& json, const char* key, const fs::path& file) {
  auto it = json.find(key);
  if (it == json.end())
    throw RecoveryFileDecodeError(file, std::string("no value for \"") + key + "\"");
  if (!it->is_string())
    throw RecoveryFileDecodeError(file, std::string("\"") + key + "\" is not text");
  return it->get<std::string>();
}

// For an origin folder named "Notes" this gives "Notes-Recovery-".
std::string recoveryPrefix(const fs::path& origin) {
  return SyncRecoveryLibrary::folderName(origin) + std::string(SyncRecoveryLibrary::recoveryInfix);
}

// The recovery folder a selection file of `origin` names, checked against its marker; none when
// the file is not there.
std::optional<std::pair<fs::path, SyncRecoveryLibrary::Marker>> readSelection(
    const fs::path& origin, std::string_view fileName) {
  const fs::path file = origin / fileName;
  auto json = readRecoveryFile(file);
  if (!json) return std::nullopt;
  std::int64_t version = requiredInteger(*json, "version", file);
  std::string name = requiredText(*json, "name", file);
  // The name check rejects separators, so the path joined below stays directly inside the origin's
  // parent folder.
  if (version != 1 || !name.starts_with(recoveryPrefix(origin)) ||
      !SyncRecoveryLibrary::isValidFolderName(name))
    refuseSelection();
  const fs::path recovery = origin.parent_path() / name;
  auto marker = SyncRecoveryLibrary::readMarker(recovery);
  // The prefix alone is not enough: "A-Recovery-B-Recovery-" and an id also starts with
  // "A-Recovery-", but its marker names "A-Recovery-B" as origin and so cannot be selected from
  // "A".
  if (!marker || marker->origin != SyncRecoveryLibrary::folderName(origin)) refuseSelection();
  return std::pair{recovery, *marker};
}

void writeRecoveryFile(const fs::path& file, const nlohmann::json& json) {
  writeFileDurably(file, json.dump(), 0600);
}

}  // namespace

// Any kind other than invalidSelection gets the verification text, so a new kind needs its own
// message here.
RecoveryLibraryError::RecoveryLibraryError(Kind kind)
    : Error(kind == Kind::invalidSelection
                ? "The recovery library selection is invalid. Your original library has been kept."
                : "The recovery copy failed verification. Your original library has been kept."),
      kind_(kind) {}

RecoveryFileDecodeError::RecoveryFileDecodeError(const fs::path& file, std::string_view reason)
    : Error("The recovery library file \xE2\x80\x9C" + file.string() +
            "\xE2\x80\x9D could not be read: " + std::string(reason) + ".") {}

std::string SyncRecoveryLibrary::folderName(const fs::path& folder) {
  return standardizedPath(folder).filename().string();
}

bool SyncRecoveryLibrary::isValidFolderName(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  if (name.find('/') != std::string_view::npos || name.find('\\') != std::string_view::npos)
    return false;
  // The length is in bytes, not characters: 255 pass and 256 do not.
  return name.size() < 256;
}

void SyncRecoveryLibrary::checkSibling(const fs::path& candidate, const fs::path& origin,
                                       bool mustExist) {
  // Parents are compared with links resolved, so two spellings of one parent folder still match.
  const fs::path originParent = resolvingSymlinks(standardizedPath(origin).parent_path());
  if (AppPaths::isSameFolder(candidate, origin)) refuseSelection();
  if (resolvingSymlinks(standardizedPath(candidate).parent_path()) != originParent)
    refuseSelection();
  struct stat st {};
  // A link is refused even when the candidate need not exist. A failed lstat passes at this point,
  // since a folder yet to be created has no attributes.
  if (::lstat(candidate.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) refuseSelection();
  if (!mustExist) return;
  if (::lstat(candidate.c_str(), &st) != 0) throw FileError("read attributes of", candidate, errno);
  if (!S_ISDIR(st.st_mode)) refuseSelection();
  if (resolvingSymlinks(candidate).parent_path() != originParent) refuseSelection();
}

std::optional<SyncRecoveryLibrary::Marker> SyncRecoveryLibrary::readMarker(
    const fs::path& library) {
  const fs::path file = library / markerFileName;
  auto json = readRecoveryFile(file);
  if (!json) return std::nullopt;
  std::int64_t version = requiredInteger(*json, "version", file);
  Marker marker{requiredText(*json, "id", file), requiredText(*json, "origin", file)};
  // Tested after the fields are read, so a file of another version that lacks one of them gives a
  // decode error, not a refusal.
  if (version != 1) refuseSelection();
  if (!isUUIDText(marker.id)) refuseSelection();
  if (!isValidFolderName(marker.origin)) refuseSelection();
  // Ties the marker to the folder it lies in: once the folder is renamed, or the marker is copied
  // into another one, the names differ and the library is refused.
  if (folderName(library) != marker.origin + std::string(recoveryInfix) + marker.id)
    refuseSelection();
  // The origin path is built beside the library itself, so what this adds is chiefly that the
  // library is a real directory and not a link.
  checkSibling(library, standardizedPath(library).parent_path() / marker.origin, true);
  return marker;
}

// Nothing is checked on writing. The id must be a UUID and the folder must be named origin, infix,
// id, or readMarker will refuse the library later.
void SyncRecoveryLibrary::writeMarker(const fs::path& library, const Marker& marker) {
  writeRecoveryFile(library / markerFileName,
                    {{"version", 1}, {"id", marker.id}, {"origin", marker.origin}});
}

void SyncRecoveryLibrary::writeSelection(const fs::path& file, const Selection& selection) {
  writeRecoveryFile(file, {{"version", 1}, {"name", selection.name}});
}

AppPaths SyncRecoveryLibrary::originLibrary(const AppPaths& library) {
  fs::path root = standardizedPath(library.root);
  // Goes back one step only: the folder the marker names is taken as the origin even if it carries
  // a marker of its own.
  if (auto marker = readMarker(root)) return AppPaths{root.parent_path() / marker->origin};
  return AppPaths{root};
}

AppPaths SyncRecoveryLibrary::activeLibrary(const AppPaths& library) {
  const AppPaths origin = originLibrary(library);
  auto selected = readSelection(origin.root, AppPaths::activeRecoverySelectionName);
  if (!selected) return origin;
  // readMarker compared the folder with a path built next to it; this compares it with the actual
  // origin.
  checkSibling(selected->first, origin.root, true);
  return AppPaths{selected->first};
}

std::optional<PreparedRecoveryLibrary> SyncRecoveryLibrary::preparedLibrary(
    const AppPaths& library) {
  const AppPaths origin = originLibrary(library);
  auto prepared = readSelection(origin.root, AppPaths::preparedRecoverySelectionName);
  if (!prepared) return std::nullopt;
  // Compares with the library that was passed in, not with its origin, because the open library
  // may itself be a recovery copy.
  if (AppPaths::isSameFolder(prepared->first, library.root)) return std::nullopt;
  return PreparedRecoveryLibrary{AppPaths{prepared->first}, origin, prepared->second.id};
}

std::optional<std::string> SyncRecoveryLibrary::recoveryID(const AppPaths& library) {
  if (auto marker = readMarker(standardizedPath(library.root))) return marker->id;
  return std::nullopt;
}

}  // namespace kivo
