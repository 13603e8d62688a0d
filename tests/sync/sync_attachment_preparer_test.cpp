#include "sync/sync_attachment_preparer.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <stop_token>

#include "crypto/digest.h"
#include "foundation/error.h"
#include "foundation/log.h"
#include "foundation/uuid_v7.h"
#include "sync/sync_outbox_fixture.h"
#include "sync/sync_queue_error.h"
#include "test_support/file_bytes.h"

namespace kivo {
namespace {

namespace fs = std::filesystem;
using test::kindOf;
using QE = SyncQueueError::Kind;

class SyncAttachmentPreparerTest : public test::SyncOutboxTest {
 protected:
  void SetUp() override {
    enable();
    insert("n1", "note");
    addAttachment("a1", "n1", "photo.png", "hello");
  }

  std::optional<SyncLoadedPayload> cached(const std::string& id, std::int64_t generation) {
    return db_.read([&](Connection& c) {
      return SyncAttachmentPreparer::cachedPayload(id, c, kAccount, key_, generation);
    });
  }

  // The service's newest version of a picture, at revision 2: its removal, or sealed bytes.
  void shadowPicture(const std::string& picture, bool removedByService, std::int64_t sequence) {
    const SyncEntity shadow{
        SyncMutation::make(
            newUUIDv7(std::chrono::system_clock::now()), SyncEntityType::attachment, picture, 1,
            removedByService,
            removedByService ? std::nullopt : std::optional(SyncWire::base64URLEncode("sealed")),
            std::nullopt, {}),
        2, sequence, 0};
    const std::string wire = shadow.wireText();
    exec(
        "INSERT INTO sync_shadow(entityType,entityId,serverRevision,sequence,wireEntity) "
        "VALUES('attachment',?,2,?,?)",
        picture, sequence, Bytes(wire.begin(), wire.end()));
  }
};

TEST_F(SyncAttachmentPreparerTest, EncryptsOnceAndReusesAnUnchangedAttachment) {
  SyncAttachmentPreparer prepare = preparer();
  EXPECT_EQ(prepare.prepareAll(1'000), 1);
  ASSERT_EQ(madeBlobs().size(), 1u);
  EXPECT_TRUE(fs::exists(paths_.root / "SyncBlobs" / "CACHEDIR.TAG"));
  const std::int64_t noteGeneration = generation("note", "n1");
  EXPECT_GE(noteGeneration, 1);

  const auto payload = cached("a1", generation("attachment", "a1"));
  ASSERT_TRUE(payload);
  const auto descriptor = syncPayloadFromJSON<SyncAttachmentPayload>(parseSyncJSON(payload->json));
  const fs::path blob = paths_.root / "SyncBlobs" / madeBlobs()[0];
  EXPECT_EQ(payload->blobHashes, std::vector<std::string>{sha256OfFile(blob).first});
  EXPECT_EQ(descriptor.blobHash, sha256OfFile(blob).first);
  EXPECT_EQ(descriptor.fileHash, sha256Hex("hello"));
  EXPECT_EQ(descriptor.fileBytes, 5);
  EXPECT_EQ(descriptor.uti, "public.png");
  EXPECT_EQ(descriptor.createdAt, 1'765'000'001'000);

  // Nothing changed: the blob is reused, no file, no row, the note is not marked again.
  EXPECT_TRUE(prepare.prepareAttachment("a1"));
  EXPECT_EQ(madeBlobs().size(), 1u);
  EXPECT_EQ(count("SELECT COUNT(*) FROM sync_blob_state"), 1);
  EXPECT_EQ(generation("note", "n1"), noteGeneration);

  // A field the payload carries changed without a new generation: a new blob.
  exec("UPDATE sync_control SET applying=1");
  exec("UPDATE attachment SET ocrText='hi' WHERE id='a1'");
  exec("UPDATE sync_control SET applying=0");
  EXPECT_TRUE(prepare.prepareAttachment("a1"));
  EXPECT_EQ(madeBlobs().size(), 2u);

  // A cached blob that is gone is encrypted again in the same call.
  for (const std::string& name : madeBlobs()) fs::remove(paths_.root / "SyncBlobs" / name);
  EXPECT_TRUE(prepare.prepareAttachment("a1"));
  EXPECT_EQ(madeBlobs().size(), 1u);
  EXPECT_NO_THROW(cached("a1", generation("attachment", "a1")));

  // A newer generation is not prepared yet; a deleted attachment has nothing to send.
  exec("UPDATE attachment SET width=3 WHERE id='a1'");
  EXPECT_EQ(kindOf<SyncQueueError>([&] { cached("a1", generation("attachment", "a1")); }),
            QE::snapshotUnavailable);
  exec("DELETE FROM attachment WHERE id='a1'");
  EXPECT_EQ(cached("a1", 1), std::nullopt);
  EXPECT_FALSE(prepare.prepareAttachment("a1"));
}

TEST_F(SyncAttachmentPreparerTest, AChangeDuringEncryptionLeavesNothingBehind) {
  SyncAttachmentPreparer prepare = preparer();
  const auto appendToFile = [&] {
    std::ofstream(attachmentFile("n1", "photo.png"), std::ios::app) << "more";
  };
  EXPECT_EQ(kindOf<SyncQueueError>([&] { prepare.prepareAttachment("a1", appendToFile); }),
            QE::snapshotUnavailable);
  EXPECT_TRUE(madeBlobs().empty());
  EXPECT_EQ(count("SELECT COUNT(*) FROM sync_blob_state"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM sync_attachment_cache"), 0);

  // The row changing under it is caught the same way.
  const auto renameRow = [&] { exec("UPDATE attachment SET ocrText='x' WHERE id='a1'"); };
  EXPECT_EQ(kindOf<SyncQueueError>([&] { prepare.prepareAttachment("a1", renameRow); }),
            QE::snapshotUnavailable);
  EXPECT_TRUE(madeBlobs().empty());

  // A lock of the note in progress holds the attachment back; prepareAll skips it.
  exec("INSERT INTO privacy_transition(noteId,targetLocked,filenames) VALUES('n1',1,'[]')");
  EXPECT_EQ(kindOf<SyncQueueError>([&] { prepare.prepareAttachment("a1"); }),
            QE::snapshotUnavailable);
  EXPECT_EQ(prepare.prepareAll(10), 0);
  exec("DELETE FROM privacy_transition");
  EXPECT_EQ(prepare.prepareAll(10), 1);

  // Sync turned off stops preparing.
  exec("UPDATE sync_control SET enabled=0");
  EXPECT_EQ(kindOf<SyncQueueError>([&] { prepare.prepareAll(10); }), QE::notEnabled);
}

TEST_F(SyncAttachmentPreparerTest, AnAttachmentThatCanNeverBeSentIsSkippedAndCounted) {
  // Too large by one byte (a sparse file: nothing is read before it is refused), and a
  // locked note's attachment under a readable name.
  addAttachment("a0", "n1", "huge.bin", "");
  fs::resize_file(attachmentFile("n1", "huge.bin"), SyncAttachmentPreparer::maxFileBytes + 1);
  insert("n2", "locked");
  exec("UPDATE note SET isLocked=1, text='' WHERE id='n2'");
  addAttachment("a00", "n2", "readable.png", "png");
  addAttachment("a2", "n1", "b.png", "bytes");

  SyncAttachmentPreparer prepare = preparer();
  EXPECT_EQ(prepare.prepareAll(1'000), 2);
  EXPECT_EQ(count("SELECT COUNT(*) FROM sync_attachment_cache"), 2);
  EXPECT_EQ(generation("attachment", "a0"), 1);
  EXPECT_EQ(queue_.uploadCounts(paths_).unavailableAttachments, 2);
  EXPECT_EQ(prepare.prepareAll(1'000), 2);
}

TEST_F(SyncAttachmentPreparerTest, ALockedNotesAttachmentWithholdsItsDetails) {
  insert("n2", "locked");
  exec("UPDATE note SET isLocked=1, text='' WHERE id='n2'");
  addAttachment("a9", "n2", "a9.mch", "sealed");
  exec("UPDATE attachment SET ocrText='seen', width=4 WHERE id='a9'");
  ASSERT_TRUE(preparer().prepareAttachment("a9"));
  const auto payload = syncPayloadFromJSON<SyncAttachmentPayload>(
      parseSyncJSON(cached("a9", generation("attachment", "a9"))->json));
  EXPECT_TRUE(payload.isLocked);
  EXPECT_FALSE(payload.uti || payload.width || payload.height || payload.ocrText);
}

TEST_F(SyncAttachmentPreparerTest, BatchesWalkTheDirtyAttachmentsInIdOrderAndWrap) {
  addAttachment("a2", "n1", "b.png", "b");
  addAttachment("a3", "n1", "c.png", "c");
  SyncAttachmentPreparer prepare = preparer();
  EXPECT_EQ(prepare.prepareAll(2), 2);
  EXPECT_EQ(count("SELECT COUNT(*) FROM sync_attachment_cache WHERE attachmentId IN ('a1','a2')"),
            2);
  EXPECT_EQ(prepare.prepareAll(0), 1);  // below 1 counts as 1
  EXPECT_EQ(count("SELECT COUNT(*) FROM sync_attachment_cache"), 3);
  EXPECT_EQ(prepare.prepareAll(5'000), 3);  // wrapped to the start, each reused
  EXPECT_EQ(madeBlobs().size(), 3u);

  // A queued or deleted attachment is not picked.
  exec(
      "INSERT INTO sync_outbox(mutationId,entityType,localId,generation,wireMutation) "
      "VALUES('m1','attachment','a1',1,x'7b7d')");
  exec("DELETE FROM attachment WHERE id='a2'");
  EXPECT_EQ(prepare.prepareAll(1'000), 1);
}

// An attachment that cannot be sent as it stands is set aside for its generation, with the
// state saying so: neither the preparer nor the queue's pick meets it again until its file may
// have come back or its row changes.
TEST_F(SyncAttachmentPreparerTest, AnUnsendableAttachmentIsSetAsideOnce) {
  insert("n2", "second");
  addAttachment("a2", "n2", "gone.png", "x");  // its file removed, its folder kept
  insert("n3", "third");
  addAttachment("a3", "n3", "gone.png", "y");  // its note's whole folder removed
  addAttachment("a4", "n1", "huge.bin", "");   // refused for good
  fs::remove(attachmentFile("n2", "gone.png"));
  fs::remove_all(attachmentFile("n3", "gone.png").parent_path());
  fs::resize_file(attachmentFile("n1", "huge.bin"), SyncAttachmentPreparer::maxFileBytes + 1);
  const auto setAside = [&] {
    return test::textColumn(db_,
                      "SELECT localId||'/'||setAsideGeneration FROM sync_dirty WHERE "
                      "setAsideGeneration=generation ORDER BY localId");
  };
  const auto waiting = [&] {
    return test::textColumn(db_, "SELECT localId FROM (" + SyncQueue::nextDirtySQL() +
                               ") WHERE entityType='attachment'");
  };

  SyncAttachmentPreparer prepare = preparer();
  ScopedLogCapture log;
  EXPECT_EQ(prepare.prepareAll(1'000), 1);
  EXPECT_EQ(setAside(), (std::vector<std::string>{"a2/1", "a3/1", "a4/1"}));
  EXPECT_EQ(queue_.uploadCounts(paths_).unavailableAttachments, 3);
  EXPECT_EQ(prepare.prepareAll(1'000), 1);
  EXPECT_EQ(prepare.reconsiderSetAside(), 0);
  EXPECT_EQ(log.count(LogLevel::error, "a4 cannot be sent"), 1u);
  EXPECT_EQ(waiting(), std::vector<std::string>{"a1"});
  drain();
  EXPECT_EQ(outboxTypes(), (std::vector<std::string>{"attachment", "note", "note", "note"}));

  // A file put back, and a folder made again, are noticed without reading any file.
  writeFile(attachmentFile("n2", "gone.png"), "x");
  fs::create_directories(attachmentFile("n3", "gone.png").parent_path());
  // Counted from the files as they are now, before any pass gives them back.
  EXPECT_EQ(queue_.uploadCounts(paths_).unavailableAttachments, 2);
  EXPECT_EQ(prepare.reconsiderSetAside(), 2);
  EXPECT_EQ(setAside(), std::vector<std::string>{"a4/1"});
  EXPECT_EQ(prepare.prepareAll(1'000), 1);
  EXPECT_EQ(setAside(), (std::vector<std::string>{"a3/1", "a4/1"}));

  // A new generation is tried again.
  exec("UPDATE attachment SET width=3 WHERE id='a4'");
  EXPECT_EQ(waiting(), (std::vector<std::string>{"a2", "a4"}));
  prepare.prepareAll(1'000);
  EXPECT_EQ(setAside(), (std::vector<std::string>{"a3/1", "a4/2"}));
  EXPECT_EQ(log.count(LogLevel::error, "a4 cannot be sent"), 2u);
}

// One set aside whose note's text then let it go without a new generation (as a change applied
// from another computer does), its file gone, is removed by the next walk so that its deletion
// goes out; the walk does not try the others set aside again.
TEST_F(SyncAttachmentPreparerTest, ASetAsideAttachmentLetGoAfterwardsIsRemovedByTheNextWalk) {
  insert("n2", "second");
  addAttachment("a2", "n2", "gone.png", "x");
  addAttachment("a3", "n2", "other.png", "y");
  fs::remove(attachmentFile("n2", "gone.png"));
  fs::remove(attachmentFile("n2", "other.png"));
  SyncAttachmentPreparer prepare = preparer();
  EXPECT_EQ(prepare.prepareAll(1'000), 1);
  exec("UPDATE sync_control SET applying=1");
  exec("UPDATE attachment SET deletedAt=? WHERE id='a2'", at(3));
  exec("UPDATE sync_control SET applying=0");
  ASSERT_EQ(generation("attachment", "a2"), 1);
  ScopedLogCapture log;
  EXPECT_EQ(prepare.prepareAll(1'000), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM attachment WHERE id='a2'"), 0);
  EXPECT_EQ(count("SELECT tombstone FROM sync_dirty WHERE localId='a2'"), 1);
  EXPECT_EQ(test::textColumn(db_,
                             "SELECT localId FROM sync_dirty WHERE setAsideGeneration=generation "
                             "ORDER BY localId"),
            std::vector<std::string>{"a3"});
}

// What one walk sets aside is recorded together, also when a stop ends the walk part way.
TEST_F(SyncAttachmentPreparerTest, AStopKeepsWhatTheWalkSetAsideBeforeIt) {
  insert("n2", "second");
  addAttachment("a2", "n2", "gone.png", "x");
  addAttachment("a3", "n1", "huge.bin", "");
  addAttachment("a4", "n2", "later.png", "y");
  fs::remove(attachmentFile("n2", "gone.png"));
  fs::remove(attachmentFile("n2", "later.png"));
  fs::resize_file(attachmentFile("n1", "huge.bin"), SyncAttachmentPreparer::maxFileBytes + 1);
  std::stop_source stop;
  const Log::Sink previous = Log::setSink([&](LogLevel, std::string_view, std::string_view text) {
    if (text.find("a3 cannot be sent") != std::string_view::npos) stop.request_stop();
  });
  SyncAttachmentPreparer prepare = preparer();
  EXPECT_THROW(prepare.prepareAll(1'000, stop.get_token()), Cancelled);
  Log::setSink(previous);
  EXPECT_EQ(test::textColumn(db_,
                             "SELECT localId FROM sync_dirty WHERE setAsideGeneration=generation "
                             "ORDER BY localId"),
            (std::vector<std::string>{"a2", "a3"}));
  EXPECT_EQ(prepare.prepareAll(1'000), 0);
  EXPECT_EQ(test::textColumn(db_,
                             "SELECT localId FROM sync_dirty WHERE setAsideGeneration=generation "
                             "ORDER BY localId"),
            (std::vector<std::string>{"a2", "a3", "a4"}));
}

// A locked note's picture the service removed (the note was kept here over its deletion
// elsewhere, sealed with it) goes out again once the note is changed here, and only then: an
// unchanged note sends nothing over the deletion, and a picture the service still has needs
// nothing sent.
TEST_F(SyncAttachmentPreparerTest, ALockedNotesPictureTheServiceRemovedGoesOutOnceTheNoteChanges) {
  struct Case {
    const char* note;
    bool changedHere, removedByService, goesOut;
  };
  const Case cases[] = {
      {"changed", true, true, true},
      {"unchanged", false, true, false},
      {"kept", true, false, false},
  };
  std::int64_t sequence = 10;
  for (const Case& c : cases) {
    const std::string note(c.note), picture = std::string("p-") + c.note;
    insert(note, "Secret");
    addAttachment(picture, note, picture + ".mch", "sealed bytes");
    exec("UPDATE note SET isLocked=1 WHERE id=?", note);
    shadowPicture(picture, c.removedByService, ++sequence);
  }
  exec("DELETE FROM sync_dirty");
  for (const Case& c : cases)
    if (c.changedHere)
      exec("INSERT INTO sync_dirty(entityType,localId,generation) VALUES('note',?,1)",
           std::string(c.note));

  SyncAttachmentPreparer prepare = preparer();
  EXPECT_EQ(prepare.prepareAll(1'000), 1);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.note);
    EXPECT_EQ(scalar<std::int64_t>(
                  "SELECT COUNT(*) FROM sync_dirty WHERE entityType='attachment' AND localId=?",
                  std::string("p-") + c.note),
              c.goesOut ? 1 : 0);
  }
}

// A locked note's picture let go here before the lock sealed it with the note: the sealed
// content lists it, so it goes out whole and its row stays, also where the service's newest
// version of it is its removal, or a computer opening that note would miss its file.
TEST_F(SyncAttachmentPreparerTest, ALockedNotesPictureLetGoHereGoesOutOverTheServicesRemoval) {
  insert("n-sealed", "Secret");
  exec("UPDATE note SET isLocked=1 WHERE id='n-sealed'");
  std::int64_t sequence = 10;
  for (const bool removedByService : {true, false}) {
    const std::string picture = removedByService ? "p-removed" : "p-held";
    addAttachment(picture, "n-sealed", picture + ".mch", "sealed bytes");
    exec("UPDATE attachment SET deletedAt=? WHERE id=?", at(3), picture);
    shadowPicture(picture, removedByService, ++sequence);
  }
  exec("DELETE FROM sync_dirty");
  for (const char* picture : {"p-removed", "p-held"})
    exec("INSERT INTO sync_dirty(entityType,localId,generation) VALUES('attachment',?,1)",
         std::string(picture));

  EXPECT_EQ(preparer().prepareAll(1'000), 2);
  for (const char* picture : {"p-removed", "p-held"}) {
    SCOPED_TRACE(picture);
    const std::string id(picture);
    EXPECT_EQ(
        scalar<std::int64_t>("SELECT COUNT(*) FROM sync_attachment_cache WHERE attachmentId=? AND "
                             "generation=1",
                             id),
        1);
    EXPECT_EQ(scalar<std::int64_t>("SELECT COUNT(*) FROM attachment WHERE id=? AND deletedAt IS "
                                   "NOT NULL",
                                   id),
              1);
  }
}

}  // namespace
}  // namespace kivo
