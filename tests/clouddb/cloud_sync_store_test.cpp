#include "clouddb/cloud_sync_store.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <vector>

#include "cloud_store_fixture.h"
#include "clouddb/crash_point.h"
#include "test_support/error_of.h"

namespace kivo {
namespace {

using test::CloudStoreTest;
using test::noteRef;
using test::pairOf;
using test::scalar;
using test::sendOf;
using Error = CloudSyncStoreError;
using Kind = CloudSyncStoreError::Kind;
using Recorded = CloudSaveRecorded;

std::string stateRow(const AppDatabase& db) {
  return db.read([](Connection& c) {
    Statement row = c.prepare(
        "SELECT id,generation,zoneState,fenced,bundleRevision,recoveryState,fetchEpoch,switchedOn "
        "FROM ck_state");
    std::string text;
    while (row.step()) {
      for (int i = 0; i < row.columnCount(); ++i) text += (i ? "|" : "") + row.columnText(i);
      text += "\n";
    }
    return text;
  });
}

TEST(CloudSyncStoreCodecs, ListsReadLenientlyAndWriteCompactSortedJSON) {
  EXPECT_EQ(CloudSyncStore::encodeStringList({"a", "b/c"}), R"(["a","b/c"])");
  EXPECT_EQ(CloudSyncStore::encodeStringList({}), "[]");
  EXPECT_EQ(CloudSyncStore::encodeStringList({"\xff"}), "[]");
  EXPECT_EQ(CloudSyncStore::decodeStringList(R"(["x","y"])"), (std::vector<std::string>{"x", "y"}));
  for (std::optional<std::string_view> text :
       {std::optional<std::string_view>(), std::optional<std::string_view>(""),
        std::optional<std::string_view>(R"({"a":"b"})"), std::optional<std::string_view>("[1,2]"),
        std::optional<std::string_view>(R"(["a",1])"), std::optional<std::string_view>("[")})
    EXPECT_TRUE(CloudSyncStore::decodeStringList(text).empty()) << text.value_or("NULL");

  const std::vector<CloudPinnedAsset> assets = {{"cipherAsset", "/p/a", 12, "ab"}};
  const std::string encoded = CloudSyncStore::encodePinnedAssets(assets);
  EXPECT_EQ(encoded, R"([{"field":"cipherAsset","path":"/p/a","sha256":"ab","size":12}])");
  EXPECT_EQ(CloudSyncStore::decodePinnedAssets(encoded), assets);
  for (std::optional<std::string_view> text :
       {std::optional<std::string_view>(), std::optional<std::string_view>(""),
        std::optional<std::string_view>("{}"), std::optional<std::string_view>("[3]"),
        std::optional<std::string_view>(R"([{"field":"f","path":"/p","size":"1","sha256":"s"}])")})
    EXPECT_TRUE(CloudSyncStore::decodePinnedAssets(text).empty()) << text.value_or("NULL");
}

TEST(CloudSyncStoreCodecs, NamesRecordsAndRetiredIncarnationsAndFileComponents) {
  EXPECT_EQ(CloudSyncStore::parseEntityRecordName("e.note.a.b"), (CloudEntityRef{"note", "a.b"}));
  for (const char* name : {"e.note.", "e..x", "e.note", "x.note.1", ""})
    EXPECT_EQ(CloudSyncStore::parseEntityRecordName(name), std::nullopt) << name;
  EXPECT_EQ(noteRef("n1").recordName(), "e.note.n1");

  const std::vector<std::string> list = {"b", "a", "b", "c"};
  EXPECT_EQ(CloudSyncStore::supersededList(list, 8, "a"), (std::vector<std::string>{"b", "c"}));
  EXPECT_EQ(CloudSyncStore::supersededList(list, 1, "a"), (std::vector<std::string>{"b"}));
  EXPECT_EQ(CloudSyncStore::supersededList(list, 8, std::nullopt),
            (std::vector<std::string>{"b", "a", "c"}));

  const std::vector<std::pair<std::string, std::string>> names = {
      {"a/b c.txt", "a_b_c.txt"},
      {"Ünïcödé-日本語.pdf", "Ünïcödé-日本語.pdf"},
      {"٣x\t", "٣x_"},
      {"", "_"},
      {".", "_"},
      {"..", "_"},
      {"../..", ".._.."},
      {"...", "_"},
      {"/", "_"},
      {"\xff.", "_."},
  };
  for (const auto& [in, out] : names)
    EXPECT_EQ(CloudSyncStore::sanitizeFileComponent(in), out) << in;
}

TEST(CloudSyncStoreCodecs, TheContentDigestCoversPayloadAndHistory) {
  CloudRemoteVersion version = test::versionOf(noteRef("n"), "i1", 2, "s1", "payload");
  const std::string envelope = R"({"blobRefs":[],"inc":"i1","incs":[],"payload":")" +
                               CloudSyncStore::sha256Hex("payload") +
                               R"(","sid":"s1","sids":["s1"],"ver":2})";
  EXPECT_EQ(CloudSyncStore::contentDigest(version), CloudSyncStore::sha256Hex(envelope));
  CloudRemoteVersion inFile = version;
  inFile.sealed.reset();
  inFile.sealedSha256 = CloudSyncStore::sha256Hex("payload");
  EXPECT_EQ(CloudSyncStore::contentDigest(inFile), CloudSyncStore::contentDigest(version));
  inFile.sids = {"s1", "s0"};
  EXPECT_NE(CloudSyncStore::contentDigest(inFile), CloudSyncStore::contentDigest(version));
  inFile.sealedSha256.reset();
  EXPECT_EQ(CloudSyncStore::contentDigest(inFile), std::nullopt);
}

