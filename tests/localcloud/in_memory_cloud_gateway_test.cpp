#include "clouddb/in_memory_cloud_gateway.h"

#include <gtest/gtest.h>

#include "localcloud/cloud_world.h"

namespace kivo::test {
namespace {

using OutcomeKind = CloudSaveOutcome::Kind;
using Op = InMemoryCloudDatabase::Operation;

class InMemoryCloudFaults : public ::testing::Test {
 protected:
  InMemoryCloudFaults() {
    a.gateway = world.gateway(a);
    a.gateway->prepare();
  }
  MemoryWorld world;
  CloudDevice a;
};

TEST_F(InMemoryCloudFaults, TheNthCallFailsWithItsScriptedError) {
  struct Case {
    LocalCloudError error;
    OutcomeKind outcome;
  };
  std::vector<Case> cases = {
      {{LocalCloudError::Kind::quotaExceeded, "full"}, OutcomeKind::quotaExceeded},
      {{LocalCloudError::Kind::accountUnavailable, "gone"}, OutcomeKind::unauthenticated},
      {{LocalCloudError::Kind::database, "broken"}, OutcomeKind::failed},
  };
  int n = 0;
  for (const auto& c : cases) {
    auto id = std::to_string(n++);
    world.control.failCall(Op::write, 2, c.error);
    a.gateway->save({saveOf(a, "ok" + id, entityRecord("ok" + id))});
    a.gateway->save({saveOf(a, "bad" + id, entityRecord("bad" + id))});
    EXPECT_EQ(a.outcome("ok" + id).kind(), OutcomeKind::saved);
    EXPECT_EQ(a.outcome("bad" + id).kind(), c.outcome) << c.error.what();
  }
  EXPECT_EQ(a.outcome("bad2").code(), "database");
}

TEST_F(InMemoryCloudFaults, APartialBatchSavesSomeAndFailsTheOthers) {
  world.control.failRecord("e.note.two", LocalCloudWriteResult::Kind::limitExceeded);
  a.gateway->save({saveOf(a, "one", entityRecord("one")), saveOf(a, "two", entityRecord("two")),
                   saveOf(a, "three", entityRecord("three"))});
  EXPECT_EQ(a.outcome("one").kind(), OutcomeKind::saved);
  EXPECT_EQ(a.outcome("two").kind(), OutcomeKind::limitExceeded);
  EXPECT_EQ(a.outcome("three").kind(), OutcomeKind::saved);
}

TEST_F(InMemoryCloudFaults, ALostResponseIsOfflineThoughTheRecordWasCommitted) {
  world.control.loseNextResponse();
  a.gateway->save({saveOf(a, "lost", entityRecord("lost"))});
  EXPECT_EQ(a.outcome("lost").kind(), OutcomeKind::offline);
  EXPECT_EQ(a.gateway->fetchRecords({"e.note.lost"}, std::nullopt).size(), 1u);
}

TEST_F(InMemoryCloudFaults, AServerChangeBetweenFetchAndSaveIsAConflict) {
  a.gateway->save({saveOf(a, "first", entityRecord("r", "one"))});
  auto base = a.gateway->fetchRecords({"e.note.r"}, std::nullopt).at("e.note.r").systemFields;
  CloudDevice other;
  other.gateway = world.gateway(other);
  world.control.beforeNextWrite(
      [&] { other.gateway->save({saveOf(other, "theirs", entityRecord("r", "theirs", base))}); });
  a.gateway->save({saveOf(a, "mine", entityRecord("r", "mine", base))});
  auto outcome = a.outcome("mine");
  ASSERT_EQ(outcome.kind(), OutcomeKind::serverRecordChanged);
  EXPECT_EQ(outcome.server().fields.at("cipher"), CloudValue::bytes("theirs"));
}

TEST_F(InMemoryCloudFaults, TooLargeBatchesShrinkUntilTheyFit) {
  world.control.setLimits({0, 10, 0, 0});
  std::vector<CloudSave> saves;
  for (int i = 0; i < 30; ++i)
    saves.push_back(saveOf(a, "s" + std::to_string(i), entityRecord("s" + std::to_string(i))));
  a.gateway->save(saves);
  for (const auto& save : saves) EXPECT_EQ(a.outcome(save.attemptId).kind(), OutcomeKind::saved);

  // At one record per batch the refusal is that record's outcome.
  world.control.setLimits({0, 0, 1, 0});
  a.gateway->save({saveOf(a, "big", entityRecord("big"))});
  EXPECT_EQ(a.outcome("big").kind(), OutcomeKind::limitExceeded);
}

TEST_F(InMemoryCloudFaults, AnExpiredTokenIsFetchedAgainInFull) {
  a.gateway->save({saveOf(a, "r", entityRecord("r"))});
  RecordingSink first;
  a.gateway->fetchChanges(first);
  world.control.expireNextToken();
  RecordingSink second;
  a.gateway->fetchChanges(second);
  EXPECT_EQ(second.fullRefetches, 1);
  EXPECT_EQ(second.finishedRefetches, 1);
  ASSERT_EQ(second.records.size(), 1u);

  // Three in a row end the fetch.
  for (int i = 0; i < 3; ++i)
    world.control.failCall(Op::changes, i + 1, {LocalCloudError::Kind::tokenExpired, "old"});
  RecordingSink third;
  try {
    a.gateway->fetchChanges(third);
    ADD_FAILURE() << "three expired tokens went unreported";
  } catch (const CloudSyncError& error) {
    EXPECT_EQ(error, CloudSyncError::failed("changeTokenExpired"));
  }
  EXPECT_FALSE(a.gateway->persistedState());
}

TEST_F(InMemoryCloudFaults, ARetryAfterFromTheDatabaseIsNoted) {
  world.control.failCall(Op::changes, 1, {LocalCloudError::Kind::retryLater, "wait", 30});
  RecordingSink sink;
  const Timestamp before = Timestamp::clock::now();
  EXPECT_THROW(a.gateway->fetchChanges(sink), CloudSyncError);
  const Timestamp after = Timestamp::clock::now();
  auto until = a.gateway->rateLimitedUntil();
  ASSERT_TRUE(until);
  // 30 seconds from when the answer came, however long the machine took.
  EXPECT_GE(*until, before + std::chrono::seconds(30));
  EXPECT_LE(*until, after + std::chrono::seconds(30));
  auto calls = world.control.callCount(Op::write);
  a.gateway->save({saveOf(a, "later", entityRecord("later"))});
  EXPECT_EQ(a.outcome("later").kind(), OutcomeKind::offline);
  EXPECT_EQ(world.control.callCount(Op::write), calls);
}

TEST_F(InMemoryCloudFaults, ADelayedCallEndsWhenTheOperationsAreCancelled) {
  world.control.delayCalls(std::chrono::minutes(5));
  std::exception_ptr failure;
  std::jthread saver([&] {
    try {
      a.gateway->save({saveOf(a, "slow", entityRecord("slow"))});
    } catch (...) {
      failure = std::current_exception();
    }
  });
  ASSERT_TRUE(eventually([&] { return world.control.callCount(Op::write) == 1; }));
  a.gateway->cancelOperations();
  saver.join();
  ASSERT_TRUE(failure);
  EXPECT_THROW(std::rethrow_exception(failure), Cancelled);
  EXPECT_EQ(a.outcome("slow").kind(), OutcomeKind::offline) << "every attempt ends with an outcome";
}

TEST_F(InMemoryCloudFaults, EachZoneRemovalReasonIsReported) {
  for (auto reason : {ZoneRemoval::deleted, ZoneRemoval::userDeletedZone, ZoneRemoval::purged,
                      ZoneRemoval::encryptedDataReset}) {
    a.store.setZoneState(CloudZoneState::unknown());
    a.gateway->prepare();
    world.control.deleteZone("KivoNotes", std::string(zoneRemovalName(reason)));
    ASSERT_TRUE(awaitEvent(*a.gateway, CloudGatewayEvent::zoneRemoved(reason)));
    EXPECT_EQ(a.store.zoneState(), CloudZoneState::removed(reason));
  }
}

}  // namespace
}  // namespace kivo::test
