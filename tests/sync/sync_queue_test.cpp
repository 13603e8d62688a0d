/*
 * Drives SyncQueue against a real library and checks both what it returns and the rows it leaves.
 * SQL edits to synced tables leave marks in sync_dirty, the enqueue calls turn waiting marks into
 * sealed mutations in sync_outbox, and recording an acceptance turns an outbox row into a server
 * revision, a shadow and a receipt. A mark outlives its enqueueing and goes only when its own
 * generation is accepted, so clearing the outbox makes the same rows go out again, which many
 * tests use. The tests enable sync first, since nothing is marked or built before that. The later
 * tests cover batches that fail part way, changes made between a fill's read and its write, and
 * the query plans behind the send order.
 */
#include "sync/sync_queue.h"

#include <gtest/gtest.h>

#include "crypto/digest.h"
#include "crypto/note_cipher.h"
#include "db/database_error.h"
#include "sync/sync_attachment_preparer.h"
#include "sync/sync_outbox_fixture.h"
#include "sync/sync_queue_error.h"
#include "syncwire/sync_deletion_proof.h"

namespace kivo {
namespace {

using test::kindOf;
using PE = SyncProtocolError::Kind;
using QE = SyncQueueError::Kind;

// The library, the queue, the key and the row helpers come from the fixture; added here are a tag
// of an exact payload size and the opening of a sealed mutation.
class SyncQueueTest : public test::SyncOutboxTest {
 protected:
  // A tag whose sealed payload, the revision it was made on included, has `bytes` bytes.
  void addTagWithPayloadOf(const std::string& id, std::size_t bytes) {
    // Measured with an empty path, so that the path alone makes up the rest: each 'p' is one byte
    // in JSON, with nothing to escape.
    const std::size_t bare =
        SyncSealedRevision::bind(
            makeSyncJSONEncoder().encode(toJSON(SyncTagPreferencePayload{1, "", {}, false, {}})), 0)
            .size();
    // `bytes` must be at least `bare`: the subtraction is unsigned and would wrap round to a huge
    // length.
    const std::string path(bytes - bare, 'p');
    // The id serves as the path key too, so tags with different ids never share an identity; the
    // long path goes only into displayPath, which is what the payload carries.
    exec("INSERT INTO tag(id,pathKey,displayPath) VALUES(?,?,?)", id, id, path);
  }