TEST_F(CloudStoreTest, AFreshLibraryHasOneDefaultStateRow) {
  EXPECT_EQ(stateRow(db), "1|0|unknown|0|0|none|0|0\n");
  EXPECT_THROW(test::exec(db, "INSERT INTO ck_state(id) VALUES(2)"), DatabaseError);
  EXPECT_EQ(store.readBackend(), SyncBackend::none);
  EXPECT_EQ(store.loadEngineState(), std::nullopt);
}

TEST_F(CloudStoreTest, BindsOnceToOneAccountAndRefusesTheOtherBackend) {
  EXPECT_EQ(store.bindAccount("A", "iCloud.c", "Zone", "h1"), 1);
  EXPECT_EQ(store.readBackend(), SyncBackend::cloudkit);
  EXPECT_EQ(scalar<std::string>(db, "SELECT accountId FROM sync_control"), "A");
  const std::string bound = test::dumpDatabase(db);
  EXPECT_EQ(scalar<std::string>(
                db, "SELECT containerId||zoneName||accountId||cloudUserHash FROM ck_state"),
            "iCloud.cZoneAh1");
  // Binding again confirms and keeps what was stored.
  EXPECT_EQ(store.bindAccount("A", "iCloud.other", "Other", "h2"), 1);
  EXPECT_EQ(test::dumpDatabase(db), bound);
  EXPECT_EQ(test::errorOf<Error>([&] { store.bindAccount("B", "c", "z", "h"); }),
            Error::accountConflict());
  EXPECT_EQ(test::dumpDatabase(db), bound);

  // A library of the sync service: enrolled ('cloudflare'), or 'none' with its account id.
  const std::vector<std::vector<const char*>> setups = {
      {"UPDATE sync_control SET accountId='svc'"},
      {"UPDATE sync_control SET accountId='svc'", "UPDATE sync_control SET backend='none'"}};
  for (const auto& statements : setups) {
    AppDatabase other = AppDatabase::inMemory();
    for (const char* statement : statements) test::exec(other, statement);
    const std::string setup = statements.back();
    const CloudSyncStore otherStore(other);
    const std::string before = test::dumpDatabase(other);
    EXPECT_EQ(test::errorOf<Error>([&] { otherStore.bindAccount("A", "c", "z", "h"); }),
              Error::backendConflict(SyncBackend::cloudflare))
        << setup;
    EXPECT_EQ(test::dumpDatabase(other), before) << setup;
  }
}

