#include "clouddb/cloud_incarnation.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "cloud_store_fixture.h"
#include "db/note.h"
#include "sync/sync_payloads.h"

using namespace kivo;
using namespace kivo::test;

namespace {

const SymmetricKey kKey = SymmetricKey::random();

class CloudIncarnationTest : public CloudStoreTest {
 public:
  // The cases' arrangements reach these through the fixture.
  using CloudStoreTest::db;
  using CloudStoreTest::putPair;
  using CloudStoreTest::quarantine;
  using CloudStoreTest::store;

  // A note "n1" the cloud lost: its base pair of incarnation "inc-base" (superseding "inc-old"),
  // a missing row naming "inc-last", and a send of the old incarnation with its result.
  void loseNote(bool withLocalNote = true) {
    generation = bind();
    if (withLocalNote) addNote("n1", "Hello");
    putPair(pairOf(noteRef("n1"), "inc-base", 3, "ancestor-bytes", {"inc-old"}));
    store.insertInflight(sendOf(noteRef("n1"), "att-old", generation, std::nullopt, "inc-base"));
    store.recordSendResult("att-old", generation, CloudSaveOutcome::saved("sys"));
    store.recordMissing(generation, noteRef("n1"), "notFound");
    exec(db, "UPDATE ck_missing SET lastInc='inc-last'");
  }
  void addNote(const std::string& id, const std::string& text) {
    Note note;
    note.id = id;
    note.text = text;
    note.title = note.titleKey = text;
    note.createdAt = note.modifiedAt = storeTime();
    db.write([&](Connection& c) { note.insert(c); });
  }
  CloudIncarnation incarnation(CloudIncarnation::IncarnationSource source = {}) {
    return CloudIncarnation(
        db, store, "ck-account", kKey, [this] { return now; }, std::move(source));
  }
  OpenedPayload opened(const CloudInflight& send) {
    return CloudPayloadSealer("ck-account", kKey)
        .open(send.sealed, SyncEntityType::note, send.entity.entityId);
  }

