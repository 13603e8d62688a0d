#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "clouddb/cloud_sync_store_error.h"
#include "cloudpublish/cloud_publish_fixture.h"

namespace kivo {
namespace {

using test::CloudPublishTest;
using Operation = InMemoryCloudDatabase::Operation;

std::vector<CloudEntityRef> entities(CloudEntityRef entity) { return {std::move(entity)}; }

class CloudPublishOutcomeTest : public CloudPublishTest {
 protected:
  // Notes published once, so that they have a base pair and a record in the cloud.
  void published(const std::vector<std::string>& ids) {
    for (const auto& id : ids) insert(id, "# " + id + "\n\nFirst.\n");
    ASSERT_EQ(publisher_.publish().saved, static_cast<std::int64_t>(ids.size()));
  }
  void edit(const std::string& id, const std::string& body) {
    exec("UPDATE note SET text=? WHERE id=?", "# " + id + "\n\n" + body + "\n", id);
  }
  std::vector<std::string> attempts() {
    return test::textColumn(db_, "SELECT attemptId FROM ck_inflight ORDER BY preparedAt");
  }
};

TEST_F(CloudPublishOutcomeTest, ABatchThatFailsLeavesEverySendUnknownAndTheNextPassSettlesEach) {
  struct Case {
    const char* name;
    bool reachedTheCloud;
    std::int64_t requeued;
  };
  for (const Case& c : {Case{"never arrived", false, 3}, Case{"arrived", true, 0}}) {
    SCOPED_TRACE(c.name);
    const std::string prefix = c.reachedTheCloud ? "in-" : "out-";
    for (const char* id : {"1", "2", "3"}) insert(prefix + id, std::string("# Note ") + id);
    gateway_.failNext = true;
    gateway_.commitFirst = c.reachedTheCloud;
    EXPECT_THROW(publisher_.publish(), std::runtime_error);
    EXPECT_EQ(inflightStates(), (std::vector<std::string>{"unknown", "unknown", "unknown"}));
    // Whatever the cloud answered is lost with the failure.
    exec("DELETE FROM ck_send_result");
    const std::vector<std::string> sent = attempts();
    const std::int64_t writes = cloud_.callCount(Operation::write);

    gateway_.fetched.clear();
    const CloudPublishReport next = publisher_.publish();
    ASSERT_EQ(gateway_.fetched.size(), 1u);
    EXPECT_EQ(gateway_.fetched.front(),
              (std::vector<std::string>{"e.note." + prefix + "1", "e.note." + prefix + "2",
                                        "e.note." + prefix + "3"}));
    EXPECT_EQ(next.requeued, c.requeued);
    EXPECT_EQ(next.saved, 3);
    // A save that landed is recorded from its record; one that did not goes again.
    EXPECT_EQ(cloud_.callCount(Operation::write), writes + (c.reachedTheCloud ? 0 : 1));
    for (int i = 0; i < 3; ++i) {
      const CloudEntityRef entity{"note", prefix + std::to_string(i + 1)};
      EXPECT_EQ(cloudHeader(entity)->sid, sent[static_cast<std::size_t>(i)]);
      EXPECT_EQ(cloudStore_.basePair(entity)->ver, 1);
    }
    EXPECT_EQ(count("SELECT COUNT(*) FROM ck_inflight"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM sync_dirty"), 0);
  }
}

TEST_F(CloudPublishOutcomeTest, AnAnswerLostAfterTheCloudSavedIsRecordedOnceWithoutASecondSave) {
  insert("n-1", "# Trip");
  cloud_.loseNextResponse();
  const CloudPublishReport first = publisher_.publish();
  EXPECT_EQ(first.submitted, 1);
  EXPECT_EQ(first.saved, 0);
  EXPECT_EQ(inflightStates(), std::vector<std::string>{"unknown"});
  const std::string attempt = attempts().front();
  const std::int64_t writes = cloud_.callCount(Operation::write);

  const CloudPublishReport second = publisher_.publish();
  EXPECT_EQ(second.saved, 1);
  EXPECT_EQ(second.requeued, 0);
  EXPECT_EQ(second.submitted, 0);
  EXPECT_EQ(cloud_.callCount(Operation::write), writes);
  const std::optional<CloudBasePair> pair = cloudStore_.basePair({"note", "n-1"});
  ASSERT_TRUE(pair);
  EXPECT_EQ(pair->ver, 1);
  EXPECT_EQ(pair->sids, std::vector<std::string>{attempt});
  EXPECT_EQ(cloudHeader({"note", "n-1"})->ver, 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM ck_inflight"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM sync_dirty"), 0);
  EXPECT_EQ(publisher_.publish(), CloudPublishReport{});
}

TEST_F(CloudPublishOutcomeTest, AQuotaRefusalIsHeldAndRequeuedUnchanged) {
  cloud_.failRecord("e.note.n-1", LocalCloudWriteResult::Kind::quotaExceeded);
  insert("n-1", "# Trip");
  const CloudPublishReport report = publisher_.publish();
  EXPECT_EQ(report.submitted, 1);
  EXPECT_EQ(report.quotaHeld, 1);
  EXPECT_EQ(report.requeued, 1);
  EXPECT_EQ(report.saved, 0);
  EXPECT_EQ(inflightStates(), std::vector<std::string>{"prepared"});
  EXPECT_EQ(count("SELECT COUNT(*) FROM ck_send_result"), 0);
}

TEST_F(CloudPublishOutcomeTest, AnUnknownItemPausesAnEntityTheCloudHadAndRequeuesANewOne) {
  published({"known"});
  memoryGateway_.deleteRecords({"e.note.known"});
  edit("known", "Second.");
  cloud_.failRecord("e.note.new", LocalCloudWriteResult::Kind::unknownItem);
  insert("new", "# New");

  const CloudPublishReport report = publisher_.publish();
  EXPECT_EQ(report.paused, entities({"note", "known"}));
  EXPECT_EQ(report.requeued, 1);
  const std::vector<CloudMissingRow> missing = cloudStore_.allMissing();
  ASSERT_EQ(missing.size(), 1u);
  EXPECT_EQ(missing.front().entity, (CloudEntityRef{"note", "known"}));
  EXPECT_EQ(missing.front().reason, "unknownItem");
  EXPECT_EQ(missing.front().lastVer, 1);

  // Paused: neither settled nor sent again while the missing row stays.
  const CloudPublishReport later = publisher_.submit();
  EXPECT_EQ(later.submitted, 1);
  EXPECT_EQ(publisher_.resolveUnknownSends().blocked, entities({"note", "known"}));
}

TEST_F(CloudPublishOutcomeTest, EachStoredOutcomeMovesItsSendAsItsKindSays) {
  struct Case {
    CloudSaveOutcome outcome;
    const char* state;
    std::int64_t requeued;
    std::int64_t quotaHeld;
  };
  using Kind = CloudSaveOutcome::Kind;
  const Case cases[] = {
      {CloudSaveOutcome::failed("mapping"), "unknown", 0, 0},
      {CloudSaveOutcome::of(Kind::offline), "unknown", 0, 0},
      {CloudSaveOutcome::of(Kind::quotaExceeded), "prepared", 1, 1},
      {CloudSaveOutcome::of(Kind::limitExceeded), "prepared", 1, 0},
      {CloudSaveOutcome::of(Kind::zoneNotFound), "prepared", 1, 0},
      {CloudSaveOutcome::of(Kind::unauthenticated), "prepared", 1, 0},
      {CloudSaveOutcome::of(Kind::fenced), "prepared", 1, 0},
      {CloudSaveOutcome::of(Kind::unknownItem), "prepared", 1, 0},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(cloudSaveOutcomeName(c.outcome.kind()));
    exec("DELETE FROM ck_inflight");
    const std::string attempt = "att-" + std::to_string(++n);
    CloudInflight send;
    send.entity = {"note", "n-" + std::to_string(n)};
    send.localId = send.entity.entityId;
    send.attemptId = attempt;
    send.inc = "inc";
    send.sealed = "sealed";
    send.accountGeneration = generation_;
    send.preparedAt = at(n);
    cloudStore_.insertInflight(send);
    cloudStore_.beginSending(attempt);
    cloudStore_.recordSendResult(attempt, generation_, c.outcome);

    const CloudPublishReport report = publisher_.collectResults();
    EXPECT_EQ(inflightStates(), std::vector<std::string>{c.state});
    EXPECT_EQ(report.requeued, c.requeued);
    EXPECT_EQ(report.quotaHeld, c.quotaHeld);
    EXPECT_FALSE(cloudStore_.sendResult(attempt));
  }
}

TEST_F(CloudPublishOutcomeTest, AConflictCarryingThisVerySaveRecordsItAndAnUnreadableOneBlocks) {
  struct Case {
    const char* name;
    std::int64_t recordVersion;
    std::int64_t saved;
    std::size_t blocked;
    std::int64_t quarantined;
  };
  int n = 0;
  for (const Case& c : {Case{"this save", 1, 1, 0, 0}, Case{"unreadable", 2, 0, 1, 1}}) {
    SCOPED_TRACE(c.name);
    const std::string id = "n-" + std::to_string(++n);
    const std::string attempt = "att-" + id;
    CloudInflight send;
    send.entity = {"note", id};
    send.localId = id;
    send.attemptId = attempt;
    send.inc = "inc-" + id;
    send.sealed = "sealed";
    send.accountGeneration = generation_;
    send.preparedAt = at(n);
    cloudStore_.insertInflight(send);
    cloudStore_.beginSending(attempt);
    CloudEntityHeader header;
    header.entityType = SyncEntityType::note;
    header.entityId = id;
    header.inc = send.inc;
    header.ver = 1;
    header.sid = attempt;
    header.sids = {attempt};
    header.payload = CloudEntityPayload::inlineBytes("sealed");
    CloudRecord server = CloudRecordCodec::encodeEntity(header);
    server.fields["v"] = CloudValue::integer(c.recordVersion);
    server.systemFields = "sys-" + id;
    cloudStore_.recordSendResult(attempt, generation_,
                                 CloudSaveOutcome::serverRecordChanged(server));

    const CloudPublishReport report = publisher_.collectResults();
    EXPECT_EQ(report.saved, c.saved);
    EXPECT_EQ(report.blocked.size(), c.blocked);
    EXPECT_EQ(count("SELECT COUNT(*) FROM ck_quarantine"), c.quarantined);
    EXPECT_EQ(cloudStore_.basePair(send.entity).has_value(), c.saved == 1);
    EXPECT_FALSE(cloudStore_.sendResult(attempt));
  }
}

TEST_F(CloudPublishOutcomeTest, AResultOfAnEarlierAccountGenerationIsDiscardedUnread) {
  CloudInflight send;
  send.entity = {"note", "n-1"};
  send.localId = "n-1";
  send.attemptId = "att-old";
  send.inc = "inc";
  send.sealed = "sealed";
  send.accountGeneration = generation_;
  send.preparedAt = at(1);
  cloudStore_.insertInflight(send);
  cloudStore_.beginSending("att-old");
  cloudStore_.recordSendResult("att-old", generation_, CloudSaveOutcome::saved("sys"));
  cloudStore_.bumpGeneration();

  const CloudPublishReport report = publisher_.collectResults();
  EXPECT_EQ(report.discardedStaleResults, 1);
  EXPECT_EQ(report.saved, 0);
  EXPECT_EQ(inflightStates(), std::vector<std::string>{"sending"});
  EXPECT_FALSE(cloudStore_.sendResult("att-old"));
  EXPECT_FALSE(cloudStore_.basePair(send.entity));
}

TEST_F(CloudPublishOutcomeTest, AConflictWithAnotherDevicesVersionIsHandedOverForAMerge) {
  published({"n-1"});
  // Another device saves version 2 over ours.
  CloudRecord theirs = memoryGateway_.fetchRecords({"e.note.n-1"}, std::nullopt).at("e.note.n-1");
  CloudEntityHeader header = CloudRecordCodec::decodeEntity(theirs);
  header.ver = 2;
  header.sid = "their-save";
  header.sids = {"their-save", header.sids.front()};
  CloudRecord saved = CloudRecordCodec::encodeEntity(header);
  saved.systemFields = theirs.systemFields;
  memoryGateway_.save({{"their-save", generation_, saved}});
  edit("n-1", "Ours.");

  const CloudPublishReport report = publisher_.publish();
  EXPECT_EQ(report.needsMerge, entities({"note", "n-1"}));
  EXPECT_EQ(report.saved, 0);
  EXPECT_EQ(inflightStates(), std::vector<std::string>{"unknown"});
  const std::optional<CloudRemoteVersion> stored = cloudStore_.remoteVersion("e.note.n-1");
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->ver, 2);
  EXPECT_EQ(stored->sid, "their-save");
  // Merging waits for the reconciler: the entity is blocked until then.
  EXPECT_EQ(publisher_.publish().blocked, entities({"note", "n-1"}));
}

TEST_F(CloudPublishOutcomeTest, ALandedSaveThePairAlreadyHoldsIsDroppedAsAdvanced) {
  published({"n-1"});
  edit("n-1", "Second.");
  const std::vector<CloudInflight> sends = publisher_.prepare(CloudPublisher::passLimit);
  ASSERT_EQ(sends.size(), 1u);
  const CloudInflight& send = sends.front();
  // The reconciler recorded a later version built on this very save.
  std::optional<CloudBasePair> pair = cloudStore_.basePair(send.entity);
  pair->ver = 3;
  pair->sids = {"later", send.attemptId};
  pair->systemFields = "sys-later";
  db_.write([&](Connection& c) { CloudSyncStore::upsertBasePair(c, *pair); });

  CloudPublishReport report;
  publisher_.recordSaved(send, "sys-landed", report);
  EXPECT_EQ(report.advanced, std::vector<CloudEntityRef>{send.entity});
  EXPECT_EQ(report.saved, 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM ck_inflight"), 0);
  EXPECT_EQ(cloudStore_.basePair(send.entity), pair);
}

}  // namespace
}  // namespace kivo
