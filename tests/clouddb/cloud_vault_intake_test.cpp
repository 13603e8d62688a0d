#include "clouddb/cloud_vault_intake.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>

#include "cloud_store_fixture.h"
#include "clouddb/cloud_coordinator_error.h"
#include "clouddb/cloud_payload_sealer.h"
#include "clouddb/cloud_record_codec.h"
#include "crypto/crypto_envelope.h"
#include "crypto/crypto_error.h"
#include "crypto/note_cipher.h"
#include "db/note.h"
#include "db/vault_intake_locked_notes_mismatch.h"
#include "scripted_cloud_gateway.h"
#include "sync/sync_payloads.h"
#include "sync/sync_queue_error.h"

using namespace kivo;
using namespace kivo::test;

namespace {

const SymmetricKey kVaultKey = SymmetricKey::random();
const char* const kPassword = "correct horse";
// Made once: each derivation costs a hundred thousand rounds.
const std::pair<CryptoEnvelope, SymmetricKey>& cloudEnvelope() {
  static const auto made = CryptoEnvelope::create(kPassword, CryptoEnvelope::minimumIterations);
  return made;
}

const std::string kLockVaultID =
    CloudPayloadSealer::semanticID(SyncEntityType::keyBundle, "lock-vault", kVaultKey);

class CloudVaultIntakeTest : public CloudStoreTest {
 public:
  // The cases' arrangements reach these through the fixture.
  using CloudStoreTest::db;
  using CloudStoreTest::putPair;
  using CloudStoreTest::quarantine;
  using CloudStoreTest::store;

  CloudVaultIntakeTest() {
    bind();
    gateway.putRecord(lockVault());
  }

  // The lock vault as the cloud holds it, with an envelope that opens with kPassword.
  static CloudEntityHeader lockVaultHeader() {
    CloudEntityHeader header;
    header.entityType = SyncEntityType::keyBundle;
    header.entityId = kLockVaultID;
    header.inc = "inc-vault";
    header.ver = 2;
    header.sid = "s2";
    header.sids = {"s2"};
    header.incs = {"inc-older"};
    const std::string json =
        makeSyncJSONEncoder().encode(toJSON(SyncLockEnvelopePayload{1, envelopeBytes()}));
    header.payload = CloudEntityPayload::inlineBytes(
        CloudPayloadSealer("A", kVaultKey).seal(json, SyncEntityType::keyBundle, kLockVaultID));
    return header;
  }
  static CloudRecord lockVault(const std::function<void(CloudEntityHeader&)>& change = {}) {
    CloudEntityHeader header = lockVaultHeader();
    if (change) change(header);
    CloudRecord record = CloudRecordCodec::encodeEntity(header);
    record.systemFields = "sys";
    return record;
  }
  static std::string envelopeBytes() { return cloudEnvelope().first.encode(); }

  CloudVaultIntake intake() { return CloudVaultIntake(db, gateway, "A", kVaultKey); }
  void addLockedNote(const std::string& id, const SymmetricKey& key) {
    Note note;
    note.id = note.title = note.titleKey = id;
    note.createdAt = note.modifiedAt = storeTime();
    note.isLocked = true;
    const std::string box = NoteCipher::seal("{}", key, id);
    note.encryptedPayload = Bytes(box.begin(), box.end());
    db.write([&](Connection& c) { note.insert(c); });
  }
  std::optional<std::string> storedEnvelope() {
    return scalar<std::string>(db, "SELECT CAST(envelope AS TEXT) FROM crypto_envelope");
  }

