#pragma once

#include <functional>
#include <string>

namespace kivo {

// Renames old to new (paths as strings): 0 on success, otherwise nonzero with errno set.
using RenameFunction = std::function<int(const std::string& from, const std::string& to)>;

// What happened to the older versions' library folder at launch.
struct LegacyLibraryMove {
  enum class Kind {
    failed,
    notNeeded,
    moved,
    newFolderExists,
    keptBecauseAnotherInstanceRuns,
    keptBecauseOfRecoverySelection,
  };

  Kind kind = Kind::notNeeded;
  std::string reason;  // only for failed

  static LegacyLibraryMove failed(std::string reason) { return {Kind::failed, std::move(reason)}; }
  static LegacyLibraryMove of(Kind kind) { return {kind, {}}; }

  bool operator==(const LegacyLibraryMove&) const = default;
};

}  // namespace kivo
