#include "clouddb/cloud_feed_sink.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <string>

#include "cloud_store_fixture.h"
#include "clouddb/cloud_quarantine.h"
#include "clouddb/in_memory_cloud_gateway.h"
#include "test_support/child_process.h"
#include "test_support/error_of.h"
#include "test_support/temp_dir.h"

namespace kivo {
namespace {

using namespace kivo::test;
namespace fs = std::filesystem;

void writeFile(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

// Every regular file under `root` but the cache marker, relative.
std::set<std::string> filesUnder(const fs::path& root) {
  std::set<std::string> files;
  if (!fs::exists(root)) return files;
  for (const auto& entry : fs::recursive_directory_iterator(root))
    if (entry.is_regular_file() && entry.path().filename() != "CACHEDIR.TAG")
      files.insert(fs::relative(entry.path(), root).string());
  return files;
}

std::set<std::string> listing(const fs::path& root) {
  std::set<std::string> entries;
  for (const auto& entry : fs::recursive_directory_iterator(root))
    entries.insert(fs::relative(entry.path(), root).string());
  return entries;
}

// An entity record of note `id`; with `asset`, its payload is a file holding those bytes.
CloudRecord noteRecord(const fs::path& folder, const std::string& id, std::int64_t ver,
                       const std::string& sealed, bool asset,
                       std::optional<std::string> systemFields = "sys") {
  CloudEntityHeader header;
  header.entityType = SyncEntityType::note;
  header.entityId = id;
  header.inc = "i1";
  header.ver = ver;
  header.sid = "s" + std::to_string(ver);
  header.sids = {header.sid};
  if (asset) {
    const fs::path file = folder / (id + "-" + std::to_string(ver));
    if (!fs::exists(file)) writeFile(file, sealed);
    header.payload = CloudEntityPayload::asset(file);
  } else {
    header.payload = CloudEntityPayload::inlineBytes(sealed);
  }
  CloudRecord record = CloudRecordCodec::encodeEntity(header);
  record.systemFields = std::move(systemFields);
  return record;
}

CloudRecord withVersion(CloudRecord record, std::int64_t v) {
  record.fields["v"] = CloudValue::integer(v);
  return record;
}

std::set<std::string> remoteNames(const CloudSyncStore& store) {
  std::set<std::string> names;
  for (const auto& version : store.allRemote()) names.insert(version.recordName);
  return names;
}

// Paths some row claims: payload copies of pending versions and the files of quarantined ones.
std::set<std::string> claimedPaths(const CloudSyncStore& store) {
  std::set<std::string> paths;
  for (const auto& version : store.allRemote())
    if (version.sealedPath) paths.insert(*version.sealedPath);
  for (const auto& row : store.allQuarantined())
    for (const auto& asset : row.pinnedAssets) paths.insert(asset.path);
  return paths;
}

class CloudFeedSinkTest : public CloudStoreTest {
 protected:
  CloudFeedSinkTest() { bind(); }

  std::unique_ptr<CloudFeedSink> makeSink(CloudFeedSink::Generation generation = {}) {
    return std::make_unique<CloudFeedSink>(
        store, CloudAssetPinner(pinned), crash, std::move(generation), [this] { return now; },
        [this](const CloudRecord& record) {
          ++decodes;
          return CloudFeedSink::decodeRecord(record);
        },
        [this](const CloudKeyBundleHeader&) { ++keyBundles; }, [this] { ++unreadableBundles; });
  }
  // What another device saved is in the cloud for this one to fetch.
  void send(const std::vector<CloudRecord>& records) {
    std::vector<CloudSave> saves;
    for (CloudRecord record : records) {
      record.systemFields.reset();
      saves.push_back({"a-" + record.name, sender.readGeneration(), std::move(record)});
    }
    senderGateway.save(saves);
  }
  std::unique_ptr<InMemoryCloudGateway> receiver() {
    CloudDatabaseGateway::Options options;
    options.pinDirectory = root.path() / "CloudGatewayPins";
    auto gateway = std::make_unique<InMemoryCloudGateway>(cloud, store, options);
    gateway->prepare();
    return gateway;
  }
  static std::int64_t scalarOf(const AppDatabase& db, const char* sql) {
    return *scalar<std::int64_t>(db, sql);
  }

  TempDir root;
  fs::path pinned = root.path() / "CloudPinned";
  fs::path fetched = root.path() / "fetched";
  std::shared_ptr<CrashPoint> crash = std::make_shared<CrashPoint>();
  int decodes = 0;
  int keyBundles = 0;
  int unreadableBundles = 0;

  InMemoryCloudDatabase cloud;
  AppDatabase senderDb = AppDatabase::inMemory();
  CloudSyncStore sender{senderDb};
  std::int64_t senderBound = sender.bindAccount("A", "iCloud.test", "KivoNotes", "hash-A");
  InMemoryCloudGateway senderGateway{cloud, sender, [this] {
                                       CloudDatabaseGateway::Options options;
                                       options.pinDirectory = root.path() / "SenderPins";
                                       return options;
                                     }()};
  bool senderReady = (senderGateway.prepare(), true);
};

TEST_F(CloudFeedSinkTest, AFetchedBatchBecomesPendingVersionsAndQuarantineRowsAndAgainOnlyEchoes) {
  send({noteRecord(fetched, "n1", 1, "sealed-1", true),
        withVersion(noteRecord(fetched, "n2", 1, "sealed-2", true), 3)});
  auto sink = makeSink();
  receiver()->fetchChanges(*sink);

  EXPECT_EQ(remoteNames(store), std::set<std::string>{"e.note.n1"});
  const auto version = store.remoteVersion("e.note.n1");
  ASSERT_TRUE(version && version->sealedPath);
  EXPECT_EQ(CloudAssetPinner(pinned).read(
                {"cipherAsset", *version->sealedPath, 8, *version->sealedSha256}),
            "sealed-1");
  const auto rows = store.allQuarantined();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].recordName, "e.note.n2");
  EXPECT_EQ(rows[0].reason, "version:3");
  EXPECT_EQ(rows[0].v, 3);
  EXPECT_TRUE(std::regex_search(rows[0].rawFields, std::regex("\"asset:[0-9a-f]{64}\"")))
      << rows[0].rawFields;
  EXPECT_EQ(rows[0].rawFields.find('/'), std::string::npos) << rows[0].rawFields;
  EXPECT_TRUE(store.loadEngineState());
  const std::set<std::string> files = filesUnder(pinned);
  EXPECT_EQ(files, claimedPaths(store));

