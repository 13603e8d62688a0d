#pragma once

#include <compare>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <set>
#include <string>

#include "foundation/error.h"

namespace kivo {

class NoteSession;

// Proof that the sessions of a set of notes did not move between the moment a destructive
// step was planned and the moment it runs.
struct NoteSessionFence {
  struct Stamp {
    std::string registrationID;
    std::string noteID;
    std::int64_t revision = 0;
    std::int64_t committedStoreRevision = 0;
    auto operator<=>(const Stamp&) const = default;
  };

  std::filesystem::path directory;  // canonical journal folder
  std::set<std::string> noteIDs;
  std::set<Stamp> stamps;

  bool operator==(const NoteSessionFence&) const = default;
};

class NoteSessionFenceError : public Error {
 public:
  enum class Kind { stale };
  static NoteSessionFenceError stale();
  Kind kind() const noexcept { return kind_; }

 private:
  NoteSessionFenceError(Kind kind, std::string message) : Error(std::move(message)), kind_(kind) {}
  Kind kind_;
};

// Every live note session by journal folder and note, held weakly. Process-wide state of the
// main thread; a call from any other thread stops the process.
struct NoteSessionRegistry {
  NoteSessionRegistry() = delete;

  static void registerSession(const std::shared_ptr<NoteSession>& session,
                              const std::filesystem::path& directory, const std::string& noteID);
  // Notes with a live session that is not invalidated.
  static std::set<std::string> liveNoteIDs(const std::filesystem::path& directory);
  static NoteSessionFence fence(const std::filesystem::path& directory,
                                const std::set<std::string>& noteIDs);
  // Invalidates the sessions of the notes when nothing moved since `fence` was taken; throws
  // NoteSessionFenceError stale, closing nothing, otherwise.
  static void invalidateIfCurrent(const std::filesystem::path& directory,
                                  const std::set<std::string>& noteIDs,
                                  const NoteSessionFence& fence);
  // Closes every live session of the notes; throws the first journal close error afterwards.
  static void invalidate(const std::filesystem::path& directory,
                         const std::set<std::string>& noteIDs);
  // Locked notes whose session holds text that is not committed yet.
  static std::set<std::string> lockedNotesWithUnsavedText(const std::filesystem::path& directory);

  // The form in which directories are compared: dot segments removed, links resolved.
  static std::filesystem::path canonicalDirectory(const std::filesystem::path& directory);
};

}  // namespace kivo
