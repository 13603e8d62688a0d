// Deletions stored before they carried proofs: one this device applied back then stays what it
// was and the note's later versions apply over it; one not yet applied is held, never applied.
#include <gtest/gtest.h>

#include "syncapply/note_fixture.h"
#include "syncwire/sync_deletion_proof.h"
#include "test_support/error_of.h"

namespace kivo {
namespace {

using test::notePayload;

class SyncLegacyDeletionTest : public test::NoteApplyTest {
 protected:
  static SyncEntity withoutProof(SyncEntity entity) {
    entity.mutation.ciphertext.reset();
    return entity;
  }
};

TEST_F(SyncLegacyDeletionTest, AnAppliedOneStaysAndAPendingOneIsHeld) {
  ASSERT_EQ(materializer_.apply(noteEntity(notePayload("n-1", "# Plan\n"), 1, 1)),
            SyncApplyResult::applied);
  ASSERT_EQ(materializer_.apply(noteEntity(notePayload("n-2", "# Kept\n"), 1, 2)),
            SyncApplyResult::applied);
  // n-1 was deleted before deletions carried proofs: its shadow is the bare tombstone.
  ASSERT_EQ(materializer_.apply(remote_.tombstone(SyncEntityType::note, "n-1", 2, 3)),
            SyncApplyResult::applied);
  exec("UPDATE sync_shadow SET wireEntity=? WHERE entityId='n-1'",
       wire(withoutProof(remote_.tombstone(SyncEntityType::note, "n-1", 2, 3))));

  // The same bare tombstone handed out again is what this device already took...
  EXPECT_EQ(materializer_.apply(withoutProof(remote_.tombstone(SyncEntityType::note, "n-1", 2, 3))),
            SyncApplyResult::unchanged);
  // ...and the note's next version applies over it.
  ASSERT_EQ(materializer_.apply(noteEntity(notePayload("n-1", "# Plan again\n"), 3, 4)),
            SyncApplyResult::applied);
  EXPECT_EQ(scalar<std::string>("SELECT location FROM note WHERE id='n-1'"), "notes");

  // A bare tombstone this device never took is refused like a payload that does not open.
  const SyncEntity pending = withoutProof(remote_.tombstone(SyncEntityType::note, "n-2", 2, 5));
  inboxRow(pending);
  EXPECT_EQ(test::kindOf<SyncProtocolError>([&] { materializer_.apply(pending); }),
            SyncProtocolError::Kind::invalidPayload);
  EXPECT_EQ(scalar<std::string>("SELECT location FROM note WHERE id='n-2'"), "notes");
  EXPECT_EQ(count("SELECT serverRevision FROM sync_shadow WHERE entityId='n-2'"), 1);
}

// A device that joined after the upgrade meets the bare tombstones of notes it never had: they
// delete nothing here, so they are acknowledged instead of being held for good; a later
// version of the note applies over them.
TEST_F(SyncLegacyDeletionTest, OneOfANoteThisDeviceNeverHadIsAcknowledged) {
  const SyncEntity bare = withoutProof(remote_.tombstone(SyncEntityType::note, "n-3", 2, 6));
  inboxRow(bare);
  EXPECT_EQ(materializer_.apply(bare), SyncApplyResult::unchanged);
  EXPECT_EQ(count("SELECT COUNT(*) FROM note WHERE id='n-3'"), 0);
  EXPECT_EQ(count("SELECT serverRevision FROM sync_shadow WHERE entityId='n-3'"), 2);
  EXPECT_EQ(count("SELECT COUNT(*) FROM sync_inbox WHERE entityId='n-3'"), 0);
  ASSERT_EQ(materializer_.apply(noteEntity(notePayload("n-3", "# Back\n"), 3, 7)),
            SyncApplyResult::applied);
  EXPECT_EQ(scalar<std::string>("SELECT location FROM note WHERE id='n-3'"), "notes");
}

// A bare tombstone acknowledged leaves a shadow and no row: a later one, newer than that
// shadow, deletes nothing here either and is acknowledged over it.
TEST_F(SyncLegacyDeletionTest, OneNewerThanTheShadowOfANoteWithoutARowIsAcknowledged) {
  const SyncEntity first = withoutProof(remote_.tombstone(SyncEntityType::note, "n-4", 2, 8));
  inboxRow(first);
  ASSERT_EQ(materializer_.apply(first), SyncApplyResult::unchanged);
  ASSERT_EQ(count("SELECT serverRevision FROM sync_shadow WHERE entityId='n-4'"), 2);

  const SyncEntity later = withoutProof(remote_.tombstone(SyncEntityType::note, "n-4", 3, 9));
  inboxRow(later);
  EXPECT_EQ(materializer_.apply(later), SyncApplyResult::unchanged);
  EXPECT_EQ(count("SELECT serverRevision FROM sync_shadow WHERE entityId='n-4'"), 3);
  EXPECT_EQ(count("SELECT COUNT(*) FROM sync_inbox WHERE entityId='n-4'"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM note WHERE id='n-4'"), 0);
}

}  // namespace
}  // namespace kivo
