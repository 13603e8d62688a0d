#include "cloudpublish/cloud_publisher.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <variant>
#include <vector>

#include "cloudpublish/cloud_publish_fixture.h"
#include "foundation/durable_file.h"
#include "syncwire/sync_wire.h"

namespace kivo {
namespace {

using test::CloudPublishTest;

std::string padded(int i) {
  std::string text = std::to_string(i);
  return std::string(3 - text.size(), '0') + text;
}

CloudInflight craftedSend(const std::string& id, const std::string& attemptId,
                          std::int64_t generation, std::size_t sealedBytes, Timestamp at) {
  CloudInflight send;
  send.entity = {"note", id};
  send.localId = id;
  send.generation = 1;
  send.attemptId = attemptId;
  send.inc = "inc-" + id;
  send.sealed = std::string(sealedBytes, 's');
  send.accountGeneration = generation;
  send.preparedAt = at;
  send.sids = {attemptId};
  return send;
}

ino_t inodeOf(const std::filesystem::path& file) {
  struct stat info {};
  EXPECT_EQ(::stat(file.c_str(), &info), 0) << file;
  return info.st_ino;
}

TEST_F(CloudPublishTest, AnEmptyLibraryPassReportsNothing) {
  EXPECT_EQ(publisher_.publish(), CloudPublishReport{});
}

TEST_F(CloudPublishTest, APassPreparesAHundredKeyBundlesFirstThenAttachmentsThenByTypeAndId) {
  // 150 deletions of entities new to the cloud, listed out of order on purpose.
  std::vector<std::string> expected;
  for (int i = 49; i >= 0; --i) markDirty("tagPreference", "t" + padded(i));
  for (int i = 9; i >= 0; --i) markDirty("setting", "s" + padded(i));
  for (int i = 49; i >= 0; --i) markDirty("note", "n" + padded(i));
  for (int i = 29; i >= 0; --i) markDirty("attachment", "a" + padded(i));
  for (int i = 9; i >= 0; --i) markDirty("keyBundle", "k" + padded(i));
  for (int i = 0; i < 10; ++i) expected.push_back("keyBundle:k" + padded(i));
  for (int i = 0; i < 30; ++i) expected.push_back("attachment:a" + padded(i));
  for (int i = 0; i < 50; ++i) expected.push_back("note:n" + padded(i));
  for (int i = 0; i < 10; ++i) expected.push_back("setting:s" + padded(i));

  EXPECT_EQ(publisher_.prepare(CloudPublisher::passLimit).size(), 100u);
  EXPECT_EQ(test::textColumn(db_,
                             "SELECT entityType || ':' || localId FROM ck_inflight "
                             "ORDER BY preparedAt, attemptId"),
            expected);
  EXPECT_EQ(count("SELECT COUNT(*) FROM sync_dirty"), 150);

  // The pass sends those and prepares the 50 tag preferences left.
  const CloudPublishReport first = publisher_.publish();
  EXPECT_EQ(first.prepared, 50);
  EXPECT_EQ(first.submitted, 150);
  EXPECT_EQ(first.saved, 150);
  EXPECT_EQ(count("SELECT COUNT(*) FROM sync_dirty"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM ck_inflight"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM ck_record"), 150);
  EXPECT_EQ(publisher_.publish(), CloudPublishReport{});
}

TEST_F(CloudPublishTest, ANoteGoesOutSealedAndItsNextSaveChainsOnTheRecordedOne) {
  insert("n-1", "# Trip\n\nPack the tent.\n");
  const CloudPublishReport first = publisher_.publish();
  EXPECT_EQ(first.prepared, 1);
  EXPECT_EQ(first.saved, 1);

  const CloudEntityRef entity{"note", "n-1"};
  const std::optional<CloudEntityHeader> header = cloudHeader(entity);
  ASSERT_TRUE(header);
  EXPECT_EQ(header->ver, 1);
  EXPECT_EQ(header->inc.size(), 22u);
  EXPECT_EQ(header->sids, std::vector<std::string>{header->sid});
  const CloudPayloadSealer sealer(test::kPublishAccount, vaultKey_);
  const OpenedPayload opened = sealer.open(header->payload.bytes, SyncEntityType::note, "n-1");
  ASSERT_TRUE(std::holds_alternative<OpenedPayload::Live>(opened.value));
  EXPECT_NE(std::get<OpenedPayload::Live>(opened.value).bytes.find("Pack the tent."),
            std::string::npos);

  // A base whose chain is full: the next save keeps its own id and the first seven.
  std::optional<CloudBasePair> base = cloudStore_.basePair(entity);
  ASSERT_TRUE(base);
  EXPECT_EQ(base->sids, header->sids);
  base->sids = {header->sid, "o2", "o3", "o4", "o5", "o6", "o7", "o8"};
  db_.write([&](Connection& c) { CloudSyncStore::upsertBasePair(c, *base); });
  exec("UPDATE note SET text='# Trip\n\nPack the stove.\n' WHERE id='n-1'");
  const std::vector<CloudInflight> sends = publisher_.prepare(CloudPublisher::passLimit);
  ASSERT_EQ(sends.size(), 1u);
  const CloudInflight& next = sends.front();
  EXPECT_EQ(next.baseVer, 1);
  EXPECT_EQ(next.inc, header->inc);
  EXPECT_EQ(next.baseSystemFields, base->systemFields);
  EXPECT_EQ(next.sids, (std::vector<std::string>{next.attemptId, header->sid, "o2", "o3", "o4",
                                                 "o5", "o6", "o7"}));

  const CloudPublishReport second = publisher_.publish();
  EXPECT_EQ(second.saved, 1);
  EXPECT_EQ(cloudHeader(entity)->ver, 2);
  EXPECT_EQ(cloudHeader(entity)->sid, next.attemptId);
}

TEST_F(CloudPublishTest, ADeletedEntityGoesOutAsAStampAndIsNotPreparedTwiceWhileInFlight) {
  markDirty("note", "gone");
  ASSERT_EQ(publisher_.prepare(CloudPublisher::passLimit).size(), 1u);
  EXPECT_TRUE(publisher_.prepare(CloudPublisher::passLimit).empty());
  EXPECT_EQ(publisher_.publish().saved, 1);

  const std::optional<CloudEntityHeader> header = cloudHeader({"note", "gone"});
  ASSERT_TRUE(header);
  const CloudPayloadSealer sealer(test::kPublishAccount, vaultKey_);
  const OpenedPayload opened = sealer.open(header->payload.bytes, SyncEntityType::note, "gone");
  ASSERT_TRUE(std::holds_alternative<OpenedPayload::Deleted>(opened.value));
  EXPECT_GT(std::get<OpenedPayload::Deleted>(opened.value).atMillis, 0);
}

TEST_F(CloudPublishTest, ABlockedEntityIsNotPreparedAndKeepsItsDirtyRow) {
  const CloudEntityRef entity{"note", "n-b"};
  const std::vector<std::pair<std::string, std::function<void()>>> blocks = {
      {"quarantined",
       [&] {
         cloudStore_.quarantineRecord(std::nullopt,
                                      {entity.recordName(), "payload:invalid", 1, "{}"}, {});
       }},
      {"missing",
       [&] {
         db_.write([&](Connection& c) {
           CloudSyncStore::upsertBasePair(c, {entity, "sys", "anc", 1, "inc-b", {}, {"s1"}});
         });
         cloudStore_.recordMissing(std::nullopt, entity, "unknownItem");
       }},
      {"remote pending", [&] {
         CloudRemoteVersion version;
         version.recordName = entity.recordName();
         version.entity = entity;
         version.inc = "inc-b";
         version.ver = 1;
         version.sid = "s1";
         version.sids = {"s1"};
         version.systemFields = "sys";
         version.sealed = "sealed";
         version.receivedAt = at(0);
         cloudStore_.storeRemote(std::nullopt, version, CloudDelivery::incremental);
       }}};
  for (const auto& [name, block] : blocks) {
    SCOPED_TRACE(name);
    exec("DELETE FROM ck_quarantine");
    exec("DELETE FROM ck_missing");
    exec("DELETE FROM ck_remote");
    exec("DELETE FROM ck_record");
    block();
    markDirty("note", "n-b");
    EXPECT_TRUE(publisher_.isBlocked(entity));
    EXPECT_TRUE(publisher_.prepare(CloudPublisher::passLimit).empty());
    EXPECT_EQ(count("SELECT COUNT(*) FROM sync_dirty WHERE localId='n-b'"), 1);
    exec("DELETE FROM sync_dirty");
  }
}

TEST_F(CloudPublishTest, ASnapshotAboveTheInlineLimitTravelsAsAStagedFileUntilItsSaveIsRecorded) {
  const std::size_t limit = CloudRecordCodec::maxInlineCipherBytes;
  const CloudInflight inlined = craftedSend("small", "att-inline", generation_, limit, at(1));
  const CloudInflight staged = craftedSend("big", "att-staged", generation_, limit + 1, at(2));
  cloudStore_.insertInflight(inlined);
  cloudStore_.insertInflight(staged);

  const CloudRecord small = publisher_.buildRecord(inlined);
  EXPECT_EQ(*small.fields.at("cipher").asBytes(), inlined.sealed);
  EXPECT_FALSE(small.fields.contains("cipherAsset"));

  // The file is written once and reused while it holds the snapshot, written again when not.
  const std::filesystem::path file = publisher_.assetDirectory() / "att-staged.cipher";
  const CloudRecord big = publisher_.buildRecord(staged);
  EXPECT_EQ(*big.fields.at("cipherAsset").asAsset(), file);
  EXPECT_FALSE(big.fields.contains("cipher"));
  const ino_t written = inodeOf(file);
  publisher_.buildRecord(staged);
  EXPECT_EQ(inodeOf(file), written);
  writeFileDurably(file, "damaged");
  publisher_.buildRecord(staged);
  EXPECT_EQ(readFileIfExists(file), staged.sealed);

  crash_->arm("publisher.afterSubmit", 0);
  EXPECT_THROW(publisher_.publish(), CrashInjected);
  EXPECT_EQ(stagedFiles(), std::vector<std::string>{"att-staged.cipher"});
  EXPECT_EQ(cloudHeader({"note", "big"})->payload.kind, CloudEntityPayload::Kind::asset);
  EXPECT_EQ(cloudHeader({"note", "small"})->payload,
            CloudEntityPayload::inlineBytes(inlined.sealed));

  EXPECT_EQ(publisher_.publish().saved, 2);
  EXPECT_EQ(stagedFiles(), std::vector<std::string>{});

  // An attempt id that is no file name never names a staged file.
  const CloudInflight escaping = craftedSend("far", "../far", generation_, limit + 1, at(3));
  EXPECT_THROW(publisher_.buildRecord(escaping), CloudPublisherError);
  EXPECT_FALSE(std::filesystem::exists(publisher_.assetDirectory().parent_path() / "far.cipher"));
}

TEST_F(CloudPublishTest, AFailedReadOfTheSendsInFlightSweepsNoStagedFile) {
  cloudStore_.insertInflight(craftedSend("big", "keep", generation_, 10, at(1)));
  std::filesystem::create_directories(publisher_.assetDirectory());
  writeFileDurably(publisher_.assetDirectory() / "keep.cipher", "needed");
  writeFileDurably(publisher_.assetDirectory() / "left-over.cipher", "old");

  exec("ALTER TABLE ck_inflight RENAME TO ck_inflight_away");
  publisher_.sweepStagedFiles();
  EXPECT_EQ(stagedFiles(), (std::vector<std::string>{"keep.cipher", "left-over.cipher"}));

  exec("ALTER TABLE ck_inflight_away RENAME TO ck_inflight");
  publisher_.sweepStagedFiles();
  EXPECT_EQ(stagedFiles(), std::vector<std::string>{"keep.cipher"});
}

TEST_F(CloudPublishTest, ABlobUploadFailureHoldsBackOnlyItsOwnSend) {
  CloudInflight first = craftedSend("n-1", "att-1", generation_, 10, at(1));
  CloudInflight second = craftedSend("n-2", "att-2", generation_, 10, at(2));
  const std::string hash1(64, '1'), hash2(64, '2');
  first.blobRefs = {hash1};
  second.blobRefs = {hash2};
  cloudStore_.insertInflight(first);
  cloudStore_.insertInflight(second);
  blobs_->failing = {hash1};

  const CloudPublishReport report = publisher_.submit();
  EXPECT_EQ(report.submitted, 1);
  EXPECT_EQ(report.blocked, std::vector<CloudEntityRef>{first.entity});
  EXPECT_EQ(blobs_->uploaded, std::vector<std::string>{hash2});
  EXPECT_EQ(cloudStore_.inflight("att-1")->state, CloudInflight::State::prepared);
  EXPECT_EQ(cloudStore_.inflight("att-2")->state, CloudInflight::State::sending);
}

TEST_F(CloudPublishTest, AnUnknownEntityTypeEndsThePassAndKeepsWhatWasPreparedBeforeIt) {
  markDirty("attachment", "a1");
  markDirty("bogus", "x");
  markDirty("note", "n1");
  EXPECT_THROW(publisher_.prepare(CloudPublisher::passLimit), SyncProtocolError);
  EXPECT_EQ(test::textColumn(db_, "SELECT entityType || ':' || localId FROM ck_inflight"),
            std::vector<std::string>{"attachment:a1"});
  EXPECT_EQ(count("SELECT COUNT(*) FROM sync_dirty"), 3);
}

TEST_F(CloudPublishTest, OnlyPreparedSendsOfTheCurrentAccountGenerationAreSubmitted) {
  cloudStore_.insertInflight(craftedSend("old", "att-old", generation_, 10, at(1)));
  const std::int64_t current = cloudStore_.bumpGeneration();
  cloudStore_.insertInflight(craftedSend("ready", "att-ready", current, 10, at(2)));
  cloudStore_.insertInflight(craftedSend("caught", "att-caught", current, 10, at(3)));
  cloudStore_.beginSending("att-caught");

  const CloudPublishReport report = publisher_.submit();
  EXPECT_EQ(report.submitted, 1);
  EXPECT_EQ(report.blocked, std::vector<CloudEntityRef>{});
  EXPECT_EQ(inflightStates(), (std::vector<std::string>{"prepared", "sending", "sending"}));
  EXPECT_TRUE(cloudStore_.sendResult("att-ready"));
  EXPECT_FALSE(cloudStore_.sendResult("att-caught"));
  EXPECT_FALSE(cloudStore_.sendResult("att-old"));
}

TEST_F(CloudPublishTest, NothingIsPreparedOrSentUnlessTheLibraryPublishesToThisAccount) {
  markDirty("note", "n-1");
  cloudStore_.insertInflight(craftedSend("n-2", "att-2", generation_, 10, at(1)));
  struct Case {
    const char* name;
    const char* change;
    const char* undo;
  };
  const Case cases[] = {
      {"disabled", "UPDATE sync_control SET enabled=0 WHERE id=1",
       "UPDATE sync_control SET enabled=1 WHERE id=1"},
      {"other account", "UPDATE sync_control SET accountId='someone-else' WHERE id=1",
       "UPDATE sync_control SET accountId='acct-publish' WHERE id=1"},
      {"other backend", "UPDATE sync_control SET backend='cloudflare' WHERE id=1",
       "UPDATE sync_control SET backend='cloudkit' WHERE id=1"},
      {"fenced", "UPDATE ck_state SET fenced=1 WHERE id=1",
       "UPDATE ck_state SET fenced=0 WHERE id=1"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    exec(c.change);
    EXPECT_FALSE(publisher_.canPublish());
    EXPECT_EQ(publisher_.publish(), CloudPublishReport{});
    EXPECT_EQ(inflightStates(), std::vector<std::string>{"prepared"});
    exec(c.undo);
  }
  EXPECT_TRUE(publisher_.canPublish());
}

}  // namespace
}  // namespace kivo