  // A whole-zone fetch of a second session brings the same records: nothing new is kept.
  auto again = makeSink();
  receiver()->fetchChanges(*again);
  EXPECT_EQ(store.remoteVersion("e.note.n1"), version);
  EXPECT_EQ(filesUnder(pinned), claimedPaths(store));
  EXPECT_EQ(filesUnder(pinned).size(), 2u);
  EXPECT_EQ(count("ck_missing"), 0);
  EXPECT_EQ(sink->intake(noteRecord(fetched, "n1", 1, "sealed-1", true), false),
            CloudIntakeOutcome::echo);
  EXPECT_EQ(filesUnder(pinned).size(), 2u);
}

TEST_F(CloudFeedSinkTest, AFailedBatchKeepsWhatItStoredAndWithholdsTheStateUntilItIsTakenInWhole) {
  send(
      {noteRecord(fetched, "n1", 1, "sealed-1", false), noteRecord(fetched, "n2", 1, "s2", false)});
  int reads = 0;
  // The second record finds the account generation moved under it, once.
  auto sink =
      makeSink([&] { return ++reads == 2 ? store.readGeneration() - 1 : store.readGeneration(); });
  auto gateway = receiver();
  const auto stale = errorOf<CloudSyncStoreError>([&] { gateway->fetchChanges(*sink); });
  ASSERT_TRUE(stale);
  EXPECT_EQ(stale->kind(), CloudSyncStoreError::Kind::staleAccountGeneration);
  EXPECT_EQ(remoteNames(store), std::set<std::string>{"e.note.n1"});
  EXPECT_EQ(errorOf<CloudSinkError>([&] { sink->saveState("token"); }),
            CloudSinkError(CloudSinkError::Kind::stateWithheld));
  EXPECT_FALSE(store.loadEngineState());

  gateway->fetchChanges(*sink);
  EXPECT_EQ(remoteNames(store), (std::set<std::string>{"e.note.n1", "e.note.n2"}));
  EXPECT_TRUE(store.loadEngineState());
}

TEST_F(CloudFeedSinkTest, EntitiesTheCloudNoLongerHasBecomeMissing) {
  for (const std::string id : {"n1", "n2", "n3", "n4"}) putPair(pairOf(noteRef(id), "i1", 1, "a"));
  send({noteRecord(fetched, "n1", 2, "sealed-1", false)});
  quarantine(noteRef("n4"));
  auto sink = makeSink();
  receiver()->fetchChanges(*sink);
  // Not returned, quarantined, and returned anew.
  EXPECT_EQ(store.allMissing(),
            (std::vector<CloudMissingRow>{{noteRef("n2"), 1, "i1", "notReturnedByFullRefetch"},
                                          {noteRef("n3"), 1, "i1", "notReturnedByFullRefetch"}}));

  test::exec(db, "DELETE FROM ck_missing");
  // Deletions: of an unknown entity, the key bundle and a blob part nothing; of a known one a row.
  sink->receive({}, {"e.note.n9", "keybundle", "b.abc.1.0", "e.note.n2"});
  EXPECT_EQ(store.allMissing(),
            (std::vector<CloudMissingRow>{{noteRef("n2"), 1, "i1", "deletedInCloud"}}));
  store.setZoneState(CloudZoneState::removed(ZoneRemoval::purged));
  EXPECT_EQ(errorOf<CloudSinkError>([&] { sink->beginFullRefetch(); }),
            CloudSinkError(CloudSinkError::Kind::zoneRemoved));
}

TEST_F(CloudFeedSinkTest, RecordsThatAreNoEntityOfThisBuildAreParkedOrPassedBy) {
  auto sink = makeSink();
  CloudRecord blob;
  blob.name = "b.abc.1.0";
  blob.type = CloudRecordType::blobPart;
  CloudRecord bundle = CloudRecordCodec::encodeKeyBundle({"A", 1, "env"});
  CloudRecord brokenBundle = bundle;
  brokenBundle.fields.erase("rev");
  fs::create_directories(root.path() / "fetched");
  const std::set<std::string> before = listing(root.path());
  // Names that would climb out of the pinned folder stay names.
  CloudRecord dots = noteRecord(fetched, "d", 1, "x", true);
  dots.name = "..";
  CloudRecord climbing = noteRecord(fetched, "c", 1, "y", true);
  climbing.name = "a/../../x";
  const auto withoutSystemFields = noteRecord(fetched, "n5", 1, "z", false, std::nullopt);

  struct Case {
    CloudRecord record;
    CloudIntakeOutcome outcome;
  };
  for (const Case& c : std::vector<Case>{{blob, CloudIntakeOutcome::echo},
                                         {bundle, CloudIntakeOutcome::stored},
                                         {brokenBundle, CloudIntakeOutcome::quarantined},
                                         {dots, CloudIntakeOutcome::quarantined},
                                         {climbing, CloudIntakeOutcome::quarantined}})
    EXPECT_EQ(sink->intake(c.record, false), c.outcome) << c.record.name;
  EXPECT_EQ(keyBundles, 1);
  EXPECT_EQ(unreadableBundles, 1);
  EXPECT_EQ(errorOf<CloudIntakeError>([&] { sink->intake(withoutSystemFields, false); }),
            CloudIntakeError::missingSystemFields("e.note.n5"));

  std::map<std::string, std::string> reasons;
  for (const auto& row : store.allQuarantined()) reasons[row.recordName] = row.reason;
  EXPECT_EQ(reasons, (std::map<std::string, std::string>{{"..", "name-mismatch"},
                                                         {"a/../../x", "name-mismatch"},
                                                         {"keybundle", "missing-field:rev"}}));
  std::set<std::string> added = listing(root.path());
  for (const auto& entry : before) added.erase(entry);
  for (const auto& entry : added)
    EXPECT_TRUE(entry.starts_with("CloudPinned") || entry.starts_with("fetched")) << entry;
  EXPECT_EQ(filesUnder(pinned), claimedPaths(store));
  EXPECT_EQ(count("ck_remote"), 0);
}

TEST_F(CloudFeedSinkTest, QuarantineRetriesPayloadRowsOncePerBuildAndIgnoredRowsNever) {
  auto sink = makeSink();
  sink->intake(withVersion(noteRecord(fetched, "q1", 1, "x", true), 3), false);
  // A payload the last build refused, whose record this build reads.
  store.quarantineRecord(std::nullopt,
                         {"e.note.q2", "payload:undecodable", 1,
                          CloudRecord::rawFieldsJSON(noteRecord(fetched, "q2", 1, "ok", false))},
                         {});
  store.quarantineRecord(std::nullopt, {"e.note.q3", "payload:unsupported", 1, "{}"}, {});
  const CloudQuarantine quarantine(store, CloudAssetPinner(pinned), *sink);
  EXPECT_EQ(quarantine.summary(), (CloudQuarantineSummary{2, 1, 0}));

  decodes = 0;
  EXPECT_EQ(quarantine.retry("2"),
            (CloudQuarantineRetryReport{{"e.note.q2"}, {"e.note.q1", "e.note.q3"}}));
  EXPECT_EQ(decodes, 2);
  EXPECT_EQ(remoteNames(store), std::set<std::string>{"e.note.q2"});
  EXPECT_EQ(*scalar<std::string>(db, "SELECT lastAppBuild FROM ck_state"), "2");

  decodes = 0;
  EXPECT_EQ(quarantine.retry("2"),
            (CloudQuarantineRetryReport{{}, {"e.note.q1", "e.note.q2", "e.note.q3"}}));
  EXPECT_EQ(decodes, 1);
  decodes = 0;
  quarantine.retry(std::nullopt);
  EXPECT_EQ(decodes, 1);
  EXPECT_EQ(*scalar<std::string>(db, "SELECT lastAppBuild FROM ck_state"), "2");

  quarantine.ignore("e.note.q1");
  EXPECT_EQ(quarantine.summary(), (CloudQuarantineSummary{1, 1, 1}));
  EXPECT_EQ(filesUnder(pinned), std::set<std::string>{});
  // A new build offers the payload rows again: the one already pending needs nothing more, and
  // raw fields that no longer read as a record stay.
  decodes = 0;
  EXPECT_EQ(quarantine.retry("3"), (CloudQuarantineRetryReport{{"e.note.q2"}, {"e.note.q3"}}));
  EXPECT_EQ(decodes, 1);
  EXPECT_EQ(remoteNames(store), std::set<std::string>{"e.note.q2"});
  // The same content fetched again after it was ignored pins and writes nothing.
  const std::string before = dumpDatabase(db);
  EXPECT_EQ(sink->intake(withVersion(noteRecord(fetched, "q1", 1, "x", true), 3), false),
            CloudIntakeOutcome::quarantined);
  EXPECT_EQ(dumpDatabase(db), before);
  EXPECT_EQ(filesUnder(pinned), std::set<std::string>{});
}

TEST_F(CloudFeedSinkTest, ARetryWhosePinnedCopyChangedStopsAndRecordsNoBuild) {
  auto sink = makeSink();
  sink->intake(withVersion(noteRecord(fetched, "q1", 1, "sealed", true), 3), false);
  const CloudQuarantineRow row = store.allQuarantined().at(0);
  ASSERT_EQ(row.pinnedAssets.size(), 1u);
  writeFile(CloudAssetPinner(pinned).fileURL(row.pinnedAssets[0].path), "seal");
  const CloudQuarantine quarantine(store, CloudAssetPinner(pinned), *sink);
  EXPECT_EQ(errorOf<CloudIntakeError>([&] { quarantine.retry("7"); }),
            CloudIntakeError::pinMismatch(row.pinnedAssets[0].path));
  EXPECT_EQ(scalar<std::string>(db, "SELECT lastAppBuild FROM ck_state"), std::nullopt);
  EXPECT_EQ(store.allQuarantined(), std::vector<CloudQuarantineRow>{row});
}

TEST_F(CloudFeedSinkTest, TheBasicIntakeTakesEntityRecordsAndRefusesOthersByName) {
  CloudBasicRemoteIntake intake(store, pinned, [this] { return now; });
  CloudRecord blob = CloudRecordCodec::encodeBlobPart(
      {std::string(64, 'a'), 2, 3, 2'097'152, 5'242'880, std::string(64, 'b'), fetched / "part"});
  writeFile(fetched / "part", "part");
  EXPECT_EQ(errorOf<CloudIntakeError>([&] { intake.intake(blob, false); }),
            CloudIntakeError::notAnEntity(blob.name));
  EXPECT_EQ(errorOf<CloudIntakeError>([&] {
              intake.intake(noteRecord(fetched, "n0", 1, "x", true, std::nullopt), false);
            }),
            CloudIntakeError::missingSystemFields("e.note.n0"));
  EXPECT_EQ(count("ck_remote") + count("ck_quarantine"), 0);
  EXPECT_EQ(filesUnder(pinned), std::set<std::string>{});

  const CloudRecord record = noteRecord(fetched, "n1", 1, "sealed-1", true);
  EXPECT_EQ(intake.intake(record, false), CloudIntakeOutcome::stored);
  EXPECT_EQ(intake.intake(record, false), CloudIntakeOutcome::echo);
  EXPECT_EQ(filesUnder(pinned), claimedPaths(store));
  CloudRecord unreadable = withVersion(noteRecord(fetched, "n2", 1, "x", false), 2);
  unreadable.fields["v"] = CloudValue::string("2");
  EXPECT_EQ(intake.intake(unreadable, false), CloudIntakeOutcome::quarantined);
  const auto row = store.allQuarantined().at(0);
  EXPECT_EQ(row.reason, "field-shape:v");
  EXPECT_EQ(row.v, std::nullopt);
  EXPECT_EQ(row.rawFields, CloudRecord::rawFieldsJSON(unreadable));
}

// ---- Crash safety ------------------------------------------------------------------------------

// The batch of the crash runs: two asset payloads, one record this build cannot read, one inline.
std::vector<CloudRecord> crashBatch(const fs::path& root) {
  const fs::path folder = root / "fetched";
  return {noteRecord(folder, "r1", 1, "sealed-r1", true),
          withVersion(noteRecord(folder, "r2", 1, "sealed-r2", true), 3),
          noteRecord(folder, "r3", 1, "sealed-r3", true),
          noteRecord(folder, "r4", 1, "sealed-r4", false)};
}

void takeBatch(const AppDatabase& db, const fs::path& root, std::shared_ptr<CrashPoint> crash) {
  CloudFeedSink sink(CloudSyncStore(db), CloudAssetPinner(root / "CloudPinned"), std::move(crash),
                     {}, [] { return storeTime(); }, {}, {}, {});
  sink.receive(crashBatch(root), {});
  sink.saveState("token");
}

// Takes the batch in on the library at `args[1]` and is killed at `args[2]` after `args[3]`
// hits that pass.
KIVO_CHILD_ROUTINE(feedSinkUntilKilled) {
  const AppDatabase db(args.at(1));
  auto crash = std::make_shared<CrashPoint>();
  crash->arm(args.at(2), std::stoll(args.at(3)), CrashPoint::Mode::kill);
  takeBatch(db, args.at(0), crash);
  return 0;
}

TEST(CloudFeedSinkCrash, AFetchKilledAtAnyStepAndRunAgainKeepsEachVersionOnceAndNoStrayFile) {
  const std::vector<std::pair<std::string, int>> points = {
      {"sink.beforeRecord", 0},   {"sink.afterPin", 0},    {"sink.afterPin", 1},
      {"sink.afterRecord", 0},    {"sink.afterRecord", 2}, {"sink.beforeRecord", 3},
      {"sink.beforeStateSave", 0}};
  for (const auto& [label, passes] : points) {
    const std::string at = label + "#" + std::to_string(passes);
    TempDir root;
    const fs::path file = root.path() / "library.db";
    {
      const AppDatabase db(file);
      CloudSyncStore(db).bindAccount("A", "iCloud.test", "KivoNotes", "hash-A");
      crashBatch(root.path());
    }
    ChildProcess child =
        ChildProcess::start("feedSinkUntilKilled",
                            {root.path().string(), file.string(), label, std::to_string(passes)});
    const int status = child.wait();
    ASSERT_TRUE(WIFSIGNALED(status)) << at << " " << status;
    EXPECT_EQ(WTERMSIG(status), SIGKILL) << at;

    const AppDatabase db(file);
    takeBatch(db, root.path(), CrashPoint::disabled());
    const CloudSyncStore store(db);
    EXPECT_EQ(remoteNames(store), (std::set<std::string>{"e.note.r1", "e.note.r3", "e.note.r4"}))
        << at;
    EXPECT_EQ(store.allQuarantined().size(), 1u) << at;
    EXPECT_EQ(store.loadEngineState(), "token") << at;
    const CloudAssetPinner pinner(root.path() / "CloudPinned");
    for (const auto& version : store.allRemote())
      if (version.sealedPath) {
        EXPECT_EQ(pinner.read({"cipherAsset", *version.sealedPath, 9, *version.sealedSha256}),
                  "sealed-" + version.entity.entityId)
            << at;
      }
    // A day later the sweep takes exactly the copies nothing claims.
    const std::set<std::string> claimed = claimedPaths(store);
    const auto swept =
        pinner.sweep(db, std::chrono::system_clock::now() + std::chrono::hours(25), 86'400);
    for (const std::string& path : swept) EXPECT_FALSE(claimed.contains(path)) << at << path;
    EXPECT_EQ(filesUnder(root.path() / "CloudPinned"), claimed) << at;
    EXPECT_EQ(claimed.size(), 3u) << at;
  }
}

}  // namespace
}  // namespace kivo