TEST_F(CloudStoreTest, GenerationFenceAndEngineStateFollowTheirGuards) {
  const std::int64_t generation = bind();
  EXPECT_EQ(store.bumpGeneration(), generation + 1);
  EXPECT_EQ(store.bumpGeneration(), generation + 2);
  const std::int64_t current = store.readGeneration();

  store.saveEngineState(current, std::string("state\0bytes", 11));
  EXPECT_EQ(store.loadEngineState(), std::string("state\0bytes", 11));
  EXPECT_EQ(test::errorOf<Error>([&] { store.saveEngineState(current - 1, "new"); }),
            Error::staleAccountGeneration(current, current - 1));
  EXPECT_FALSE(store.readFenced());
  db.write([](Connection& c) { CloudSyncStore::writeFenced(c); });
  EXPECT_TRUE(store.readFenced());
  EXPECT_EQ(test::errorOf<Error>([&] { store.saveEngineState(current, "new"); }),
            Error::accountFenced());
  // The generation is checked before the fence.
  EXPECT_EQ(test::errorOf<Error>([&] { store.saveEngineState(current - 1, "new"); }),
            Error::staleAccountGeneration(current, current - 1));
  EXPECT_EQ(store.loadEngineState(), std::string("state\0bytes", 11));
  store.setFenced(false);
  EXPECT_FALSE(store.readFenced());
  store.clearEngineState();
  EXPECT_EQ(store.loadEngineState(), std::nullopt);
}

TEST_F(CloudStoreTest, SendResultsKeepTheFirstOutcomeUnderTheCurrentGeneration) {
  const std::int64_t generation = bind();
  store.recordSendResult("a1", generation, CloudSaveOutcome::saved("sys-1"));
  store.recordSendResult("a1", generation, CloudSaveOutcome::failed("later"));
  EXPECT_EQ(store.sendResult("a1"), std::pair(generation, CloudSaveOutcome::saved("sys-1")));
  EXPECT_EQ(store.sendResult("a2"), std::nullopt);
  EXPECT_EQ(test::errorOf<Error>([&] {
              store.recordSendResult("a2", generation - 1, CloudSaveOutcome::failed("x"));
            }),
            Error::staleAccountGeneration(generation, generation - 1));
  store.setFenced(true);
  EXPECT_EQ(test::errorOf<Error>(
                [&] { store.recordSendResult("a2", generation, CloudSaveOutcome::failed("x")); }),
            Error::accountFenced());
  EXPECT_EQ(count("ck_send_result"), 1);
  store.deleteSendResult("a1");
  EXPECT_EQ(count("ck_send_result"), 0);
}

TEST_F(CloudStoreTest, BatchWritesOfSendsGoInWholeOrNotAtAll) {
  const std::int64_t generation = bind();
  for (const char* id : {"a", "b", "c", "d"})
    store.insertInflight(sendOf(noteRef(id), std::string("s-") + id, generation));
  quarantine(noteRef("b"));
  store.storeRemote(std::nullopt, test::versionOf(noteRef("c"), "i1", 1, "v1", "x"),
                    CloudDelivery::incremental);
  const auto state = [&](const char* attemptId) { return store.inflight(attemptId)->state; };

  // A send refused for its own entity stays prepared; the others begin.
  EXPECT_EQ(store.beginSending({"s-a", "s-b", "s-c", "s-d"}),
            (std::map<std::string, Kind>{{"s-b", Kind::entityFenced},
                                         {"s-c", Kind::entityMergePending}}));
  EXPECT_EQ(state("s-a"), CloudInflight::State::sending);
  EXPECT_EQ(state("s-b"), CloudInflight::State::prepared);
  EXPECT_EQ(state("s-d"), CloudInflight::State::sending);
  // Any other refusal begins none.
  store.setInflightState("s-d", CloudInflight::State::prepared);
  EXPECT_EQ(test::errorOf<Error>([&] {
              store.beginSending(std::vector<std::string>{"s-d", "zz"});
            }),
            Error::of(Kind::unknownAttempt, "zz"));
  EXPECT_EQ(state("s-d"), CloudInflight::State::prepared);

  // Results of an account generation that is over are dropped; a fenced account takes none.
  store.setFenced(true);
  EXPECT_EQ(test::errorOf<Error>([&] {
              store.recordSendResults({{"s-a", generation, CloudSaveOutcome::saved("sys-a")}});
            }),
            Error::accountFenced());
  store.setFenced(false);
  store.recordSendResults({{"s-a", generation, CloudSaveOutcome::saved("sys-a")},
                           {"s-b", generation - 1, CloudSaveOutcome::saved("old")},
                           {"s-d", generation, CloudSaveOutcome::saved("sys-d")}});
  EXPECT_EQ(test::textColumn(db, "SELECT attemptId FROM ck_send_result ORDER BY attemptId"),
            (std::vector<std::string>{"s-a", "s-d"}));

  // A throw while the second save is recorded undoes the first.
  int hits = 0;
  const CloudSyncStore failing(
      db,
      [&](std::string_view label) {
        if (label == "recordSaved.afterDirtyDelete" && ++hits == 2)
          throw CrashInjected(std::string(label));
      },
      [this] { return now; });
  const std::string before = test::dumpDatabase(db);
  EXPECT_EQ(test::errorOf<CrashInjected>([&] {
              failing.recordSaved({{"s-a", "sys-a"}, {"s-d", "sys-d"}});
            }),
            CrashInjected("recordSaved.afterDirtyDelete"));
  EXPECT_EQ(test::dumpDatabase(db), before);

  // A fenced entity's save is left for later; the others are recorded.
  EXPECT_EQ(store.recordSaved({{"s-a", "sys-a"}, {"s-b", "sys-b"}, {"s-d", "sys-d"}}),
            (std::vector<std::optional<Recorded>>{Recorded::recorded(false), std::nullopt,
                                                  Recorded::recorded(false)}));
  EXPECT_EQ(store.inflightAttemptIds(), (std::vector<std::string>{"s-b", "s-c"}));
  EXPECT_EQ(store.basePair(noteRef("d"))->systemFields, "sys-d");
  EXPECT_EQ(count("ck_send_result"), 0);
}

