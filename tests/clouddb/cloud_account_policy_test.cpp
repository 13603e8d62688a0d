#include "clouddb/cloud_account_policy.h"

#include <gtest/gtest.h>

#include "test_support/db_test_support.h"

namespace kivo {
namespace {

using Decision = CloudAccountDecision;
using Reason = CloudAccountDecision::PauseReason;
using Account = CloudAccountState;
using State = CloudSyncState;

TEST(CloudAccountPolicy, DecidesByTheOneTableAndShowsTheDecisionsState) {
  struct Row {
    Account account;
    std::optional<std::string> stored;
    Decision decision;
    std::optional<State> shown;
  };
  const std::vector<Row> rows = {
      {Account::available("h"), std::nullopt, Decision::of(Decision::Kind::firstBind),
       std::nullopt},
      {Account::available("h"), "h", Decision::of(Decision::Kind::resume), std::nullopt},
      {Account::available("h"), "g", Decision::pause(Reason::accountChanged),
       State::accountChanged("g")},
      {Account::of(Account::Kind::noAccount), "g", Decision::pause(Reason::signedOut),
       State::of(State::Kind::signedOutOfICloud)},
      {Account::of(Account::Kind::noAccount), std::nullopt, Decision::pause(Reason::signedOut),
       State::of(State::Kind::signedOutOfICloud)},
      {Account::of(Account::Kind::restricted), std::nullopt, Decision::pause(Reason::restricted),
       State::of(State::Kind::restricted)},
      {Account::of(Account::Kind::restricted), "g", Decision::pause(Reason::restricted),
       State::of(State::Kind::restricted)},
      {Account::of(Account::Kind::temporarilyUnavailable), "g",
       Decision::of(Decision::Kind::waitForAccount), State::of(State::Kind::waitingForICloud)},
      {Account::of(Account::Kind::couldNotDetermine), std::nullopt,
       Decision::of(Decision::Kind::waitForAccount), State::of(State::Kind::waitingForICloud)},
  };
  for (const Row& row : rows) {
    const Decision decision = CloudAccountPolicy::decide(row.account, row.stored);
    EXPECT_EQ(decision, row.decision);
    EXPECT_EQ(CloudAccountPolicy::syncState(decision, row.stored), row.shown);
  }
  EXPECT_EQ(CloudAccountPolicy::syncState(Decision::pause(Reason::accountChanged), std::nullopt),
            State::accountChanged(""));
}

TEST(CloudAccountPolicy, ReadsTheBoundUserHash) {
  AppDatabase db = AppDatabase::inMemory();
  auto read = [&] {
    return db.read([](Connection& c) { return CloudAccountPolicy::readStoredUserHash(c); });
  };
  EXPECT_EQ(read(), std::nullopt);
  test::exec(db, "UPDATE ck_state SET cloudUserHash='h1' WHERE id=1");
  EXPECT_EQ(read(), "h1");
  test::exec(db, "DELETE FROM ck_state");
  EXPECT_EQ(read(), std::nullopt);
}

TEST(CloudAccountPolicy, ClearsOnlyARemovedZoneAndStartsANewGeneration) {
  AppDatabase db = AppDatabase::inMemory();
  const CloudSyncStore store(db);
  auto generation = [&] {
    return test::scalar<std::int64_t>(db, "SELECT generation FROM ck_state");
  };

  for (const CloudZoneState& kept : {CloudZoneState::unknown(), CloudZoneState::created()}) {
    store.setZoneState(kept);
    const auto before = generation();
    EXPECT_FALSE(CloudAccountPolicy::clearRemovedZone(store));
    EXPECT_EQ(store.zoneState(), kept);
    EXPECT_EQ(generation(), before);
  }

  store.setZoneState(CloudZoneState::removed(ZoneRemoval::encryptedDataReset));
  EXPECT_EQ(store.zoneState(), CloudZoneState::removed(ZoneRemoval::encryptedDataReset));
  const auto before = generation();
  EXPECT_TRUE(CloudAccountPolicy::clearRemovedZone(store));
  EXPECT_EQ(generation(), *before + 1);
  EXPECT_EQ(test::scalar<std::string>(db, "SELECT zoneState FROM ck_state"), "unknown");
  EXPECT_EQ(test::scalar<std::string>(db, "SELECT zoneRemovedReason FROM ck_state"), std::nullopt);
  EXPECT_FALSE(CloudAccountPolicy::clearRemovedZone(store));
}

TEST(CloudSyncStore, ReadsAnUnknownRemovalReasonAsDeletedAndWritesOnlyChanges) {
  AppDatabase db = AppDatabase::inMemory();
  const CloudSyncStore store(db);
  test::exec(db, "UPDATE ck_state SET zoneState='removed', zoneRemovedReason='later' WHERE id=1");
  EXPECT_EQ(store.zoneState(), CloudZoneState::removed(ZoneRemoval::deleted));
  const auto before = test::scalar<std::int64_t>(db, "SELECT generation FROM ck_state");
  store.setZoneState(CloudZoneState::removed(ZoneRemoval::deleted));
  EXPECT_EQ(test::scalar<std::int64_t>(db, "SELECT generation FROM ck_state"), *before + 1);
  store.setZoneState(CloudZoneState::removed(ZoneRemoval::deleted));
  EXPECT_EQ(test::scalar<std::int64_t>(db, "SELECT generation FROM ck_state"), *before + 1);

  test::exec(db, "DELETE FROM ck_state");
  EXPECT_EQ(store.zoneState(), CloudZoneState::unknown());
  EXPECT_NO_THROW(store.setZoneState(CloudZoneState::created()));
}

}  // namespace
}  // namespace kivo
