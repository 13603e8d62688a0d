/*
 * Turns the kind of a locked-note error into its English message, which is handed to the Error
 * base, while the kind and filename are kept for callers to test.
 */
#include "crypto/note_privacy_error.h"

namespace kivo {
namespace {

// Only attachmentMissing uses the filename; for the other kinds it is ignored. The switch has no
// default, so a compiler can warn when a new kind has no message.
std::string describe(NotePrivacyError::Kind kind, const std::string& filename) {
  switch (kind) {
    case NotePrivacyError::Kind::attachmentMissing:
      return "The attachment \xE2\x80\x9C" + filename +
             "\xE2\x80\x9D of this locked note is missing.";
    case NotePrivacyError::Kind::passwordAlreadySet:
      return "A notes password is already set.";
    case NotePrivacyError::Kind::passwordNotSet:
      return "No notes password is set.";
    case NotePrivacyError::Kind::accessRevoked:
      return "Locked notes were locked again. Unlock them to continue.";
    case NotePrivacyError::Kind::pendingEdits:
      return "This note has edits that are not saved yet.";
    case NotePrivacyError::Kind::pendingAttachments:
      return "Attachments of this note are still being added.";
    case NotePrivacyError::Kind::cleanupPending:
      return "An earlier lock or unlock of this note has not finished yet.";
    case NotePrivacyError::Kind::invalidPayload:
      return "The locked contents of this note are damaged or in an unknown form.";
    case NotePrivacyError::Kind::attachmentTooLarge:
      return "The attachment is too large to open.";
  }
  // Reached only for a value that is none of the named kinds, such as one made by a cast.
  return "The locked note could not be used.";
}

}  // namespace

// The base is built before the members, so describe reads the filename before it is moved into
// filename_.
NotePrivacyError::NotePrivacyError(Kind kind, std::string filename)
    : Error(describe(kind, filename)), kind_(kind), filename_(std::move(filename)) {}

}  // namespace kivo
