/*
 * Checks that text recovered for a locked note ends up sealed in a locked note and never in the
 * readable text column. The fixture opens an access on the test store, and the tests then compare
 * what a call returns, which carries the text, with the stored row, which does not. Recovery has
 * to be repeatable: the same text for the same lost note leads to one note, however often it runs.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "crypto/crypto_envelope.h"
#include "foundation/file_operation_error.h"
#include "privacy/locked_note_access.h"
#include "privacy/locked_note_payload.h"
#include "test_support/error_of.h"
#include "test_support/locked_access.h"
#include "test_support/store_fixture.h"

namespace kivo::test {
namespace {

// Recovered journal text of locked notes goes into locked recovery notes.
class LockedRecoveryTest : public StoreTest {
 protected:
  // Shared by the recovery calls of a test, so a repeated call differs only in the arguments the
  // test changes.
  const JournalRecoveryContext context_{"journal.recovery.generation.test", "journal-digest",
                                        "base-digest", std::nullopt};
  // Built from the store of the base class, which is constructed before this member.
  std::shared_ptr<LockedNoteAccess> access_ = accessWithStoredEnvelope(store_);
};

TEST_F(LockedRecoveryTest, CreatedLockedNotesKeepTheirTextOnlyInThePayload) {
  // Creation works on the caller's connection, so it becomes part of the write that is already
  // open here.
  const Note created = db_.write([&](Connection& c) {
    return LockedNoteAccess::createLockedNote(c, "0190a8c0-0000-7000-8000-0000000000c1",
                                              "Trip plans\r\nbring #gear\n", access_->requireKey());
  });
  const Note row = *store_.note(created.id);
  EXPECT_TRUE(row.isLocked);
  EXPECT_EQ(row.text, "");
  // The title stays readable in the row, and the tag #gear is linked below; both come from the
  // text before it is sealed.
  EXPECT_EQ(row.title, "Trip plans");
  EXPECT_EQ(row.revision, 1);
  // Line endings are the caller's business here.
  EXPECT_EQ(LockedNotePayload::open(row, access_->requireKey()).text,
            "Trip plans\r\nbring #gear\n");
  EXPECT_EQ(created.text, "Trip plans\r\nbring #gear\n");
  EXPECT_EQ(*scalar<std::int64_t>("SELECT COUNT(*) FROM note_tag WHERE noteId = ?", created.id), 1);
}

TEST_F(LockedRecoveryTest, RecoveringTheSameTextAgainFindsTheSameNote) {
  // The carriage return is dropped before the text is kept. That is why the second call, with a
  // plain line feed and a later time, finds the first note: neither line endings nor the time make
  // it a different recovery.
  const auto first = access_->recoverText("gone-note", "one\r\ntwo", 4, at(1), context_);
  EXPECT_TRUE(first.created);
  EXPECT_TRUE(first.note.isLocked);
  EXPECT_EQ(first.note.text, "one\ntwo");
  const auto again = access_->recoverText("gone-note", "one\ntwo", 4, at(2), context_);
  EXPECT_FALSE(again.created);
  EXPECT_EQ(again.note.id, first.note.id);
  EXPECT_EQ(*scalar<std::int64_t>("SELECT COUNT(*) FROM note"), 1);
}

TEST_F(LockedRecoveryTest, RecoveryRefusesAnUnlockedNoteAndARevokedAccess) {
  // A note of that id exists and is not locked, so recovery is refused rather than adding a locked
  // note beside it.
  insert("plain-note", "kept as it is");
  EXPECT_EQ(errorOf<FileOperationError>([&] {
              access_->recoverText("plain-note", "text", 1, at(1), context_);
            })->kind(),
            FileOperationError::Kind::fileWriteNoPermission);
  access_->revoke();
  EXPECT_EQ(errorOf<NotePrivacyError>([&] {
              access_->recoverText("gone-note", "text", 1, at(1), context_);
            })->kind(),
            NotePrivacyError::Kind::accessRevoked);
  // The one note is the plain one inserted above; neither refused call left a row.
  EXPECT_EQ(*scalar<std::int64_t>("SELECT COUNT(*) FROM note"), 1);
}

}  // namespace
}  // namespace kivo::test