  // Works only for a mutation sealed inline, as it dereferences the ciphertext without a check.
  // The associated data is rebuilt from the account, the type and the entity id, so opening also
  // shows that the box was sealed for this very entity.
  std::string open(const SyncMutation& m) {
    return NoteCipher::open(SyncWire::base64URLDecode(*m.ciphertext), key_,
                            SyncWire::associatedData(kAccount, m.entityType, m.entityId));
  }
};

TEST_F(SyncQueueTest, BuildsTheKeyBundleThenAttachmentsThenTheRestOnce) {
  // Refused before sync is enabled, and the next check shows that the attempt left no identity
  // behind.
  EXPECT_EQ(kindOf<SyncQueueError>([&] { queue_.enqueueNext(key_); }), QE::notEnabled);
  EXPECT_EQ(count("SELECT COUNT(*) FROM sync_entity_state"), 0);

  // Inserted in reverse, so that a first note of n1 below can come only from the send order, not
  // from the order of insertion.
  insert("n2", "second");
  insert("n1", "first");
  exec("INSERT INTO crypto_envelope VALUES(1, x'7b7d')");
  enable();
  addAttachment("a1", "n1", "photo.png", "png");
  // The key envelope, the two notes and the attachment. The first three were there before sync was
  // enabled; the attachment came after.
  EXPECT_EQ(count("SELECT COUNT(*) FROM sync_dirty"), 4);

  // Unprepared, the attachment waits; everything else goes.
  std::vector<SyncMutation> built = drain();
  EXPECT_EQ(outboxTypes(), (std::vector<std::string>{"keyBundle", "note", "note"}));
  EXPECT_EQ(built[1].entityId, "n1");
  // The attachment was passed over, not dropped: its mark is still there at its first generation,
  // ready for when it has been prepared.
  EXPECT_EQ(generation("attachment", "a1"), 1);

  // Nothing was accepted, so the marks are all still there; without their outbox rows the key
  // bundle and the notes wait again and are built a second time, now along with the attachment.
  exec("DELETE FROM sync_outbox");
  ASSERT_TRUE(preparer().prepareAttachment("a1"));
  drain();
  EXPECT_EQ(outboxTypes(), (std::vector<std::string>{"keyBundle", "attachment", "note", "note"}));
  // The four marks remain, but each has its outbox row, and a queued row is not built twice.
  EXPECT_EQ(queue_.enqueueNext(key_), std::nullopt);
  EXPECT_EQ(count("SELECT COUNT(*) FROM sync_outbox"), 4);

  // The note carries its attachment's descriptor and names its blob.
  const SyncMutation note = SyncMutation::fromJSON(parseSyncJSON(*test::scalar<std::string>(
      db_, "SELECT CAST(wireMutation AS TEXT) FROM sync_outbox WHERE localId='n1'")));
  const auto payload = syncPayloadFromJSON<SyncNotePayload>(parseSyncJSON(open(note)));
  ASSERT_TRUE(payload.attachmentSnapshots);
  EXPECT_EQ(payload.attachmentSnapshots->at("a1").filename, "photo.png");
  // The blob is named outside the seal as well, and the hash there must be the one in the sealed
  // descriptor.
  EXPECT_EQ(note.blobRefs,
            std::vector<std::string>{payload.attachmentSnapshots->at("a1").blobHash});
}

TEST_F(SyncQueueTest, AGoneEntityBecomesATombstone) {
  enable();
  // A mark with no note row behind it, which is what a deletion leaves.
  exec("INSERT INTO sync_dirty(entityType,localId) VALUES('note','gone')");
  const auto mutation = queue_.enqueueNext(key_);
  ASSERT_TRUE(mutation);
  EXPECT_TRUE(mutation->tombstone);
  EXPECT_FALSE(mutation->payloadRef);
  EXPECT_TRUE(mutation->blobRefs.empty());
  // Its proof opens for this entity and names the revision it deletes.
  ASSERT_TRUE(mutation->ciphertext);
  EXPECT_EQ(open(*mutation), SyncDeletionProof::plaintext(mutation->parentRevision));

  // An entity type the protocol does not know is refused, not skipped. The tombstone above is
  // queued already, so this mark is the next one met.
  exec("INSERT INTO sync_dirty(entityType,localId) VALUES('folder','x')");
  EXPECT_EQ(kindOf<SyncProtocolError>([&] { queue_.enqueueNext(key_); }), PE::unsupportedVersion);
}

// A note deleted for good whose last version taken here was locked says so in its proof, inside
// the seal, whether that version went inline or out of line; an open one's proof reads as it
// always did.
TEST_F(SyncQueueTest, ADeletionOfALockedVersionSaysItWasLocked) {
  // Each round sends a note, accepts it, deletes it and accepts the deletion, so the next round
  // starts with nothing waiting and enqueueNext can only pick the new note.
  enable();
  const struct {
    const char* id;
    bool locked;
    std::size_t sealedBytes;
  } cases[] = {{"open", false, 16}, {"locked", true, 16}, {"locked-large", true, 300'000}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    insert(c.id, c.locked ? "" : "open text");
    if (c.locked)
      exec("UPDATE note SET isLocked=1, encryptedPayload=? WHERE id=?",
           Bytes(c.sealedBytes, std::uint8_t{7}), c.id);
    const std::optional<SyncMutation> sent = queue_.enqueueNext(key_);
    ASSERT_TRUE(sent);
    // Only the 300,000-byte payload exceeds the 262,144 bytes allowed inline, so only that version
    // travels as a blob. The 16 of the open case merely makes this comparison false.
    EXPECT_EQ(sent->payloadRef.has_value(), c.sealedBytes > 16);
    queue_.recordAccepted(accepted(*sent));
    exec("DELETE FROM note WHERE id=?", c.id);
    const std::optional<SyncMutation> deletion = queue_.enqueueNext(key_);
    ASSERT_TRUE(deletion && deletion->tombstone);
    // The note was built on revision 0 and accepted as 1, and 1 is the revision that its deletion
    // names.
    EXPECT_EQ(deletion->parentRevision, 1);
    EXPECT_EQ(open(*deletion), SyncDeletionProof::plaintext(1, c.locked));
    queue_.recordAccepted(accepted(*deletion));
  }
}

// A note kept here sealed in its trash over the deletion of its locked version, then deleted
// for good here, passes that lock on in its own proof: the version it deletes is the deletion.
TEST_F(SyncQueueTest, ADeletionOverALockedDeletionSaysItWasLocked) {
  enable();
  // Revisions in each round: the note is accepted as 1, its deletion as 2, and the second deletion
  // therefore names 2 as its parent.
  for (const bool locked : {false, true}) {
    SCOPED_TRACE(locked);
    const std::string id = locked ? "kept-locked" : "kept-open";
    insert(id, locked ? "" : "open text");
    if (locked)
      exec("UPDATE note SET isLocked=1, encryptedPayload=? WHERE id=?", Bytes(16, std::uint8_t{7}),
           id);
    const std::optional<SyncMutation> sent = queue_.enqueueNext(key_);
    ASSERT_TRUE(sent);
    queue_.recordAccepted(accepted(*sent));
    exec("DELETE FROM note WHERE id=?", id);
    const std::optional<SyncMutation> deletion = queue_.enqueueNext(key_);
    ASSERT_TRUE(deletion && deletion->tombstone);
    queue_.recordAccepted(accepted(*deletion));
    // The copy kept here as the deletion came: nothing of it goes out until it is deleted.
    insert(id, locked ? "" : "open text");
    // Drops the mark that putting the note back left, so that the row stands there as if it had
    // come from the service; the deletion on the next line then marks it anew.
    exec("DELETE FROM sync_dirty WHERE localId=?", id);
    exec("DELETE FROM note WHERE id=?", id);
    const std::optional<SyncMutation> again = queue_.enqueueNext(key_);
    ASSERT_TRUE(again && again->tombstone);
    EXPECT_EQ(again->parentRevision, 2);
    // The note row is gone by now and revision 2 is itself a deletion with no note in it, so the
    // lock has to come from what was kept of that deletion.
    EXPECT_EQ(open(*again), SyncDeletionProof::plaintext(2, locked));
    queue_.recordAccepted(accepted(*again));
  }
}

TEST_F(SyncQueueTest, LargeSealedPayloadsTravelOutOfLine) {
  enable();
  // The sealed box is the payload and NoteCipher's overhead.
  const std::size_t inlineLimit = SyncWire::maxInlineCiphertextBytes - NoteCipher::overhead;
  // Exactly at the limit: payload and overhead together make 262,144 bytes, which still go inline.
  // The next tag is one byte longer and must not.
  addTagWithPayloadOf("t1", inlineLimit);
  addTagWithPayloadOf("t2", inlineLimit + 1);
  const std::vector<SyncMutation> built = drain();
  ASSERT_EQ(built.size(), 2u);
  EXPECT_TRUE(built[0].ciphertext);
  EXPECT_EQ(SyncWire::base64URLDecode(*built[0].ciphertext).size(), 262'144u);
  EXPECT_TRUE(built[0].blobRefs.empty());
  ASSERT_TRUE(built[1].payloadRef);
  EXPECT_FALSE(built[1].ciphertext);
  // The payload's own blob is listed among the references, although a tag has no attachments.
  EXPECT_EQ(built[1].blobRefs, std::vector<std::string>{*built[1].payloadRef});
  // The sealed box itself is kept in the row's data column, with no file on disk, one byte over
  // the inline limit.
  EXPECT_EQ(test::scalar<std::int64_t>(
                db_, "SELECT length(data) FROM sync_blob_state WHERE hash=? AND localPath IS NULL",
                *built[1].payloadRef),
            262'145);
}

TEST_F(SyncQueueTest, APayloadAbove4MiBStaysDirty) {
  enable();
  // 4 MiB is 4 x 1,048,576 = 4,194,304 bytes, counted before sealing and with the revision bound
  // in. The limit is inclusive: this one passes and one byte more fails.
  addTagWithPayloadOf("t1", 4'194'304);
  EXPECT_TRUE(queue_.enqueueNext(key_));
  // Deleting the tag marks it again, so the marks are cleared after it, not before; t2 is then the
  // only row waiting.
  exec("DELETE FROM tag");
  exec("DELETE FROM sync_dirty");
  addTagWithPayloadOf("t2", 4'194'305);
  EXPECT_EQ(kindOf<SyncProtocolError>([&] { queue_.enqueueNext(key_); }), PE::responseTooLarge);
  // The failure leaves the mark at its generation and takes back any identity begun for t2, so a
  // later, shorter path can be sent as if nothing had been tried.
  EXPECT_EQ(generation("tagPreference", "t2"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM sync_entity_state WHERE localId='t2'"), 0);
}

TEST_F(SyncQueueTest, ANoteNamesAtMost999Blobs) {
  enable();
  insert("n1", "many");
  for (const int attachments : {999, 1'000}) {
    // Set while the attachments are replaced and cleared before the note is edited, because that
    // edit must mark the note for enqueueNext to find it.
    exec("UPDATE sync_control SET applying=1");
    exec("DELETE FROM sync_attachment_cache");
    exec("DELETE FROM sync_blob_state");
    exec("DELETE FROM attachment");
    db_.write([&](Connection& c) {
      for (int i = 0; i < attachments; ++i) {
        const std::string id = "a" + std::to_string(i);
        // Hashing the id gives each attachment a blob of its own, so the number of references
        // equals the number of attachments.
        const std::string hash = sha256Hex(id);
        c.execute(
            "INSERT INTO attachment(id,noteId,filename,filenameKey,createdAt,updatedAt) "
            "VALUES(?,'n1',?,?,?,?)",
            id, id + ".png", id + ".png", at(0), at(0));
        // The descriptor is written by hand straight into the cache, sealed under the context the
        // preparer uses, so that no thousand files have to be encrypted first.
        SyncAttachmentPayload p;
        p.id = id;
        p.noteId = "n1";
        p.filename = id + ".png";
        p.blobHash = p.fileHash = hash;
        p.cipherBytes = 10;
        p.fileBytes = 5;
        const std::string sealed =
            NoteCipher::seal(makeSyncJSONEncoder().encode(toJSON(p)), key_,
                             SyncAttachmentPreparer::descriptorContext(SyncWire::associatedData(
                                 kAccount, SyncEntityType::attachment, id)));
        c.execute("INSERT INTO sync_blob_state(hash,data,byteSize) VALUES(?,x'00',1)", hash);
        c.execute("INSERT INTO sync_attachment_cache VALUES(?,1,'f',?,?)", id,
                  Bytes(sealed.begin(), sealed.end()), hash);
      }
    });
    exec("UPDATE sync_control SET applying=0");
    // Leaves the note, marked by the edit that follows, as the only row waiting; a marked
    // attachment would come before it in the send order.
    exec("DELETE FROM sync_dirty");
    exec("UPDATE note SET text=? WHERE id='n1'", std::to_string(attachments));
    if (attachments == 999) {
      const auto mutation = queue_.enqueueNext(key_);
      ASSERT_TRUE(mutation);
      // The limit counts the attachments' blobs. A payload that went out of line adds its own on
      // top, so a note at the limit may name 1,000 in all.
      EXPECT_EQ(mutation->blobRefs.size(), 999u + (mutation->payloadRef ? 1 : 0));
      // A note that is still queued is not built again, and the round with 1,000 attachments would
      // then find nothing to refuse.
      exec("DELETE FROM sync_outbox");
    } else {
      EXPECT_EQ(kindOf<SyncProtocolError>([&] { queue_.enqueueNext(key_); }), PE::responseTooLarge);
    }
  }
}

// Two libraries with the same key stand for two devices. Identities are derived from the key, the
// type and the semantic name, so both reach the same one without ever having talked to each other.
TEST_F(SyncQueueTest, PreferencesMeetUnderOneIdentityOnEveryDevice) {
  test::TempDir otherFolder;
  AppDatabase other(otherFolder.path() / "other.sqlite");
  for (AppDatabase* db : {&db_, &other}) {
    SyncQueue(*db).enable(kAccount);
    test::exec(*db, "INSERT INTO setting VALUES('noteSort','\"titleAscending\"')");
  }
  const auto here = queue_.enqueueNext(key_);
  const auto there = SyncQueue(other).enqueueNext(key_);
  ASSERT_TRUE(here && there);
  EXPECT_EQ(here->entityId, there->entityId);
  EXPECT_EQ(here->entityId,
            SyncQueue::semanticIdentifier(key_, SyncEntityType::setting, "noteSort"));
  EXPECT_EQ(here->entityId.size(), 66u);
  // The same name under another key gives another identity.
  EXPECT_NE(SyncQueue::semanticIdentifier(SymmetricKey(std::string(32, '\x01')),
                                          SyncEntityType::setting, "noteSort"),
            here->entityId);

  // A tag's identity follows its path, not its row id.
  exec("INSERT INTO tag(id,pathKey,displayPath) VALUES('t-9','work','Work')");
  const auto tag = queue_.enqueueNext(key_);
  ASSERT_TRUE(tag);
  EXPECT_EQ(tag->entityId,
            SyncQueue::semanticIdentifier(key_, SyncEntityType::tagPreference, "work"));
  EXPECT_EQ(syncPayloadFromJSON<SyncTagPreferencePayload>(parseSyncJSON(open(*tag))).path, "Work");

  // The tag deleted and made again under the same path is that same preference.
  queue_.recordAccepted(accepted(*tag, 5));
  exec("DELETE FROM tag WHERE id='t-9'");
  // A new row id under the old path key. The mark left by t-9 and the mark of t-10 lead to one
  // identity, so one live mutation goes out on top of revision 1, and no tombstone that would
  // delete the preference.
  exec("INSERT INTO tag(id,pathKey,displayPath) VALUES('t-10','work','Work')");
  const auto again = queue_.enqueueNext(key_);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->entityId, tag->entityId);
  EXPECT_EQ(again->parentRevision, 1);
  EXPECT_FALSE(again->tombstone);
  // Nothing is left over for t-9: its deletion is covered by the mutation just built.
  EXPECT_EQ(queue_.enqueueNext(key_), std::nullopt);
}

TEST_F(SyncQueueTest, AnAcceptanceRetiresOnlyTheGenerationSent) {
  enable();
  insert("n1", "first");
  const auto mutation = queue_.enqueueNext(key_);
  ASSERT_TRUE(mutation);
  const std::int64_t sent = generation("note", "n1");
  // Edited while the first version is on its way: the mark moves from generation `sent` to `sent`
  // + 1, and the outbox row still holds the old one.
  exec("UPDATE note SET text='edited meanwhile' WHERE id='n1'");

  const SyncEntity entity = accepted(*mutation, 7);
  queue_.recordAccepted(entity);
  queue_.recordAccepted(entity);  // recorded already: nothing changes
  EXPECT_EQ(count("SELECT COUNT(*) FROM sync_outbox"), 0);
  EXPECT_EQ(count("SELECT serverRevision FROM sync_entity_state WHERE localId='n1'"), 1);
  // The sequence, 7 here, is the service's own count and independent of the entity's revision,
  // which is 1.
  EXPECT_EQ(count("SELECT sequence FROM sync_shadow WHERE entityId='n1'"), 7);
  EXPECT_EQ(count("SELECT COUNT(*) FROM sync_receipt"), 1);
  // The acceptance was for generation `sent`, so the newer mark survives. Were it removed, the
  // edit would never be sent.
  EXPECT_EQ(generation("note", "n1"), sent + 1);

  // The edit goes next, based on the accepted revision.
  const auto next = queue_.enqueueNext(key_);
  ASSERT_TRUE(next);
  EXPECT_EQ(next->parentRevision, 1);

  // Built on revision 1, this mutation can be accepted only as revision 2. Each refusal from here
  // on is checked against the same queued row, which must still be there at the end.
  SyncEntity wrongRevision = accepted(*next);
  wrongRevision.revision = 3;
  EXPECT_EQ(kindOf<SyncQueueError>([&] { queue_.recordAccepted(wrongRevision); }),
            QE::invalidReceipt);
  SyncEntity otherContent = accepted(*next);
  otherContent.mutation.ciphertext = SyncWire::base64URLEncode("other");
  EXPECT_EQ(kindOf<SyncQueueError>([&] { queue_.recordAccepted(otherContent); }),
            QE::invalidReceipt);
  // This mutation has its receipt already. The same acceptance again changes nothing, but one that
  // gives it another sequence, 8 instead of 7, contradicts the record.
  SyncEntity resent = entity;
  resent.sequence = 8;
  EXPECT_EQ(kindOf<SyncQueueError>([&] { queue_.recordAccepted(resent); }), QE::invalidReceipt);
  SyncEntity unknown = accepted(*next);
  unknown.mutation.mutationId = "never-sent";
  EXPECT_EQ(kindOf<SyncQueueError>([&] { queue_.recordAccepted(unknown); }), QE::mutationNotFound);
  EXPECT_EQ(count("SELECT COUNT(*) FROM sync_outbox"), 1);
}

TEST_F(SyncQueueTest, BindingAndEnablingMarkWhatTheServiceNeverAccepted) {
  insert("n1", "a");
  insert("n2", "b");
  exec("INSERT INTO tag(id,pathKey,displayPath) VALUES('t','t','t')");
  exec("INSERT INTO setting VALUES('noteSort','\"titleAscending\"'),('windowFrame','1')");
  exec("INSERT INTO external_ref(source,externalId) VALUES('bear','B-1')");
  exec("INSERT INTO crypto_envelope VALUES(1, x'7b7d')");
  // The service holds n2 at revision 4, so enabling must not mark it, whereas n1, which has no
  // revision, is marked.
  exec("INSERT INTO sync_entity_state VALUES('note','n2','n2',4)");
  EXPECT_EQ(count("SELECT COUNT(*) FROM sync_dirty"), 0);
  EXPECT_FALSE(queue_.isEnabled());

  EXPECT_EQ(kindOf<SyncProtocolError>([&] { queue_.bindAccount("a b"); }), PE::invalidIdentifier);
  // The first binding fixes the account; a later one may only repeat it.
  queue_.bindAccount(kAccount);
  EXPECT_EQ(kindOf<SyncQueueError>([&] { queue_.bindAccount("acct-2"); }), QE::accountMismatch);
  enable();
  EXPECT_TRUE(queue_.isEnabled());
  // Neither n2, accepted earlier, nor windowFrame, a setting that stays on the device, is listed.
  // An external reference has two key columns, so its local id is the JSON array of both.
  EXPECT_EQ(test::textColumn(db_, "SELECT entityType||':'||localId FROM sync_dirty ORDER BY 1"),
            (std::vector<std::string>{"externalRef:[\"bear\",\"B-1\"]", "keyBundle:lock-vault",
                                      "note:n1", "setting:noteSort", "tagPreference:t"}));
  // Enabling again must leave existing marks alone: a generation set back from 5 could be mistaken
  // for one sent earlier.
  exec("UPDATE sync_dirty SET generation=5");
  enable();
  EXPECT_EQ(count("SELECT MIN(generation) FROM sync_dirty"), 5);
  // Marks alone, and even the revision recorded for n2, do not count as history; mutations put in
  // the outbox do.
  EXPECT_FALSE(queue_.hasHistory());
  drain();
  EXPECT_TRUE(queue_.hasHistory());

  test::TempDir otherFolder;
  AppDatabase cloud(otherFolder.path() / "cloud.sqlite");
  // A library that syncs through another backend refuses an account of this service, although none
  // is bound to it yet.
  test::exec(cloud, "UPDATE sync_control SET backend='cloudkit'");
  EXPECT_EQ(kindOf<SyncQueueError>([&] { SyncQueue(cloud).bindAccount(kAccount); }),
            QE::accountMismatch);
}

TEST_F(SyncQueueTest, LocalValuesOfEveryType) {
  enable();
  exec("INSERT INTO setting VALUES('lightTheme','1')");
  exec("INSERT INTO external_ref(source,externalId,noteId) VALUES('bear','B-1',NULL)");
  insert("n1", "a");
  const auto load = [&](SyncEntityType type, std::string id) {
    return db_.read([&](Connection& c) { return SyncRemoteValue::loadLocal({type, id}, c); });
  };
  EXPECT_EQ(kindOf<SyncProtocolError>([&] { load(SyncEntityType::setting, "lightTheme"); }),
            PE::invalidPayload);
  EXPECT_EQ(
      kindOf<SyncProtocolError>([&] { load(SyncEntityType::externalRef, "[\"a\",\"b\",\"c\"]"); }),
      PE::invalidPayload);
  // Two parts are a well-formed id, so a missing row is simply absent; the three parts above are
  // an error whatever the table holds.
  EXPECT_EQ(load(SyncEntityType::externalRef, "[\"a\",\"b\"]"), std::nullopt);
  // The null noteId is left out of the JSON rather than written as null.
  EXPECT_EQ(load(SyncEntityType::externalRef, "[\"bear\",\"B-1\"]")->json,
            "{\"externalId\":\"B-1\",\"source\":\"bear\",\"version\":1}");
  EXPECT_EQ(kindOf<SyncProtocolError>([&] { load(SyncEntityType::keyBundle, "vault"); }),
            PE::invalidPayload);
  EXPECT_EQ(load(SyncEntityType::keyBundle, "lock-vault"), std::nullopt);
  EXPECT_EQ(kindOf<SyncQueueError>([&] { load(SyncEntityType::attachment, "a1"); }),
            QE::snapshotUnavailable);

  // While a note is being locked or unlocked its row may be read half changed, so it has no value
  // to send until the transition's row is gone.
  exec("INSERT INTO privacy_transition(noteId,targetLocked,filenames) VALUES('n1',1,'[]')");
  EXPECT_EQ(kindOf<SyncQueueError>([&] { load(SyncEntityType::note, "n1"); }),
            QE::snapshotUnavailable);
  exec("DELETE FROM privacy_transition");
  EXPECT_EQ(
      syncPayloadFromJSON<SyncNotePayload>(parseSyncJSON(load(SyncEntityType::note, "n1")->json))
          .attachmentNames,
      (std::map<std::string, std::string>{}));
}

TEST_F(SyncQueueTest, AStaleOrForeignDescriptorIsLeftOutOfTheNote) {
  enable();
  insert("n1", "a");
  insert("n2", "b");
  addAttachment("a1", "n1", "photo.png", "png");
  ASSERT_TRUE(preparer().prepareAttachment("a1"));
  const auto snapshots = [&] {
    return db_.read([&](Connection& c) {
      const auto loaded =
          SyncRemoteValue::loadEncoded({SyncEntityType::note, "n1"}, kAccount, key_, c);
      return syncPayloadFromJSON<SyncNotePayload>(parseSyncJSON(loaded->json))
          .attachmentSnapshots->size();
    });
  };
  EXPECT_EQ(snapshots(), 1u);
  // The mark is now one generation past the one the descriptor was prepared for, so the descriptor
  // is stale and left out.
  exec("UPDATE sync_dirty SET generation=generation+1 WHERE localId='a1'");
  EXPECT_EQ(snapshots(), 0u);
  // With no mark there is no newer generation to wait for, and the prepared descriptor counts
  // again.
  exec("DELETE FROM sync_dirty WHERE localId='a1'");
  EXPECT_EQ(snapshots(), 1u);
  exec("UPDATE sync_control SET applying=1");
  // The descriptor still says photo.png. It must be left out for disagreeing with the attachment's
  // row, though no mark was left to compare generations with.
  exec("UPDATE attachment SET filename='renamed.png', filenameKey='renamed.png' WHERE id='a1'");
  exec("UPDATE sync_control SET applying=0");
  EXPECT_EQ(snapshots(), 0u);
}

TEST_F(SyncQueueTest, UploadCountsAndSettling) {
  enable();
  insert("n1", "a");
  addAttachment("a1", "n1", "photo.png", "png");
  addAttachment("a2", "n1", "gone.png", "png");
  ASSERT_TRUE(preparer().prepareAttachment("a2"));
  std::filesystem::remove(attachmentFile("n1", "gone.png"));
  // The file of a2 is gone but its prepared blob is there; then the blob goes too.
  EXPECT_EQ(queue_.uploadCounts(paths_), (SyncQueue::UploadCounts{3, 0}));
  for (const std::string& name : madeBlobs())
    std::filesystem::remove(paths_.root / "SyncBlobs" / name);
  // a2 has now lost both and moves to the second number, while a1 can still be prepared from its
  // file.
  EXPECT_EQ(queue_.uploadCounts(paths_), (SyncQueue::UploadCounts{2, 1}));
  // A blob the service already has is not needed here any more, so a2 can go again.
  exec("UPDATE sync_blob_state SET uploaded=1");
  EXPECT_EQ(queue_.uploadCounts(paths_), (SyncQueue::UploadCounts{3, 0}));

  SyncRunSummary summary;
  EXPECT_TRUE(summary.canSettleBySyncing(queue_));
  // Downloads alone cannot be settled by syncing, uploads waiting beside them can, and anything
  // that waits for an unlock rules it out again.
  summary.pendingDownloads = 2;
  EXPECT_FALSE(summary.canSettleBySyncing(queue_));
  summary.waitingForUploads = 1;
  EXPECT_TRUE(summary.canSettleBySyncing(queue_));
  summary.waitingForUnlock = 1;
  EXPECT_FALSE(summary.canSettleBySyncing(queue_));
}

// Steps taken together in one write: one that fails after others is left out and the ones before
// it are kept, so that the next call meets it first and reports it; acceptances likewise.
TEST_F(SyncQueueTest, ABatchKeepsTheStepsBeforeOneThatFails) {
  enable();
  insert("n1", "first");
  insert("n2", "second");
  addTagWithPayloadOf("t2", 4'194'305);  // after the notes in the send order, and too large
  EXPECT_EQ(queue_.enqueueUpTo(key_, 1), 1);
  // Room for ten, but the tag fails after the second note: the note is kept, the error held back
  // and 1 returned. Only the next call, which meets the tag first, throws.
  EXPECT_EQ(queue_.enqueueUpTo(key_, 10), 1);
  EXPECT_EQ(outboxTypes(), (std::vector<std::string>{"note", "note"}));
  EXPECT_EQ(kindOf<SyncProtocolError>([&] { queue_.enqueueUpTo(key_, 10); }), PE::responseTooLarge);
  EXPECT_EQ(count("SELECT COUNT(*) FROM sync_entity_state WHERE localId='t2'"), 0);

  const auto wire = test::textColumn(db_, "SELECT CAST(wireMutation AS TEXT) FROM sync_outbox");
  const SyncEntity first = accepted(SyncMutation::fromJSON(parseSyncJSON(wire[0])), 1);
  SyncEntity wrong = accepted(SyncMutation::fromJSON(parseSyncJSON(wire[1])), 2);
  // Both notes were built on revision 0, so only 1 can be accepted. The order in which the two
  // were read does not matter, as either can take either part.
  wrong.revision = 3;
  EXPECT_EQ(kindOf<SyncQueueError>([&] {
              queue_.recordAcceptedAll({first, wrong});
            }),
            QE::invalidReceipt);
  EXPECT_EQ(count("SELECT COUNT(*) FROM sync_outbox"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM sync_receipt"), 1);
}

// A statement that fails in the middle of one acceptance's writes leaves that acceptance out
// whole and keeps the ones before it, as a check that fails does.
TEST_F(SyncQueueTest, AnAcceptanceWhoseWriteFailsKeepsTheOnesBeforeIt) {
  enable();
  insert("n1", "first");
  insert("n2", "second");
  EXPECT_EQ(queue_.enqueueUpTo(key_, 10), 2);
  const auto wire = test::textColumn(
      db_, "SELECT CAST(wireMutation AS TEXT) FROM sync_outbox ORDER BY ordinal");
  const SyncEntity first = accepted(SyncMutation::fromJSON(parseSyncJSON(wire[0])), 1);
  const SyncEntity second = accepted(SyncMutation::fromJSON(parseSyncJSON(wire[1])), 2);
  // The receipt is the last of an acceptance's writes: its shadow and its outbox row are
  // written by then.
  const std::string refuse =
      "CREATE TRIGGER refuse_receipt BEFORE INSERT ON sync_receipt WHEN NEW.mutationId='" +
      second.mutation.mutationId + "' BEGIN SELECT RAISE(ABORT,'refused'); END";
  // ABORT undoes only the failing statement and leaves the transaction open, so the second
  // acceptance's earlier writes would stay if the queue did not take them back itself.
  test::exec(db_, refuse.c_str());
  EXPECT_THROW(queue_.recordAcceptedAll({first, second}), DatabaseError);
  EXPECT_EQ(test::textColumn(db_, "SELECT mutationId FROM sync_receipt"),
            std::vector<std::string>{first.mutation.mutationId});
  EXPECT_EQ(test::textColumn(db_, "SELECT entityId FROM sync_shadow"),
            std::vector<std::string>{first.mutation.entityId});
  // The second mutation is still queued, so its acceptance can be recorded later.
  EXPECT_EQ(test::textColumn(db_, "SELECT mutationId FROM sync_outbox"),
            std::vector<std::string>{second.mutation.mutationId});
}

// What a fill's hook changes in the library, between the fill's read and its write.
AppDatabase* fillLibrary = nullptr;
// The hook is a plain function without arguments, so the library and the SQL reach it through
// these two globals. Both must be set before a fill runs with the hook in place.
const char* fillChange = nullptr;
void changeDuringFill() { test::exec(*fillLibrary, fillChange); }

// A fill builds its mutations from a read before its write: a row that changed in between is
// not stored as it was read but stays for the next fill, which builds it anew; when every row
// changed, the fill builds them inside its write instead.
TEST_F(SyncQueueTest, AFillStoresNothingThatChangedSinceItsRead) {
  struct Case {
    const char* name;
    const char* change;
    // localId/generation/parentRevision in the outbox's order; a new note is at generation 2.
    std::vector<std::string> stored;
    std::vector<std::string> next;  // what the next fill adds
  };
  // In the second case the note itself does not change, so n2 stays at generation 2, but its
  // parent moves from 0 to 4: a check of the generation alone would store a mutation built on the
  // wrong revision.
  const std::vector<Case> cases = {
      {"a note edited", "UPDATE note SET text='changed' WHERE id='n2'", {"n1/2/0"}, {"n2/3/0"}},
      {"an identity moved on",
       "INSERT INTO sync_entity_state(entityType,localId,entityId,serverRevision) "
       "VALUES('note','n2','n2',4)",
       {"n1/2/0"},
       {"n2/2/4"}},
      {"every note edited", "UPDATE note SET text='changed'", {"n1/3/0", "n2/3/0"}, {}},
  };
  fillLibrary = &db_;
  SyncQueue::setFillHook(changeDuringFill);
  const auto outbox = [&] {
    std::vector<std::string> rows;
    for (const std::string& row : test::textColumn(
             db_,
             "SELECT generation||'/'||CAST(wireMutation AS TEXT) FROM sync_outbox ORDER BY "
             "ordinal")) {
      // Cut at the first slash only, as the JSON after it may hold more: '2/{...}' with entity n1
      // and parent 0 becomes 'n1/2/0'.
      const std::size_t slash = row.find('/');
      const SyncMutation m = SyncMutation::fromJSON(parseSyncJSON(row.substr(slash + 1)));
      rows.push_back(m.entityId + "/" + row.substr(0, slash) + "/" +
                     std::to_string(m.parentRevision));
    }
    return rows;
  };
  enable();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Deleting the notes marks them, so the marks are cleared afterwards; otherwise tombstones
    // from one case would go out in the next.
    exec("DELETE FROM note");
    exec("DELETE FROM sync_outbox");
    exec("DELETE FROM sync_dirty");
    exec("DELETE FROM sync_entity_state");
    insert("n1", "first");
    insert("n2", "second");
    fillChange = c.change;
    EXPECT_EQ(queue_.enqueueUpTo(key_, 10), static_cast<int>(c.stored.size()));
    EXPECT_EQ(outbox(), c.stored);
    // The hook still runs in the second fill, but changes nothing.
    fillChange = "SELECT 1";
    queue_.enqueueUpTo(key_, 10);
    std::vector<std::string> all = c.stored;
    all.insert(all.end(), c.next.begin(), c.next.end());
    EXPECT_EQ(outbox(), all);
    // What went out is what the library holds now.
    for (const std::string& wire : test::textColumn(
             db_, "SELECT CAST(wireMutation AS TEXT) FROM sync_outbox WHERE localId='n2'")) {
      const SyncMutation m = SyncMutation::fromJSON(parseSyncJSON(wire));
      EXPECT_EQ(syncPayloadFromJSON<SyncNotePayload>(parseSyncJSON(open(m))).text,
                *scalar<std::string>("SELECT text FROM note WHERE id='n2'"));
    }
  }
  // Sync turned off meanwhile: nothing is stored, and the fill says why.
  exec("DELETE FROM sync_outbox");
  // Turned off after the fill has read its rows, so the write has to check again and cannot rely
  // on what the read found.
  fillChange = "UPDATE sync_control SET enabled=0";
  EXPECT_EQ(kindOf<SyncQueueError>([&] { queue_.enqueueUpTo(key_, 10); }), QE::notEnabled);
  EXPECT_EQ(count("SELECT COUNT(*) FROM sync_outbox"), 0);
  // The hook is shared by all queues and outlives this test, while the library it points to does
  // not.
  SyncQueue::setFillHook(nullptr);
}

// The next row is the first of the send order's index that is not queued, also past a place
// in the order, where the index is entered at that place: no step sorts the waiting rows or
// walks again the ones before the place, however many there are.
TEST_F(SyncQueueTest, TheNextRowIsReadInTheSendOrdersIndex) {
  struct Case {
    std::string sql;
    const char* search;  // how the index is entered
  };
  std::vector<Case> cases = {{SyncQueue::nextDirtySQL(), "(<expr><?)"}};
  const std::vector<std::string>& after = SyncQueue::nextDirtyAfterSQL();
  ASSERT_EQ(after.size(), 3u);
  // Places are ordered by the index's leading expression, then type, then local id. The three
  // queries, tried in turn, look for a later id of the same type, a later type at the same rank,
  // and a later rank; one query joining them with OR might not enter the index at the place.
  cases.push_back({after[0], "(<expr>=? AND entityType=? AND localId>?)"});
  cases.push_back({after[1], "(<expr>=? AND entityType>?)"});
  cases.push_back({after[2], "(<expr>>? AND <expr><?)"});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sql);
    const std::vector<std::string> plan = db_.read([&](Connection& conn) {
      std::vector<std::string> lines;
      // The plan is read without binding values or running the query; its fourth column holds the
      // text of each step.
      auto explain = conn.prepare("EXPLAIN QUERY PLAN " + c.sql);
      while (explain.step()) lines.push_back(explain.columnText(3));
      return lines;
    });
    ASSERT_FALSE(plan.empty());
    EXPECT_NE(plan[0].find(std::string(" d USING INDEX sync_dirty_send_order ") + c.search),
              std::string::npos)
        << plan[0];
    // SQLite reports a sort it has to do itself as a TEMP B-TREE, so its absence shows that the
    // rows come out of the index in order.
    for (const std::string& line : plan) EXPECT_EQ(line.find("TEMP B-TREE"), std::string::npos);
  }
}

}  // namespace
}  // namespace kivo
