#pragma once

#include <string>

#include "foundation/error.h"

namespace kivo {

// The error of all locked-note work. It sits beside the ciphers because the encrypted file
// reader refuses oversized attachments with it.
class NotePrivacyError : public Error {
 public:
  enum class Kind {
    attachmentMissing,   // a file named in a locked note's payload has no encrypted file
    passwordAlreadySet,  // a notes password was to be set where one exists
    passwordNotSet,      // the library has no notes password
    accessRevoked,       // the notes key was dropped, or it no longer fits the stored envelope
    pendingEdits,        // the note has edits not yet written into its text
    pendingAttachments,  // an attachment batch of the note is still being staged
    cleanupPending,      // an interrupted lock or unlock of the note is still to be finished
    invalidPayload,      // a locked payload, attachment folder or row is not in the required form
    attachmentTooLarge,  // a locked attachment is over the size limit
  };

  // `filename` is the missing attachment's name for attachmentMissing, empty otherwise.
  explicit NotePrivacyError(Kind kind, std::string filename = {});

  static NotePrivacyError attachmentMissing(std::string filename) {
    return NotePrivacyError(Kind::attachmentMissing, std::move(filename));
  }
  static NotePrivacyError cleanupPending() { return NotePrivacyError(Kind::cleanupPending); }

  Kind kind() const noexcept { return kind_; }
  const std::string& filename() const noexcept { return filename_; }

  friend bool operator==(const NotePrivacyError& a, const NotePrivacyError& b) noexcept {
    return a.kind_ == b.kind_ && a.filename_ == b.filename_;
  }

 private:
  Kind kind_;
  std::string filename_;
};

}  // namespace kivo
