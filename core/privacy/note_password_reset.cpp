/*
 * Reports whether the notes password can be deleted and deletes it by removing the stored
 * envelope, without touching a note. The status is a snapshot for display; the deletion checks the
 * conditions again inside its own write, because notes may have changed since the status was
 * loaded. It also checks for staged files, privacy transitions and journals, which the status does
 * not cover. The first condition that fails decides the error, and the envelope is removed only
 * after all have passed.
 */
#include "privacy/note_password_reset.h"

#include <string>

#include "crypto/note_privacy_error.h"
#include "db/note_privacy.h"
#include "store/note_store.h"

namespace kivo {
namespace {

const char* describe(NotePasswordResetError::Kind kind) {
  switch (kind) {
    case NotePasswordResetError::Kind::lockedNotesRemain:
      return "Unlock or delete all locked notes first, including locked notes in Trash. No notes "
             "were deleted.";
    case NotePasswordResetError::Kind::trashNotEmpty:
      return "Empty Trash yourself before deleting the notes password. No notes were deleted.";
  }
  // Reached only by a value outside the enumeration; each named kind returns above.
  return "The notes password cannot be deleted.";
}

bool exists(Connection& c, const char* sql) {
  return c.selectOne<std::int64_t>(sql).value_or(0) != 0;
}

}  // namespace

NotePasswordResetError::NotePasswordResetError(Kind kind) : Error(describe(kind)), kind_(kind) {}

NotePasswordResetStatus NotePasswordResetStatus::load(const NoteStore& store) {
  return store.db().read([](Connection& c) {
    NotePasswordResetStatus status;
    status.hasPassword = exists(c, "SELECT EXISTS(SELECT 1 FROM crypto_envelope)");
    status.lockedNotes =
        c.selectOne<std::int64_t>("SELECT COUNT(*) FROM note WHERE isLocked=1").value_or(0);
    status.trashedNotes =
        c.selectOne<std::int64_t>("SELECT COUNT(*) FROM note WHERE location='trash'").value_or(0);
    return status;
  });
}

void NotePasswordReset::deletePassword(const NoteStore& store) {
  store.write([&](Connection& c) {
    if (exists(c, "SELECT EXISTS(SELECT 1 FROM note WHERE isLocked=1)"))
      throw NotePasswordResetError(NotePasswordResetError::Kind::lockedNotesRemain);
    if (exists(c, "SELECT EXISTS(SELECT 1 FROM note WHERE location='trash')"))
      throw NotePasswordResetError(NotePasswordResetError::Kind::trashNotEmpty);
    const auto pending = c.selectOne<std::int64_t>(
        "SELECT (SELECT COUNT(*) FROM staging_batch)+(SELECT COUNT(*) FROM privacy_transition)");
    // A count that cannot be read is treated like pending work, so the envelope stays.
    if (!pending || *pending != 0)
      throw NotePrivacyError(NotePrivacyError::Kind::pendingAttachments);
    NotePrivacy(store).requireNoPendingJournal();
    if (!exists(c, "SELECT EXISTS(SELECT 1 FROM crypto_envelope)"))
      throw NotePrivacyError(NotePrivacyError::Kind::passwordNotSet);
    // The password is kept in the single row with id 1, where setPassword puts it.
    c.execute("DELETE FROM crypto_envelope WHERE id=1");
  });
}

}  // namespace kivo
