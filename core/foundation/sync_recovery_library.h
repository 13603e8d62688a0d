#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "foundation/app_paths.h"
#include "foundation/error.h"

namespace kivo {

class RecoveryLibraryError : public Error {
 public:
  enum class Kind { invalidSelection, verificationFailed };
  explicit RecoveryLibraryError(Kind kind);
  Kind kind() const noexcept { return kind_; }
  bool operator==(const RecoveryLibraryError& other) const { return kind_ == other.kind_; }

 private:
  Kind kind_;
};

// A recovery selection or marker file that is not the JSON record it should be.
class RecoveryFileDecodeError : public Error {
 public:
  RecoveryFileDecodeError(const std::filesystem::path& file, std::string_view reason);
};

// The recovery-library files that redirect a launch. A recovery library is a sibling folder named
// after its origin, "-Recovery-" and a UUID, carrying ".sync-recovery-library.json"; the origin's
// ".active-recovery-library.json" names the copy every launch of the origin opens instead.
struct SyncRecoveryLibrary {
  static constexpr std::string_view markerFileName = ".sync-recovery-library.json";

  // The library to open for the one chosen at launch: the selected recovery library, else the
  // origin. Throws RecoveryLibraryError for a refused selection or marker, FileError when the
  // attributes cannot be read, RecoveryFileDecodeError for a malformed file.
  static AppPaths activeLibrary(const AppPaths& library);
  // The origin of a recovery library; any other library itself.
  static AppPaths originLibrary(const AppPaths& library);

  static bool isValidFolderName(std::string_view name);
};

}  // namespace kivo
