#include <gtest/gtest.h>

#include "cloud_store_fixture.h"
#include "clouddb/cloud_sync_store.h"
#include "test_support/error_of.h"

namespace kivo {
namespace {

using test::CloudStoreTest;
using test::noteRef;
using test::pairOf;
using test::scalar;
using test::versionOf;
using Error = CloudSyncStoreError;
using Kind = CloudSyncStoreError::Kind;
using Outcome = CloudStoreRemoteOutcome;
using OK = CloudStoreRemoteOutcome::Kind;
using Paths = std::vector<std::string>;

TEST_F(CloudStoreTest, AFetchedVersionIsStoredIgnoredEchoedOrSetAside) {
  const CloudEntityRef n = noteRef("n");
  putPair(pairOf(n, "i2", 3, "agreed", {"i1"}));
  CloudRemoteVersion echo = versionOf(n, "i2", 3, "s3", "agreed");
  echo.systemFields = "sys-pair";

  struct Case {
    const char* what;
    CloudRemoteVersion version;
    CloudDelivery delivery;
    OK outcome;
  };
  CloudRemoteVersion newFields = echo;
  newFields.systemFields = "sys-new";
  CloudRemoteVersion inFile = echo;
  inFile.sealed.reset();
  inFile.sealedSha256 = CloudSyncStore::sha256Hex("agreed");
  CloudRemoteVersion noPayload = echo;
  noPayload.sealed.reset();
  const std::vector<Case> cases = {
      {"the echo of the agreed version", echo, CloudDelivery::incremental, OK::echo},
      {"its echo held in a file", inFile, CloudDelivery::incremental, OK::echo},
      {"a lower version", versionOf(n, "i2", 2, "s2", "x"), CloudDelivery::fullRefetch,
       OK::ignoredStale},
      {"a retired incarnation", versionOf(n, "i1", 9, "s9", "x"), CloudDelivery::incremental,
       OK::ignoredSupersededIncarnation},
      {"the same content with new system fields", newFields, CloudDelivery::incremental,
       OK::stored},
  };
  for (const Case& c : cases)
    EXPECT_EQ(store.storeRemote(std::nullopt, c.version, c.delivery).kind, c.outcome) << c.what;
  EXPECT_EQ(count("ck_quarantine"), 0);
  // A full refetch takes a retired incarnation in.
  test::exec(db, "DELETE FROM ck_remote");
  EXPECT_EQ(
      store.storeRemote(std::nullopt, versionOf(n, "i1", 9, "s9", "x"), CloudDelivery::fullRefetch)
          .kind,
      OK::stored);
  test::exec(db, "DELETE FROM ck_remote");

  // Another payload under the agreed number, or one with neither payload form, diverges.
  for (const CloudRemoteVersion& divergent : {versionOf(n, "i2", 3, "s3", "other"), noPayload}) {
    test::exec(db, "DELETE FROM ck_quarantine");
    EXPECT_EQ(store.storeRemote(std::nullopt, divergent, CloudDelivery::incremental),
              Outcome::of(OK::quarantinedDivergent));
    EXPECT_EQ(count("ck_remote"), 0);
    EXPECT_EQ(
        scalar<std::string>(
            db, "SELECT recordName||' '||reason||' '||CAST(rawFields AS TEXT) FROM ck_quarantine"),
        "e.note.n divergent-version " + divergent.rawFields);
    EXPECT_EQ(scalar<std::string>(db, "SELECT firstSeen FROM ck_quarantine"), formatTimestamp(now));
  }
}

TEST_F(CloudStoreTest, AStoredVersionIsReplacedOnlyByANewerOne) {
  const CloudEntityRef n = noteRef("n");
  const CloudRemoteVersion v2 = versionOf(n, "i1", 2, "s2", "two");
  EXPECT_EQ(store.storeRemote(std::nullopt, v2, CloudDelivery::incremental).kind, OK::stored);
  EXPECT_EQ(store.storeRemote(std::nullopt, v2, CloudDelivery::incremental).kind, OK::echo);
  EXPECT_EQ(store.remoteVersion(v2.recordName), [&] {
    CloudRemoteVersion read = v2;
    read.rawFields.clear();
    return read;
  }());
  EXPECT_EQ(
      store
          .storeRemote(std::nullopt, versionOf(n, "i1", 1, "s1", "one"), CloudDelivery::incremental)
          .kind,
      OK::ignoredStale);
  // The same number from another save diverges from the stored one.
  EXPECT_EQ(
      store
          .storeRemote(std::nullopt, versionOf(n, "i1", 2, "sX", "two"), CloudDelivery::incremental)
          .kind,
      OK::quarantinedDivergent);
  test::exec(db, "DELETE FROM ck_quarantine");
  CloudRemoteVersion next = versionOf(n, "i2", 1, "t1", "new");
  next.incs = {"i1"};
  EXPECT_EQ(store.storeRemote(std::nullopt, next, CloudDelivery::incremental).kind, OK::stored);
  EXPECT_EQ(store.storeRemote(std::nullopt, v2, CloudDelivery::incremental).kind,
            OK::ignoredSupersededIncarnation);
  EXPECT_EQ(store.allRemote().size(), 1u);
  EXPECT_EQ(store.allRemote().front().inc, "i2");
  EXPECT_TRUE(store.hasRemote(n));
}

TEST_F(CloudStoreTest, StoringFollowsTheFenceThenTheGivenGeneration) {
  const std::int64_t generation = bind();
  const CloudEntityRef n = noteRef("n");
  store.bumpGeneration();
  EXPECT_EQ(
      store.storeRemote(std::nullopt, versionOf(n, "i1", 1, "s1", "a"), CloudDelivery::incremental)
          .kind,
      OK::stored);
  EXPECT_EQ(test::errorOf<Error>([&] {
              store.storeRemote(generation, versionOf(n, "i1", 2, "s2", "b"),
                                CloudDelivery::incremental);
            }),
            Error::staleAccountGeneration(generation + 1, generation));
  store.setFenced(true);
  EXPECT_EQ(test::errorOf<Error>([&] {
              store.storeRemote(std::nullopt, versionOf(n, "i1", 2, "s2", "b"),
                                CloudDelivery::incremental);
            }),
            Error::accountFenced());
}

TEST_F(CloudStoreTest, APinnedFileBelongsToOneRecord) {
  CloudRemoteVersion mine = versionOf(noteRef("a"), "i1", 1, "s1", "x");
  mine.sealed.reset();
  mine.sealedPath = "/pins/a";
  mine.sealedSha256 = CloudSyncStore::sha256Hex("x");
  EXPECT_EQ(store.storeRemote(std::nullopt, mine, CloudDelivery::incremental).kind, OK::stored);
  mine.ver = 2;
  mine.sid = "s2";
  EXPECT_EQ(store.storeRemote(std::nullopt, mine, CloudDelivery::incremental).kind, OK::stored);

  CloudRemoteVersion theirs = mine;
  theirs.recordName = "e.note.b";
  theirs.entity = noteRef("b");
  EXPECT_EQ(test::errorOf<Error>(
                [&] { store.storeRemote(std::nullopt, theirs, CloudDelivery::incremental); }),
            Error::of(Kind::pinnedPathReused, "/pins/a"));
  EXPECT_EQ(test::errorOf<Error>([&] {
              store.quarantineRecord(std::nullopt, {"e.note.b", "r", 1, "raw"},
                                     {{"cipherAsset", "/pins/a", 1, "h"}});
            }),
            Error::of(Kind::pinnedPathReused, "/pins/a"));
  EXPECT_EQ(count("ck_quarantine"), 0);
  EXPECT_TRUE(
      db.read([](Connection& c) { return CloudSyncStore::isPathReferenced(c, "/pins/a"); }));
}

TEST_F(CloudStoreTest, RecordingAnApplicationMovesTheVersionIntoThePair) {
  const std::int64_t generation = bind();
  const CloudEntityRef n = noteRef("n");
  putPair(pairOf(n, "O", 4, "old", {"C"}));
  CloudRemoteVersion v = versionOf(n, "N", 1, "s1", "new");
  v.incs = {"A", "B"};
  store.storeRemote(std::nullopt, v, CloudDelivery::incremental);
  int applied = 0;
  const Paths freed = store.recordApplied(
      generation, v, false, std::nullopt,
      [&](Connection& c) {
        ++applied;
        c.execute("INSERT INTO sync_dirty(entityType,localId,generation) VALUES('note','lib',1)");
      },
      "new");
  EXPECT_TRUE(freed.empty());
  EXPECT_EQ(applied, 1);
  EXPECT_EQ(count("sync_dirty"), 1);
  EXPECT_EQ(store.basePair(n),
            (CloudBasePair{n, "sys:s1", "new", 1, "N", {"O", "C", "A", "B"}, {"s1"}}));
  EXPECT_FALSE(store.hasRemote(n));
  EXPECT_EQ(labels, (std::vector<std::string>{"recordApplied.afterLibraryWrite",
                                              "recordApplied.afterPair"}));

  // An older version never replaces the pair, and the library is not written.
  EXPECT_EQ(test::errorOf<Error>([&] {
              store.recordApplied(
                  generation, versionOf(n, "N", 0, "s0", "older"), false, std::nullopt,
                  [&](Connection&) { ++applied; }, "older");
            }),
            Error::of(Kind::wouldRegressPair, "e.note.n"));
  EXPECT_EQ(applied, 1);

  // Applying a version that a newer one replaced meanwhile keeps the newer row.
  const CloudRemoteVersion v3 = versionOf(n, "N", 3, "s3", "three");
  store.storeRemote(std::nullopt, v3, CloudDelivery::incremental);
  store.recordApplied(
      generation, versionOf(n, "N", 2, "s2", "two"), false, std::nullopt, [](Connection&) {},
      "two");
  EXPECT_EQ(store.basePair(n)->ver, 2);
  EXPECT_EQ(store.remoteVersion("e.note.n")->ver, 3);

  // Adopting without a library write follows the same pair rules.
  db.write([&](Connection& c) { CloudSyncStore::dropRemote(c, v3, "three"); });
  EXPECT_EQ(store.basePair(n)->ver, 3);
  EXPECT_FALSE(store.hasRemote(n));
}

TEST_F(CloudStoreTest, ResolvingAQuarantineByApplyingReleasesItsFiles) {
  const std::int64_t generation = bind();
  const CloudEntityRef n = noteRef("n");
  store.quarantineRecord(std::nullopt, {"e.note.n", "payload:unsupported", 1, "raw-1"},
                         {{"cipherAsset", "/pins/q1", 3, "h1"}, {"img", "/pins/shared", 3, "h2"}});
  // Another record of the entity (say a retry under a second name) pins one more file.
  test::exec(db,
             "INSERT INTO ck_quarantine(recordName,entityType,entityId,reason,rawFields,"
             "pinnedAssets,firstSeen) VALUES('e.note.n-old','note','n','r',x'00',"
             "'[{\"field\":\"f\",\"path\":\"/pins/q2\",\"sha256\":\"h\",\"size\":1}]','2026-01-01 "
             "00:00:00.000')");
  const CloudRemoteVersion v = versionOf(n, "i1", 1, "s1", "x");
  store.storeRemote(std::nullopt, v, CloudDelivery::incremental);
  // A version of another record names one of the files too.
  test::exec(db,
             "INSERT INTO ck_remote(recordName,entityType,entityId,inc,ver,sid,sids,systemFields,"
             "sealedPath,receivedAt) VALUES('e.note.k','note','k','i1',1,'k1','[]',x'00',"
             "'/pins/shared','2026-01-01 00:00:00.000')");

  auto apply = [&](const std::optional<std::string>& expected) {
    return store.recordApplied(
        generation, v, true, expected, [](Connection&) {}, "x");
  };
  EXPECT_EQ(test::errorOf<Error>([&] {
              store.recordApplied(
                  generation, v, false, std::nullopt, [](Connection&) {}, "x");
            }),
            Error::of(Kind::entityFenced, "e.note.n"));
  EXPECT_EQ(test::errorOf<Error>([&] { apply(std::string("raw-2")); }),
            Error::of(Kind::quarantineChanged, "e.note.n"));
  EXPECT_EQ(count("ck_quarantine"), 2);
  EXPECT_EQ(apply(std::string("raw-1")), (Paths{"/pins/q1", "/pins/q2"}));
  EXPECT_EQ(count("ck_quarantine"), 0);
  EXPECT_EQ(store.basePair(n)->ver, 1);
}

TEST_F(CloudStoreTest, GuardedChangesTouchOnlyTheVersionTheyName) {
  const std::int64_t generation = bind();
  const CloudEntityRef n = noteRef("n");
  CloudRemoteVersion v = versionOf(n, "i1", 2, "s2", "x");
  v.waitingFor = CloudRemoteVersion::Waiting::unlock;
  store.storeRemote(std::nullopt, v, CloudDelivery::incremental);
  CloudRemoteVersion older = v;
  older.ver = 1;

  db.write([&](Connection& c) {
    CloudSyncStore::setWaitingFor(c, generation, std::nullopt, older);
    EXPECT_TRUE(CloudSyncStore::deleteRemoteRow(c, generation, older).empty());
  });
  EXPECT_EQ(store.remoteVersion("e.note.n")->waitingFor, CloudRemoteVersion::Waiting::unlock);
  db.write([&](Connection& c) {
    CloudSyncStore::setWaitingFor(c, generation, CloudRemoteVersion::Waiting::dependency, v);
  });
  EXPECT_EQ(scalar<std::string>(db, "SELECT waitingFor FROM ck_remote"), "dependency");
  db.write([&](Connection& c) { CloudSyncStore::setWaitingFor(c, generation, std::nullopt, v); });
  EXPECT_EQ(scalar<std::string>(db, "SELECT waitingFor FROM ck_remote"), std::nullopt);
  store.setRemoteWaiting(CloudRemoteVersion::Waiting::unlock, "e.note.n");
  EXPECT_EQ(scalar<std::string>(db, "SELECT waitingFor FROM ck_remote"), "unlock");
  test::exec(db, "UPDATE ck_remote SET waitingFor=NULL");

  EXPECT_EQ(
      test::errorOf<Error>([&] {
        db.write([&](Connection& c) { CloudSyncStore::deleteRemoteRow(c, generation + 1, v); });
      }),
      Error::staleAccountGeneration(generation, generation + 1));
  store.setFenced(true);
  EXPECT_EQ(test::errorOf<Error>([&] {
              db.write([&](Connection& c) {
                CloudSyncStore::setWaitingFor(c, generation + 1, std::nullopt, v);
              });
            }),
            Error::accountFenced());
  store.setFenced(false);

  // A file the row held is freed unless a quarantine entry still pins it.
  store.quarantineRecord(std::nullopt, {"other", "r", std::nullopt, "raw"},
                         {{"f", "/pins/v", 1, "h"}});
  test::exec(db, "UPDATE ck_remote SET sealed=NULL, sealedPath='/pins/v', sealedSha256='h'");
  EXPECT_TRUE(db.write([&](Connection& c) {
                  return CloudSyncStore::deleteRemoteRow(c, generation, v);
                }).empty());
  store.releaseQuarantine("other");
  store.storeRemote(std::nullopt, v, CloudDelivery::incremental);
  test::exec(db, "UPDATE ck_remote SET sealed=NULL, sealedPath='/pins/v', sealedSha256='h'");
  EXPECT_EQ(
      db.write([&](Connection& c) { return CloudSyncStore::deleteRemoteRow(c, generation, v); }),
      (Paths{"/pins/v"}));
}

TEST_F(CloudStoreTest, SettlingAVersionRebuildsItsRecordInQuarantine) {
  const std::int64_t generation = bind();
  const CloudEntityRef n = noteRef("n");
  CloudRemoteVersion inlineVersion = versionOf(n, "i1", 2, "s2", std::string("ci\0pher", 7));
  inlineVersion.blobRefs = {"b1"};
  store.storeRemote(std::nullopt, inlineVersion, CloudDelivery::incremental);
  CloudRemoteVersion other = inlineVersion;
  other.sid = "s9";
  const auto settle = [&](const CloudRemoteVersion& v) {
    return db.write([&](Connection& c) {
      return store.settleRemote(c, generation, v, 7, "payload:unreadable");
    });
  };
  EXPECT_TRUE(settle(other).empty());
  EXPECT_EQ(count("ck_quarantine"), 0);
  EXPECT_TRUE(settle(inlineVersion).empty());
  EXPECT_EQ(count("ck_remote"), 0);
  const CloudQuarantineRow row =
      *db.read([](Connection& c) { return CloudSyncStore::quarantineRow(c, "e.note.n"); });
  CloudRecord record;
  record.name = "e.note.n";
  record.systemFields = "sys:s2";
  record.fields = {{"v", CloudValue::integer(1)},
                   {"etype", CloudValue::string("note")},
                   {"eid", CloudValue::string("n")},
                   {"inc", CloudValue::string("i1")},
                   {"incs", CloudValue::strings({})},
                   {"ver", CloudValue::integer(2)},
                   {"sid", CloudValue::string("s2")},
                   {"sids", CloudValue::strings({"s2"})},
                   {"blobs", CloudValue::strings({"b1"})},
                   {"cipher", CloudValue::bytes(std::string("ci\0pher", 7))}};
  EXPECT_EQ(row, (CloudQuarantineRow{"e.note.n",
                                     n,
                                     "payload:unreadable",
                                     1,
                                     CloudRecord::rawFieldsJSON(record),
                                     {},
                                     false,
                                     0}));

  // Held in a file: no cipher field, one pinned asset.
  test::exec(db, "DELETE FROM ck_quarantine");
  CloudRemoteVersion inFile = inlineVersion;
  inFile.sealed.reset();
  inFile.sealedPath = "/pins/f";
  inFile.sealedSha256 = "abc";
  store.storeRemote(std::nullopt, inFile, CloudDelivery::incremental);
  settle(inFile);
  const CloudQuarantineRow fileRow = store.allQuarantined().at(0);
  EXPECT_EQ(fileRow.pinnedAssets,
            (std::vector<CloudPinnedAsset>{{"cipherAsset", "/pins/f", 7, "abc"}}));
  EXPECT_EQ(CloudRecord::fromJSON(nlohmann::json::parse(fileRow.rawFields)).fields.count("cipher"),
            0u);

  // Taking the record in releases the entry only for byte-equal raw fields.
  const auto takeIn = [&](const std::string& raw) {
    return db.write([&](Connection& c) {
      return CloudSyncStore::quarantinedFields(c, generation, "e.note.n", raw);
    });
  };
  std::string changed = fileRow.rawFields;
  changed.back() = ' ';
  EXPECT_TRUE(takeIn(changed).empty());
  EXPECT_EQ(count("ck_quarantine"), 1);
  EXPECT_EQ(takeIn(fileRow.rawFields), (Paths{"/pins/f"}));
  EXPECT_EQ(count("ck_quarantine"), 0);
}

TEST_F(CloudStoreTest, AQuarantineRowCountsAttemptsAndKeepsTheUsersChoice) {
  const CloudEntityRef n = noteRef("n");
  const auto row = [&] { return store.allQuarantined().at(0); };
  const auto put = [&](const std::string& raw, std::vector<CloudPinnedAsset> assets) {
    return store.quarantineRecord(std::nullopt, {"e.note.n", "payload:unsupported", 1, raw},
                                  assets);
  };
  const CloudPinnedAsset a{"f", "/pins/a", 1, "h"}, b{"g", "/pins/b", 1, "h"};
  EXPECT_TRUE(put("raw", {a, b}).empty());
  EXPECT_EQ(row().attempts, 0);
  EXPECT_FALSE(row().ignoredByUser);
  EXPECT_EQ(scalar<std::string>(db, "SELECT firstSeen FROM ck_quarantine"), formatTimestamp(now));
  EXPECT_TRUE(store.isQuarantined(n));

  // Ignoring releases the files and unblocks the entity; the same raw fields keep the choice.
  EXPECT_EQ(store.ignoreQuarantined("e.note.n"), (Paths{"/pins/a", "/pins/b"}));
  EXPECT_FALSE(store.isQuarantined(n));
  EXPECT_EQ(scalar<std::string>(db, "SELECT pinnedAssets FROM ck_quarantine"), "[]");
  EXPECT_TRUE(store.ignoreQuarantined("unknown").empty());
  now = test::storeTime(60);
  put("raw", {a, b});
  EXPECT_EQ(row().attempts, 1);
  EXPECT_TRUE(row().ignoredByUser);
  // A smaller list frees what it dropped, except a file another record still names.
  store.quarantineRecord(std::nullopt, {"other", "r", std::nullopt, "x"}, {});
  test::exec(db,
             "UPDATE ck_quarantine SET "
             "pinnedAssets='[{\"field\":\"g\",\"path\":\"/pins/b\",\"sha256\":\"h\",\"size\":1}]' "
             "WHERE recordName='other'");
  EXPECT_EQ(put("raw-2", {}), (Paths{"/pins/a"}));
  EXPECT_EQ(row().attempts, 0);
  EXPECT_FALSE(row().ignoredByUser);
  EXPECT_EQ(
      scalar<std::string>(db, "SELECT firstSeen FROM ck_quarantine WHERE recordName='e.note.n'"),
      formatTimestamp(test::storeTime()));

  // A name that is no entity's blocks nothing.
  store.quarantineRecord(std::nullopt, {"keyBundle", "r", std::nullopt, "x"}, {});
  EXPECT_EQ(
      db.read([](Connection& c) { return CloudSyncStore::quarantineRow(c, "keyBundle"); })->entity,
      std::nullopt);
  EXPECT_EQ(db.read([](Connection& c) { return CloudSyncStore::quarantinedRecordNames(c); }),
            (std::set<std::string>{"e.note.n", "keyBundle", "other"}));
}

TEST_F(CloudStoreTest, QuarantiningFollowsTheFenceThenTheGeneration) {
  const std::int64_t generation = bind();
  const CloudQuarantineRecord record{"e.note.n", "r", std::nullopt, "raw"};
  EXPECT_EQ(test::errorOf<Error>([&] { store.quarantineRecord(generation - 1, record, {}); }),
            Error::staleAccountGeneration(generation, generation - 1));
  store.setFenced(true);
  EXPECT_EQ(test::errorOf<Error>([&] { store.quarantineRecord(generation - 1, record, {}); }),
            Error::accountFenced());
  EXPECT_EQ(count("ck_quarantine"), 0);
}

TEST_F(CloudStoreTest, AMissingEntityKeepsItsFirstDetection) {
  const std::int64_t generation = bind();
  const CloudEntityRef n = noteRef("n");
  EXPECT_EQ(test::errorOf<Error>([&] { store.recordMissing(std::nullopt, n, "gone"); }),
            Error::of(Kind::noBasePair, "e.note.n"));
  putPair(pairOf(n, "O", 3, "a", {"X", "Y", "Z", "W"}));
  store.recordMissing(generation, n, "first");
  now = test::storeTime(99);
  test::exec(db, "UPDATE ck_record SET ver=7");
  store.recordMissing(std::nullopt, n, "second");
  EXPECT_EQ(store.missingRow(n), (CloudMissingRow{n, 3, "O", "second"}));
  EXPECT_EQ(scalar<std::string>(db, "SELECT detectedAt FROM ck_missing"),
            formatTimestamp(test::storeTime()));
  EXPECT_EQ(store.allMissing().size(), 1u);
  EXPECT_EQ(test::errorOf<Error>([&] { store.recordMissing(generation + 5, n, "x"); }),
            Error::staleAccountGeneration(generation, generation + 5));

  EXPECT_EQ(store.planIncarnation(n, "N"), (CloudIncarnationPlan{"N", {"O", "X", "Y", "Z"}}));
  for (const char* reused : {"O", "X", "W"})
    EXPECT_EQ(test::errorOf<Error>([&] { store.planIncarnation(n, reused); }),
              Error::of(Kind::incarnationReused, reused));
  // The missing row's incarnation, even after the pair moved to another one.
  test::exec(db, "UPDATE ck_record SET inc='P', supersededIncs='[]'");
  EXPECT_EQ(test::errorOf<Error>([&] { store.planIncarnation(n, "O"); }),
            Error::of(Kind::incarnationReused, "O"));
  quarantine(n);
  EXPECT_EQ(test::errorOf<Error>([&] { store.planIncarnation(n, "N"); }),
            Error::of(Kind::entityFenced, "e.note.n"));
  test::exec(db, "DELETE FROM ck_quarantine");
  store.clearMissing(n);
  EXPECT_EQ(store.missingRow(n), std::nullopt);
  EXPECT_EQ(test::errorOf<Error>([&] { store.planIncarnation(n, "N"); }),
            Error::of(Kind::noBasePair, "e.note.n"));
}

TEST_F(CloudStoreTest, OnlyABaselessSendOfAnotherIncarnationCreatesTheRecordAnew) {
  const std::int64_t generation = bind();
  const auto fresh = [&](const CloudEntityRef& e) {
    return db.read([&](Connection& c) { return CloudSyncStore::hasFreshIncarnationSend(c, e); });
  };
  const CloudEntityRef unknown = noteRef("u"), based = noteRef("b");
  store.insertInflight(test::sendOf(unknown, "a1", generation, std::nullopt, "N"));
  EXPECT_FALSE(fresh(unknown));
  const CloudBasePair pair = pairOf(based, "O", 1, "a");
  putPair(pair);
  CloudInflight withBase = test::sendOf(based, "a2", generation, pair);
  withBase.inc = "N";
  store.insertInflight(withBase);
  EXPECT_FALSE(fresh(based));
  EXPECT_EQ(db.read([](Connection& c) { return CloudSyncStore::allRecordKeys(c); }),
            (std::vector<CloudEntityRef>{based}));
}

}  // namespace
}  // namespace kivo
