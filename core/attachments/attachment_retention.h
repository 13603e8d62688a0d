#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "foundation/timestamp.h"

namespace kivo {

// Temporary holds that keep attachment files from the sweep of unreferenced files: notes with
// an open editing session, and files just cut from a note that may be pasted again. Shared by
// reference; every field has its own lock, and the token source is called with none held.
class AttachmentRetention {
 public:
  AttachmentRetention() = default;
  AttachmentRetention(const AttachmentRetention&) = delete;
  AttachmentRetention& operator=(const AttachmentRetention&) = delete;

  // Whether an open session retains the note.
  bool isRetained(const std::string& noteId) const;
  // Drops holds that ended at or before `now` and holds stamped with an older token, then
  // answers whether a hold names this note and the file's key.
  bool isHeld(const std::string& filename, const std::string& noteId, Timestamp now);

 private:
  struct Held {
    std::string noteId;
    std::string key;
    std::optional<int> token;
    Timestamp until;
  };

  mutable std::mutex retainedMutex_;
  std::map<std::string, int> retained_;
  mutable std::mutex heldMutex_;
  std::vector<Held> held_;
  mutable std::mutex tokenMutex_;
  std::function<int()> currentToken_;
};

}  // namespace kivo
