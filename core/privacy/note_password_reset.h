#pragma once

#include <cstdint>

#include "foundation/error.h"

namespace kivo {

class NoteStore;

// What the privacy settings show before a forgotten notes password may be deleted.
struct NotePasswordResetStatus {
  bool hasPassword = false;
  std::int64_t lockedNotes = 0;   // everywhere, the Trash included
  std::int64_t trashedNotes = 0;  // locked or not

  bool operator==(const NotePasswordResetStatus&) const = default;
  // A password is set and nothing locked or trashed depends on it any more.
  bool canDeletePassword() const noexcept {
    return hasPassword && lockedNotes == 0 && trashedNotes == 0;
  }
  // The three counts from one read.
  static NotePasswordResetStatus load(const NoteStore& store);
};

class NotePasswordResetError : public Error {
 public:
  enum class Kind { lockedNotesRemain, trashNotEmpty };
  explicit NotePasswordResetError(Kind kind);
  Kind kind() const noexcept { return kind_; }
  friend bool operator==(const NotePasswordResetError& a,
                         const NotePasswordResetError& b) noexcept {
    return a.kind_ == b.kind_;
  }

 private:
  Kind kind_;
};

// Deleting a forgotten notes password. Notes are never deleted here: the user unlocks or
// deletes every locked note and empties the Trash first.
struct NotePasswordReset {
  NotePasswordReset() = delete;

  // In one store write, refuses while anything may still need the key: lockedNotesRemain,
  // trashNotEmpty, NotePrivacyError pendingAttachments (staged batches, privacy transitions),
  // pendingEdits (a journal with content or set aside unreplayed), passwordNotSet; then removes
  // the password envelope.
  static void deletePassword(const NoteStore& store);
};

}  // namespace kivo
