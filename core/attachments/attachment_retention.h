#pragma once

#include <chrono>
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

  // How long a hold lasts unless a new token ends it sooner.
  static constexpr std::chrono::seconds holdDuration{86'400};

  // The source of the current token (the clipboard's change count); replaces any earlier one.
  void setCurrentToken(std::function<int()> source);

  // One more (or one fewer) open session of the note; calls come in pairs.
  void retain(const std::string& noteId);
  void release(const std::string& noteId);
  // Whether an open session retains the note.
  bool isRetained(const std::string& noteId) const;

  // Holds the files (just cut from the note) for holdDuration from `now`; holding a file again
  // renews its hold and clears its stamp.
  void hold(const std::vector<std::string>& filenames, const std::string& noteId, Timestamp now);
  // Stamps the holds not yet stamped with the current token, so that they end once the token
  // changes. Without a token source nothing changes.
  void stampHolds();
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

  std::function<int()> tokenSource() const;

  mutable std::mutex retainedMutex_;
  std::map<std::string, int> retained_;
  mutable std::mutex heldMutex_;
  std::vector<Held> held_;
  mutable std::mutex tokenMutex_;
  std::function<int()> currentToken_;
};

}  // namespace kivo