TEST_F(CloudStoreTest, PruningKeepsSendsInFlightAndBlobPartsForADay) {
  const std::int64_t generation = bind();
  store.insertInflight(sendOf(noteRef("live"), "live", generation));
  now = test::storeTime(-25 * 3600);
  store.recordSendResult("blob-old", generation, CloudSaveOutcome::saved("s"));
  store.recordSendResult("live", generation, CloudSaveOutcome::saved("s"));
  now = test::storeTime(-23 * 3600);
  store.recordSendResult("blob-young", generation, CloudSaveOutcome::saved("s"));
  store.recordSendResult("gone", generation, CloudSaveOutcome::saved("s"));
  now = test::storeTime();
  EXPECT_EQ(store.pruneSendResults(), 2);
  EXPECT_EQ(test::textColumn(db, "SELECT attemptId FROM ck_send_result ORDER BY attemptId"),
            (std::vector<std::string>{"blob-young", "live"}));
}

TEST_F(CloudStoreTest, ASendIsPreparedOncePerEntityAndMovesThroughItsStates) {
  const std::int64_t generation = bind();
  const CloudEntityRef n = noteRef("n");
  CloudInflight send = sendOf(n, "a1", generation);
  send.sids.clear();
  store.insertInflight(send);
  const std::optional<CloudInflight> read = store.inflight("a1");
  ASSERT_TRUE(read);
  send.sids = {"a1"};
  EXPECT_EQ(*read, send);
  EXPECT_EQ(test::errorOf<Error>([&] { store.insertInflight(sendOf(n, "a2", generation)); }),
            Error::of(Kind::inflightExists, "e.note.n"));
  EXPECT_THROW(store.insertInflight(sendOf(noteRef("m"), "a1", generation)), DatabaseError);

  store.insertInflight(sendOf(noteRef("p"), "a3", generation));
  store.beginSending("a1");
  store.setInflightState("a3", CloudInflight::State::sending);
  EXPECT_EQ(store.markSendingUnknown(), 2);
  store.insertInflight(sendOf(noteRef("q"), "a4", generation));
  EXPECT_EQ(store.markSendingUnknown(), 0);
  EXPECT_EQ(store.inflight("a4")->state, CloudInflight::State::prepared);
  EXPECT_EQ(store.inflight("a1")->state, CloudInflight::State::unknown);
  EXPECT_EQ(store.inflightAttemptIds(), (std::vector<std::string>{"a1", "a3", "a4"}));
  EXPECT_EQ(
      test::errorOf<Error>([&] { store.setInflightState("zz", CloudInflight::State::prepared); }),
      Error::of(Kind::unknownAttempt, "zz"));

  // Only sending is refused while fenced or quarantined.
  store.setFenced(true);
  store.setInflightState("a1", CloudInflight::State::prepared);
  EXPECT_EQ(
      test::errorOf<Error>([&] { store.setInflightState("a1", CloudInflight::State::sending); }),
      Error::accountFenced());
  store.setFenced(false);
  quarantine(n);
  store.setInflightState("a1", CloudInflight::State::unknown);
  EXPECT_EQ(
      test::errorOf<Error>([&] { store.setInflightState("a1", CloudInflight::State::sending); }),
      Error::of(Kind::entityFenced, "e.note.n"));

  store.recordSendResult("a4", generation, CloudSaveOutcome::failed("x"));
  store.abandonAttempt("a4");
  EXPECT_EQ(store.sendResult("a4"), std::nullopt);
  EXPECT_EQ(store.inflight("a4"), std::nullopt);
}

