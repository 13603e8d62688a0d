#include "session/note_session_registry.h"

#include <cstdlib>
#include <exception>
#include <thread>
#include <vector>

#include "foundation/log.h"
#include "foundation/text_normalization.h"
#include "foundation/uuid_v7.h"
#include "session/note_session.h"

namespace kivo {
namespace {

struct Entry {
  std::weak_ptr<NoteSession> session;
  std::filesystem::path directory;
  std::string noteID;
  std::string registrationID;
};

std::vector<Entry>& entries() {
  static std::vector<Entry> list;
  return list;
}

// The registry belongs to the thread that first used it, the main thread.
void requireMainThread() {
  static const std::thread::id mainThread = std::this_thread::get_id();
  if (std::this_thread::get_id() != mainThread) {
    Log("session").fault("note session registry used off the main thread");
    std::abort();
  }
}

void prune() {
  std::erase_if(entries(), [](const Entry& entry) { return entry.session.expired(); });
}

}  // namespace

std::filesystem::path NoteSessionRegistry::canonicalDirectory(
    const std::filesystem::path& directory) {
  std::filesystem::path normal = std::filesystem::absolute(directory).lexically_normal();
  std::error_code error;
  std::filesystem::path resolved = std::filesystem::weakly_canonical(normal, error);
  if (error) return normal;
  // A trailing separator would make one folder compare unequal to itself.
  if (!resolved.has_filename() && resolved.has_parent_path()) resolved = resolved.parent_path();
  return resolved;
}

void NoteSessionRegistry::registerSession(const std::shared_ptr<NoteSession>& session,
                                          const std::filesystem::path& directory,
                                          const std::string& noteID) {
  requireMainThread();
  prune();
  entries().push_back(Entry{session, canonicalDirectory(directory), noteID, newRandomUUID()});
}

std::set<std::string> NoteSessionRegistry::liveNoteIDs(const std::filesystem::path& directory) {
  requireMainThread();
  prune();
  auto canonical = canonicalDirectory(directory);
  std::set<std::string> ids;
  for (const auto& entry : entries()) {
    auto session = entry.session.lock();
    if (session && !session->isInvalidated() && entry.directory == canonical) {
      ids.insert(entry.noteID);
    }
  }
  return ids;
}

NoteSessionFence NoteSessionRegistry::fence(const std::filesystem::path& directory,
                                            const std::set<std::string>& noteIDs) {
  requireMainThread();
  NoteSessionFence fence{canonicalDirectory(directory), noteIDs, {}};
  prune();
  for (const auto& entry : entries()) {
    if (entry.directory != fence.directory || !noteIDs.contains(entry.noteID)) continue;
    auto session = entry.session.lock();
    if (!session || session->isInvalidated()) continue;
    fence.stamps.insert({entry.registrationID, entry.noteID, session->revision(),
                         session->committedStoreRevision()});
  }
  return fence;
}

void NoteSessionRegistry::invalidateIfCurrent(const std::filesystem::path& directory,
                                              const std::set<std::string>& noteIDs,
                                              const NoteSessionFence& given) {
  if (fence(directory, noteIDs) != given) throw NoteSessionFenceError::stale();
  invalidate(directory, noteIDs);
}

void NoteSessionRegistry::invalidate(const std::filesystem::path& directory,
                                     const std::set<std::string>& noteIDs) {
  requireMainThread();
  auto canonical = canonicalDirectory(directory);
  std::exception_ptr firstError;
  // A copy: closing a session must not disturb the walk.
  auto snapshot = entries();
  for (const auto& entry : snapshot) {
    if (entry.directory != canonical || !noteIDs.contains(entry.noteID)) continue;
    auto session = entry.session.lock();
    if (!session) continue;
    try {
      session->close();
    } catch (...) {
      if (!firstError) firstError = std::current_exception();
    }
  }
  prune();
  if (firstError) std::rethrow_exception(firstError);
}

std::set<std::string> NoteSessionRegistry::lockedNotesWithUnsavedText(
    const std::filesystem::path& directory) {
  requireMainThread();
  auto canonical = canonicalDirectory(directory);
  std::set<std::string> ids;
  for (const auto& entry : entries()) {
    if (entry.directory != canonical) continue;
    auto session = entry.session.lock();
    if (session && !session->isInvalidated() && session->originallyLocked() &&
        !TextNormalization::isIdentical(session->text(), session->committedText())) {
      ids.insert(entry.noteID);
    }
  }
  return ids;
}

}  // namespace kivo
