#pragma once

#include <filesystem>
#include <optional>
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

// A verified recovery library that its origin can select.
struct PreparedRecoveryLibrary {
  AppPaths paths;  // the recovery library's folder
  AppPaths base;   // the origin library's folder
  std::string id;  // as in its marker
  bool operator==(const PreparedRecoveryLibrary&) const = default;
};

// The recovery-library files that redirect a launch. A recovery library is a sibling folder named
// after its origin, "-Recovery-" and a UUID, carrying ".sync-recovery-library.json"; the origin's
// ".active-recovery-library.json" names the copy every launch of the origin opens instead, and its
// ".prepared-recovery-library.json" the latest copy made. What needs the database (checking,
// selecting, creating) lives a few layers up, in RecoveryLibraries.
//
// Every operation throws RecoveryLibraryError for a refused selection or marker, FileError when
// attributes cannot be read, RecoveryFileDecodeError for a malformed file.
struct SyncRecoveryLibrary {
  static constexpr std::string_view markerFileName = ".sync-recovery-library.json";
  static constexpr std::string_view recoveryInfix = "-Recovery-";

  // ".sync-recovery-library.json" in the recovery library.
  struct Marker {
    std::string id;
    std::string origin;  // the origin folder's name
    bool operator==(const Marker&) const = default;
  };
  // ".prepared-recovery-library.json" and ".active-recovery-library.json" in the origin.
  struct Selection {
    std::string name;  // the recovery library's folder name
    bool operator==(const Selection&) const = default;
  };

  // The library to open for the one chosen at launch: the selected recovery library, else the
  // origin.
  static AppPaths activeLibrary(const AppPaths& library);
  // The origin of a recovery library; any other library itself.
  static AppPaths originLibrary(const AppPaths& library);
  // The prepared recovery library of the open library's origin; none when there is none or the
  // open library is that one.
  static std::optional<PreparedRecoveryLibrary> preparedLibrary(const AppPaths& library);
  // The id of the library's own marker; none without one.
  static std::optional<std::string> recoveryID(const AppPaths& library);

  static bool isValidFolderName(std::string_view name);

  // The parts the database side builds on.
  // A candidate recovery folder must be a real (not linked) sibling of its origin.
  static void checkSibling(const std::filesystem::path& candidate,
                           const std::filesystem::path& origin, bool mustExist);
  // The library's marker, checked against its folder; none when it has none.
  static std::optional<Marker> readMarker(const std::filesystem::path& library);
  // Compact JSON of version 1, written durably with mode 0600.
  static void writeMarker(const std::filesystem::path& library, const Marker& marker);
  static void writeSelection(const std::filesystem::path& file, const Selection& selection);
  // The folder's name, links kept.
  static std::string folderName(const std::filesystem::path& folder);
};

}  // namespace kivo
