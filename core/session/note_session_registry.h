#pragma once

#include <filesystem>
#include <memory>
#include <set>
#include <string>

#include "journal/note_session_fence.h"

namespace kivo {

class NoteSession;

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