TEST_F(CloudStoreTest, APreparedSendIsRefusedForRetiredOrLostIncarnations) {
  const std::int64_t generation = bind();
  const CloudEntityRef n = noteRef("n");
  putPair(pairOf(n, "i2", 3, "anc", {"i1"}));
  EXPECT_EQ(test::errorOf<Error>(
                [&] { store.insertInflight(sendOf(n, "a1", generation, std::nullopt, "i1")); }),
            Error::of(Kind::incarnationReused, "i1"));
  store.recordMissing(std::nullopt, n, "notReturnedByFullRefetch");
  EXPECT_EQ(test::errorOf<Error>([&] {
              store.insertInflight(sendOf(n, "a1", generation, pairOf(n, "i2", 3, "anc")));
            }),
            Error::of(Kind::entityPaused, "e.note.n"));
  // A new incarnation may go out although the old one is lost.
  store.insertInflight(sendOf(n, "a1", generation, std::nullopt, "i3"));
  EXPECT_TRUE(
      db.read([&](Connection& c) { return CloudSyncStore::hasFreshIncarnationSend(c, n); }));
  EXPECT_EQ(count("ck_inflight"), 1);
}

TEST_F(CloudStoreTest, BeginningASendChecksWhatBlocksItInOrder) {
  const std::int64_t generation = bind();
  const CloudEntityRef n = noteRef("n");
  const CloudBasePair pair = pairOf(n, "i1", 3, "anc");
  putPair(pair);
  store.insertInflight(sendOf(n, "a1", generation, pair));
  EXPECT_EQ(test::errorOf<Error>([&] { store.beginSending("none"); }),
            Error::of(Kind::unknownAttempt, "none"));

  store.storeRemote(std::nullopt, test::versionOf(n, "i1", 4, "s9", "theirs"),
                    CloudDelivery::incremental);
  store.recordMissing(std::nullopt, n, "gone");
  quarantine(n);
  store.setFenced(true);
  test::exec(db, "UPDATE ck_state SET generation=generation+1");
  test::exec(db, "UPDATE ck_record SET ver=4");
  const std::vector<std::pair<const char*, Error>> steps = {
      {"DELETE FROM ck_quarantine", Error::of(Kind::entityFenced, "e.note.n")},
      {"DELETE FROM ck_missing", Error::of(Kind::entityPaused, "e.note.n")},
      {"DELETE FROM ck_remote", Error::of(Kind::entityMergePending, "e.note.n")},
      {"UPDATE ck_state SET generation=generation-1",
       Error::staleAccountGeneration(generation + 1, generation)},
      {"UPDATE ck_state SET fenced=0", Error::accountFenced()},
      {"UPDATE ck_record SET ver=3", Error::of(Kind::pairAdvanced, "e.note.n")},
  };
  // Each block is reported while it and every later one hold; lifting it reveals the next.
  for (const auto& [lift, error] : steps) {
    EXPECT_EQ(test::errorOf<Error>([&] { store.beginSending("a1"); }), error);
    EXPECT_EQ(store.inflight("a1")->state, CloudInflight::State::prepared);
    test::exec(db, lift);
  }
  store.beginSending("a1");
  EXPECT_EQ(store.inflight("a1")->state, CloudInflight::State::sending);
}