  ScriptedCloudGateway gateway{CloudAccountState::available("hash-A")};
};

template <class F>
std::string failure(F run) {
  try {
    run();
  } catch (const CloudCoordinatorError& error) {
    return error.kind() == CloudCoordinatorError::Kind::accountNotCurrent ? "accountNotCurrent"
                                                                          : "coordinator";
  } catch (const SyncQueueError& error) {
    return error.kind() == SyncQueueError::Kind::snapshotUnavailable ? "snapshotUnavailable"
                                                                     : "queue";
  } catch (const SyncProtocolError& error) {
    return error.kind() == SyncProtocolError::Kind::invalidPayload ? "invalidPayload" : "protocol";
  } catch (const CryptoError& error) {
    return CryptoError::code(error.kind());
  } catch (const std::exception& error) {
    return error.what();
  }
  return "none";
}

TEST_F(CloudVaultIntakeTest, TheRightPasswordTakesTheCloudsEnvelopeOverByteForByte) {
  // With change tracking on, so that the applying flag has something to keep quiet.
  exec(db, "UPDATE sync_control SET enabled=1");
  std::optional<CloudVaultIntake::Candidate> candidate = intake().candidate(kPassword);
  ASSERT_TRUE(candidate);
  EXPECT_EQ(candidate->noteKey, cloudEnvelope().second);
  EXPECT_EQ(candidate->observedUser, "hash-A");
  EXPECT_TRUE(intake().adopt(*candidate));
  EXPECT_EQ(storedEnvelope(), envelopeBytes());
  EXPECT_EQ(scalar<std::int64_t>(db, "SELECT applying FROM sync_control"), 0);
  // The envelope came from the cloud: it is not a local change to send back.
  EXPECT_EQ(count("sync_dirty"), 0);
  exec(db, "UPDATE crypto_envelope SET envelope=envelope");
  EXPECT_EQ(count("sync_dirty"), 1);

  EXPECT_EQ(failure([&] { intake().candidate("wrong"); }), "wrongPassword");
}

TEST_F(CloudVaultIntakeTest, LocalLockedNotesMustOpenWithTheCloudsKey) {
  const SymmetricKey other = SymmetricKey::random();
  for (const char* id : {"n1", "n2", "n3"}) addLockedNote(id, other);
  const CloudVaultIntake::Candidate candidate = *intake().candidate(kPassword);
  EXPECT_EQ(
      db.read([&](Connection& c) { return CloudVaultIntake::lockedNoteMismatches(candidate, c); }),
      3);
  const std::string before = dumpDatabase(db);
  try {
    intake().adopt(candidate);
    ADD_FAILURE() << "adopted";
  } catch (const VaultIntakeLockedNotesMismatch& error) {
    EXPECT_EQ(error.count(), 3);
    EXPECT_STREQ(error.what(),
                 "3 locked notes are protected by a different notes password or key. To continue, "
                 "find and permanently delete those notes, including any in Trash. Their contents "
                 "will be lost.");
  }
  EXPECT_EQ(dumpDatabase(db), before);

  // One note that opens is agreement enough.
  exec(db, "DELETE FROM note WHERE id='n3'");
  addLockedNote("n3", cloudEnvelope().second);
  EXPECT_TRUE(intake().adopt(candidate));
  EXPECT_EQ(storedEnvelope(), envelopeBytes());
}

TEST_F(CloudVaultIntakeTest, FetchingRefusesAnAccountThatIsNotTheBoundOne) {
  using State = CloudAccountState;
  struct Case {
    const char* name;
    std::function<void(CloudVaultIntakeTest&, ScriptedCloudGateway&)> arrange;
    int fetchesAsked;
  };
  const Case cases[] = {
      {"library bound to another sync account",
       [](CloudVaultIntakeTest& t, ScriptedCloudGateway&) {
         exec(t.db, "UPDATE ck_state SET accountId=NULL");
         exec(t.db, "UPDATE sync_control SET accountId='B'");
       },
       0},
      {"another iCloud user",
       [](CloudVaultIntakeTest&, ScriptedCloudGateway& g) {
         g.answerAccount({State::available("hash-B")});
       },
       0},
      {"no iCloud account",
       [](CloudVaultIntakeTest&, ScriptedCloudGateway& g) {
         g.answerAccount({State::of(State::Kind::noAccount)});
       },
       0},
      {"signed out during the fetch",
       [](CloudVaultIntakeTest&, ScriptedCloudGateway& g) {
         g.answerAccount({State::available("hash-A"), State::of(State::Kind::noAccount)});
       },
       1},
      {"signed out during a fetch that found nothing",
       [](CloudVaultIntakeTest& t, ScriptedCloudGateway& g) {
         exec(t.db,
              "INSERT INTO sync_entity_state(entityType,localId,entityId) "
              "VALUES('keyBundle','lock-vault','elsewhere')");
         g.answerAccount({State::available("hash-A"), State::of(State::Kind::noAccount)});
       },
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    db = AppDatabase::inMemory();
    store = CloudSyncStore(db);
    bind();
    ScriptedCloudGateway cloud(CloudAccountState::available("hash-A"));
    cloud.putRecord(lockVault());
    c.arrange(*this, cloud);
    EXPECT_EQ(failure([&] { CloudVaultIntake(db, cloud, "A", kVaultKey).fetch(); }),
              "accountNotCurrent");
    EXPECT_EQ(cloud.fetchCalls(), c.fetchesAsked);
  }

  // Never bound to a user: any available one is taken, and remembered as observed.
  db = AppDatabase::inMemory();
  store = CloudSyncStore(db);
  ScriptedCloudGateway cloud(CloudAccountState::available("hash-Z"));
  cloud.putRecord(lockVault());
  EXPECT_EQ(CloudVaultIntake(db, cloud, "A", kVaultKey).fetch()->observedUser, "hash-Z");
}

TEST_F(CloudVaultIntakeTest, OnlyALiveInlineLockVaultOfTheRightEntityIsTaken) {
  struct Case {
    const char* name;
    std::function<CloudRecord()> record;
    const char* expected;  // "none" for no vault
  };
  const CloudPayloadSealer sealer("A", kVaultKey);
  const Case cases[] = {
      {"deleted in the cloud",
       [&] {
         return lockVault([&](CloudEntityHeader& h) {
           h.payload = CloudEntityPayload::inlineBytes(
               sealer.sealDeletion(5, SyncEntityType::keyBundle, kLockVaultID));
         });
       },
       "none"},
      {"payload in an asset",
       [] {
         return lockVault([](CloudEntityHeader& h) {
           h.payload = CloudEntityPayload::asset("/nonexistent/payload");
         });
       },
       "invalidPayload"},
      {"with blobs",
       [] { return lockVault([](CloudEntityHeader& h) { h.blobs = {std::string(64, 'a')}; }); },
       "invalidPayload"},
      {"sealed under another key",
       [] {
         return lockVault([](CloudEntityHeader& h) {
           h.payload = CloudEntityPayload::inlineBytes(
               CloudPayloadSealer("A", SymmetricKey::random())
                   .seal("{}", SyncEntityType::keyBundle, kLockVaultID));
         });
       },
       "tampered"},
      {"not an envelope",
       [&] {
         return lockVault([&](CloudEntityHeader& h) {
           h.payload = CloudEntityPayload::inlineBytes(sealer.seal(
               "{\"version\":1,\"envelope\":\"e30\"}", SyncEntityType::keyBundle, kLockVaultID));
         });
       },
       "notes password data could not be read"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CloudRecord record = c.record();
    gateway.putRecord(record);
    if (std::string(c.expected) == "none")
      EXPECT_EQ(intake().candidate(kPassword), std::nullopt);
    else
      EXPECT_NE(failure([&] { intake().fetch(); }).find(c.expected), std::string::npos)
          << failure([&] { intake().fetch(); });
  }
  // Under the name the library already knows it by, nothing is found.
  exec(db,
       "INSERT INTO sync_entity_state(entityType,localId,entityId) "
       "VALUES('keyBundle','lock-vault','elsewhere')");
  EXPECT_EQ(intake().fetch(), std::nullopt);
}

TEST_F(CloudVaultIntakeTest, AdoptionWritesNothingWhenTheLibraryMovedSinceTheFetch) {
  struct Case {
    const char* name;
    std::function<void(CloudVaultIntakeTest&)> change;
    const char* expected;  // "false" when adoption declines, "true" when it goes on
  };
  const auto remoteRow = [](const char* inc, std::int64_t ver, const std::string& sealed,
                            std::vector<std::string> incs) {
    return [=](CloudVaultIntakeTest& t) {
      CloudRemoteVersion version = versionOf({"keyBundle", kLockVaultID}, inc, ver, "s", sealed);
      version.incs = incs;
      t.store.storeRemote(std::nullopt, version, CloudDelivery::incremental);
    };
  };
  const Case cases[] = {
      {"a notes password of its own",
       [](CloudVaultIntakeTest& t) {
         exec(t.db, "INSERT INTO crypto_envelope(id,envelope) VALUES(1,x'7b7d')");
       },
       "snapshotUnavailable"},
      {"a lock in progress",
       [](CloudVaultIntakeTest& t) {
         t.addLockedNote("n1", cloudEnvelope().second);
         exec(t.db,
              "INSERT INTO privacy_transition(noteId,targetLocked,filenames) "
              "VALUES('n1',1,'[]')");
       },
       "snapshotUnavailable"},
      {"a local key-bundle change",
       [](CloudVaultIntakeTest& t) {
         exec(t.db, "INSERT INTO sync_dirty(entityType,localId) VALUES('keyBundle','lock-vault')");
       },
       "snapshotUnavailable"},
      {"the generation moved", [](CloudVaultIntakeTest& t) { t.store.bumpGeneration(); },
       "snapshotUnavailable"},
      {"the fence closed", [](CloudVaultIntakeTest& t) { t.store.setFenced(true); },
       "snapshotUnavailable"},
      {"another bundle revision",
       [](CloudVaultIntakeTest& t) { exec(t.db, "UPDATE ck_state SET bundleRevision=9"); },
       "snapshotUnavailable"},
      {"the sync account changed",
       [](CloudVaultIntakeTest& t) { exec(t.db, "UPDATE sync_control SET accountId='B'"); },
       "snapshotUnavailable"},
      {"a newer version of the same incarnation", remoteRow("inc-vault", 3, "x", {}), "false"},
      {"another incarnation", remoteRow("inc-other", 1, "x", {}), "false"},
      {"same version, other content",
       [](CloudVaultIntakeTest& t) {
         t.putPair(pairOf({"keyBundle", kLockVaultID}, "inc-vault", 2, "other bytes"));
       },
       "snapshotUnavailable"},
      {"a superseded incarnation", remoteRow("inc-older", 7, "x", {}), "true"},
      {"an older version", remoteRow("inc-vault", 1, "x", {}), "true"},
      {"a newer server revision",
       [](CloudVaultIntakeTest& t) {
         exec(t.db,
              "INSERT INTO sync_entity_state(entityType,localId,entityId,serverRevision) "
              "VALUES('keyBundle','lock-vault',?,3)",
              kLockVaultID);
       },
       "false"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    db = AppDatabase::inMemory();
    store = CloudSyncStore(db);
    bind();
    const CloudVaultIntake::Candidate candidate = *intake().candidate(kPassword);
    c.change(*this);
    const std::string before = dumpDatabase(db);
    const std::string result =
        failure([&] { throw std::runtime_error(intake().adopt(candidate) ? "true" : "false"); });
    EXPECT_EQ(result, c.expected);
    if (std::string(c.expected) != "true") {
      EXPECT_EQ(dumpDatabase(db), before);
    } else {
      EXPECT_EQ(storedEnvelope(), envelopeBytes());
    }
  }
}

}  // namespace
