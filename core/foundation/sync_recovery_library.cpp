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

constexpr std::string_view kRecoveryInfix = "-Recovery-";
constexpr off_t kMaxRecoveryFileBytes = 4096;

[[noreturn]] void refuseSelection() {
  throw RecoveryLibraryError(RecoveryLibraryError::Kind::invalidSelection);
}

std::string folderNameOf(const fs::path& folder) {
  return standardizedPath(folder).filename().string();
}

// Reads a selection or marker file; nullopt when it is not there.
std::optional<nlohmann::json> readRecoveryFile(const fs::path& file) {
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) return std::nullopt;
  if (::lstat(file.c_str(), &st) != 0) throw FileError("read attributes of", file, errno);
  if (!S_ISREG(st.st_mode) || st.st_size < 1 || st.st_size > kMaxRecoveryFileBytes)
    refuseSelection();
  auto bytes = readFileIfExists(file);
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

struct Marker {
  std::string id;
  std::string origin;
};

// A candidate recovery folder must be a real (not linked) sibling of its origin.
void checkSibling(const fs::path& candidate, const fs::path& origin, bool mustExist) {
  const fs::path originParent = resolvingSymlinks(standardizedPath(origin).parent_path());
  if (AppPaths::isSameFolder(candidate, origin)) refuseSelection();
  if (resolvingSymlinks(standardizedPath(candidate).parent_path()) != originParent)
    refuseSelection();
  struct stat st {};
  if (::lstat(candidate.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) refuseSelection();
  if (!mustExist) return;
  if (::lstat(candidate.c_str(), &st) != 0) throw FileError("read attributes of", candidate, errno);
  if (!S_ISDIR(st.st_mode)) refuseSelection();
  if (resolvingSymlinks(candidate).parent_path() != originParent) refuseSelection();
}

std::optional<Marker> readMarker(const fs::path& library) {
  const fs::path file = library / SyncRecoveryLibrary::markerFileName;
  auto json = readRecoveryFile(file);
  if (!json) return std::nullopt;
  std::int64_t version = requiredInteger(*json, "version", file);
  Marker marker{requiredText(*json, "id", file), requiredText(*json, "origin", file)};
  if (version != 1) refuseSelection();
  if (!isUUIDText(marker.id)) refuseSelection();
  if (!SyncRecoveryLibrary::isValidFolderName(marker.origin)) refuseSelection();
  if (folderNameOf(library) != marker.origin + std::string(kRecoveryInfix) + marker.id)
    refuseSelection();
  checkSibling(library, standardizedPath(library).parent_path() / marker.origin, true);
  return marker;
}

}  // namespace

RecoveryLibraryError::RecoveryLibraryError(Kind kind)
    : Error(kind == Kind::invalidSelection
                ? "The recovery library selection is invalid. Your original library has been kept."
                : "The recovery copy failed verification. Your original library has been kept."),
      kind_(kind) {}

RecoveryFileDecodeError::RecoveryFileDecodeError(const fs::path& file, std::string_view reason)
    : Error("The recovery library file \xE2\x80\x9C" + file.string() +
            "\xE2\x80\x9D could not be read: " + std::string(reason) + ".") {}

bool SyncRecoveryLibrary::isValidFolderName(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  if (name.find('/') != std::string_view::npos || name.find('\\') != std::string_view::npos)
    return false;
  return name.size() < 256;
}

AppPaths SyncRecoveryLibrary::originLibrary(const AppPaths& library) {
  fs::path root = standardizedPath(library.root);
  if (auto marker = readMarker(root)) return AppPaths{root.parent_path() / marker->origin};
  return AppPaths{root};
}

AppPaths SyncRecoveryLibrary::activeLibrary(const AppPaths& library) {
  const AppPaths origin = originLibrary(library);
  const fs::path file = origin.root / AppPaths::activeRecoverySelectionName;
  auto json = readRecoveryFile(file);
  if (!json) return origin;
  std::int64_t version = requiredInteger(*json, "version", file);
  std::string name = requiredText(*json, "name", file);
  const std::string originName = folderNameOf(origin.root);
  if (version != 1 || !name.starts_with(originName + std::string(kRecoveryInfix)) ||
      !isValidFolderName(name))
    refuseSelection();
  const fs::path recovery = origin.root.parent_path() / name;
  auto marker = readMarker(recovery);
  if (!marker || marker->origin != originName) refuseSelection();
  checkSibling(recovery, origin.root, true);
  return AppPaths{recovery};
}

}  // namespace kivo