TEST_F(CloudStoreTest, ARecordedSaveBecomesTheBasePairOnce) {
  const std::int64_t generation = bind();
  const CloudEntityRef n = noteRef("n");
  // The entity went missing in incarnation O; a first save of incarnation N brings it back.
  putPair(pairOf(n, "O", 5, "old", {"X"}));
  store.recordMissing(std::nullopt, n, "notReturnedByFullRefetch");
  test::exec(db, "INSERT INTO sync_dirty(entityType,localId,generation) VALUES('note','n',1)");
  const CloudInflight send = sendOf(n, "a1", generation, std::nullopt, "N");
  store.insertInflight(send);
  store.recordSendResult("a1", generation, CloudSaveOutcome::saved("sys-1"));

  EXPECT_EQ(store.recordSaved("a1", CloudWriteGuard{generation, "hash-A"}, "sys-1"),
            Recorded::recorded(true));
  EXPECT_EQ(store.basePair(n),
            (CloudBasePair{n, "sys-1", send.sealed, 1, "N", {"O", "X"}, {"a1"}}));
  EXPECT_EQ(
      count("ck_inflight") + count("ck_send_result") + count("ck_missing") + count("sync_dirty"),
      0);
  EXPECT_EQ(labels,
            (std::vector<std::string>{"recordSaved.afterPair", "recordSaved.afterInflightDelete",
                                      "recordSaved.afterDirtyDelete"}));
  // Settled: also while fenced, nothing more is checked or written.
  store.setFenced(true);
  EXPECT_EQ(store.recordSaved("a1", std::nullopt, "sys-2"),
            Recorded::of(Recorded::Kind::alreadyRecorded));
  store.setFenced(false);

  // A local change after the send was prepared keeps its mark.
  const CloudBasePair pair = *store.basePair(n);
  test::exec(db, "INSERT INTO sync_dirty(entityType,localId,generation) VALUES('note','n',2)");
  store.insertInflight(sendOf(n, "a2", generation, pair));
  EXPECT_EQ(store.recordSaved("a2", std::nullopt, "sys-2"), Recorded::recorded(false));
  EXPECT_EQ(count("sync_dirty"), 1);
  EXPECT_EQ(store.basePair(n)->ver, 2);
  EXPECT_EQ(store.basePair(n)->supersededIncs, (std::vector<std::string>{"O", "X"}));
}

TEST_F(CloudStoreTest, ASaveOverAPairThatMovedOnChangesNothing) {
  const std::int64_t generation = bind();
  const CloudEntityRef n = noteRef("n");
  const CloudBasePair pair = pairOf(n, "i1", 3, "anc");
  putPair(pair);
  store.insertInflight(sendOf(n, "a1", generation, pair));
  test::exec(db, "UPDATE ck_record SET ver=4");
  const std::string before = test::dumpDatabase(db);
  EXPECT_EQ(store.recordSaved("a1", std::nullopt, "sys"),
            Recorded::of(Recorded::Kind::pairAdvanced));
  EXPECT_EQ(test::dumpDatabase(db), before);

  // A first save of an incarnation that was saved already has advanced too.
  store.abandonAttempt("a1");
  store.insertInflight(sendOf(n, "a2", generation, std::nullopt, "i1"));
  EXPECT_EQ(store.recordSaved("a2", std::nullopt, "sys"),
            Recorded::of(Recorded::Kind::pairAdvanced));

  // The guard's account must still be the bound one.
  EXPECT_EQ(test::errorOf<Error>([&] {
              store.recordSaved("a2", CloudWriteGuard{generation, "hash-B"}, "sys");
            }),
            Error::accountMismatch());
  EXPECT_EQ(test::errorOf<Error>([&] {
              store.recordSaved("a2", CloudWriteGuard{generation + 1, "hash-A"}, "sys");
            }),
            Error::staleAccountGeneration(generation, generation + 1));
}

TEST_F(CloudStoreTest, ANewIncarnationRetiresAtMostEightEarlierOnes) {
  const std::int64_t generation = bind();
  const CloudEntityRef n = noteRef("n");
  putPair(pairOf(n, "c9", 2, "anc", {"c8", "c7", "c6", "c5", "c4", "c3", "c2", "c1"}));
  store.insertInflight(sendOf(n, "a1", generation, std::nullopt, "N"));
  EXPECT_EQ(store.recordSaved("a1", std::nullopt, "sys"), Recorded::recorded(false));
  EXPECT_EQ(store.basePair(n)->supersededIncs,
            (std::vector<std::string>{"c9", "c8", "c7", "c6", "c5", "c4", "c3", "c2"}));
}

}  // namespace
}  // namespace kivo