  std::int64_t generation = 0;
};

TEST_F(CloudIncarnationTest, ALostEntityBecomesOnePreparedSendUnderANewIncarnation) {
  struct Case {
    const char* name;
    bool localNote;
    bool tombstone;
    // The dirty generation the send carries: the library's change tracking marks a new note 1.
    std::int64_t dirtyGeneration;
    bool ignoredQuarantine = false;
  };
  for (const Case& c : {Case{"live note", true, false, 1}, Case{"dirty tombstone", true, true, 4},
                        Case{"note gone locally", false, false, 0},
                        Case{"quarantine the person chose to ignore", true, false, 1, true}}) {
    SCOPED_TRACE(c.name);
    db = AppDatabase::inMemory();
    store = CloudSyncStore(db);
    loseNote(c.localNote);
    if (c.tombstone) exec(db, "UPDATE sync_dirty SET generation=4, tombstone=1 WHERE localId='n1'");
    if (c.ignoredQuarantine) {
      quarantine(noteRef("n1"));
      store.ignoreQuarantined(noteRef("n1").recordName());
    }
    now = storeTime() + std::chrono::microseconds(7'500);

    const auto outcomes = incarnation().prepareAllMissing();
    ASSERT_EQ(outcomes.size(), 1u);
    EXPECT_EQ(outcomes[0].first, noteRef("n1"));
    ASSERT_EQ(outcomes[0].second.kind, CloudRecoveryOutcome::Kind::prepared);
    const CloudRecoveryOutcome& prepared = outcomes[0].second;

    const std::vector<CloudInflight> sends = store.allInflight();
    ASSERT_EQ(sends.size(), 1u);
    const CloudInflight& send = sends[0];
    EXPECT_EQ(send.attemptId, prepared.attemptId);
    EXPECT_EQ(send.inc, prepared.inc);
    EXPECT_EQ(send.inc.size(), 22u);
    EXPECT_TRUE(SyncWire::isValidIdentifier(send.inc));
    for (const char* old : {"inc-base", "inc-old", "inc-last"}) EXPECT_NE(send.inc, old);
    EXPECT_EQ(send.state, CloudInflight::State::prepared);
    EXPECT_EQ(send.baseVer, 0);
    EXPECT_EQ(send.baseSystemFields, std::nullopt);
    EXPECT_EQ(send.baseAncestor, "ancestor-bytes");
    EXPECT_EQ(send.sids, std::vector<std::string>{send.attemptId});
    EXPECT_EQ(send.accountGeneration, store.readGeneration());
    EXPECT_EQ(send.generation, c.dirtyGeneration);
    EXPECT_TRUE(send.blobRefs.empty());
    EXPECT_EQ(store.sendResult("att-old"), std::nullopt);
    EXPECT_EQ(store.allMissing().size(), 0u);

    const OpenedPayload content = opened(send);
    if (c.localNote && !c.tombstone) {
      const auto* live = std::get_if<OpenedPayload::Live>(&content.value);
      ASSERT_NE(live, nullptr);
      EXPECT_EQ(syncPayloadFromJSON<SyncNotePayload>(parseSyncJSON(live->bytes)).text, "Hello");
    } else {
      // Deleted at the clock's time, rounded to the nearest millisecond.
      EXPECT_EQ(content, (OpenedPayload{OpenedPayload::Deleted{1'767'000'000'008}}));
    }
  }
}

TEST_F(CloudIncarnationTest, EntitiesThatCannotBePreparedNowAreLeftAsTheyWere) {
  using Kind = CloudRecoveryOutcome::Kind;
  struct Case {
    const char* name;
    std::function<void(CloudIncarnationTest&)> arrange;
    Kind expected;
  };
  const Case cases[] = {
      {"no missing row", [](CloudIncarnationTest& t) { exec(t.db, "DELETE FROM ck_missing"); },
       Kind::notPaused},
      {"no base pair", [](CloudIncarnationTest& t) { exec(t.db, "DELETE FROM ck_record"); },
       Kind::notPaused},
      {"quarantined", [](CloudIncarnationTest& t) { t.quarantine(noteRef("n1")); }, Kind::fenced},
      {"remote version waiting",
       [](CloudIncarnationTest& t) {
         t.store.storeRemote(std::nullopt, versionOf(noteRef("n1"), "inc-base", 4, "s4", "x"),
                             CloudDelivery::incremental);
       },
       Kind::mergePending},
      {"note in a privacy transition",
       [](CloudIncarnationTest& t) {
         exec(t.db,
              "INSERT INTO privacy_transition(noteId,targetLocked,filenames) "
              "VALUES('n1',1,'[]')");
       },
       Kind::unavailable},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    db = AppDatabase::inMemory();
    store = CloudSyncStore(db);
    loseNote();
    c.arrange(*this);
    const std::string before = dumpDatabase(db);
    const CloudRecoveryOutcome outcome = db.write([&](Connection& connection) {
      return incarnation().prepareEntity(connection, noteRef("n1"), SyncEntityType::note);
    });
    EXPECT_EQ(outcome.kind, c.expected);
    EXPECT_EQ(dumpDatabase(db), before);
  }

  // A type that is not synced is never prepared and nothing is opened for it.
  db = AppDatabase::inMemory();
  store = CloudSyncStore(db);
  bind();
  putPair(pairOf({"widget", "w1"}, "inc-w", 1, "a"));
  store.recordMissing(std::nullopt, {"widget", "w1"}, "notFound");
  const std::string before = dumpDatabase(db);
  const auto outcomes = incarnation().prepareAllMissing();
  ASSERT_EQ(outcomes.size(), 1u);
  EXPECT_EQ(outcomes[0].second.kind, Kind::unavailable);
  EXPECT_EQ(dumpDatabase(db), before);
}

TEST_F(CloudIncarnationTest, IncarnationDrawsSkipEveryOldOneAndAreBounded) {
  loseNote();
  std::vector<std::string> draws = {"inc-base", "inc-last", "inc-old", "inc-fresh-one"};
  std::size_t next = 0;
  const auto outcomes = incarnation([&] { return draws.at(next++); }).prepareAllMissing();
  EXPECT_EQ(outcomes.at(0).second.inc, "inc-fresh-one");
  EXPECT_EQ(next, 4u);

  // A generator stuck on an old incarnation ends in an error, and nothing changes.
  db = AppDatabase::inMemory();
  store = CloudSyncStore(db);
  loseNote();
  const std::string before = dumpDatabase(db);
  int calls = 0;
  try {
    incarnation([&] {
      ++calls;
      return std::string("inc-base");
    }).prepareAllMissing();
    ADD_FAILURE() << "no error";
  } catch (const CloudSyncStoreError& error) {
    EXPECT_EQ(error.kind(), CloudSyncStoreError::Kind::incarnationReused);
  }
  EXPECT_EQ(calls, CloudIncarnation::maxIncarnationDraws);
  EXPECT_EQ(dumpDatabase(db), before);
}

TEST_F(CloudIncarnationTest, WhileTheFenceIsClosedNothingIsPrepared) {
  loseNote();
  store.setFenced(true);
  const std::string before = dumpDatabase(db);
  try {
    incarnation().prepareAllMissing();
    ADD_FAILURE() << "no error";
  } catch (const CloudSyncStoreError& error) {
    EXPECT_EQ(error.kind(), CloudSyncStoreError::Kind::accountFenced);
  }
  EXPECT_EQ(dumpDatabase(db), before);
}

}  // namespace
