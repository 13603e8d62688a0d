// The key bundle record's store: fetches, writes classified by their outcome or by reading the
// record back, and the key columns of the library's iCloud state row.
#include "cloudkeys/cloud_key_bundle_store.h"

#include <gtest/gtest.h>

#include "clouddb/cloud_record_codec.h"
#include "cloudkeys/cloud_keys_fixture.h"
#include "db/database_error.h"

namespace kivo::test {
namespace {

using WriteKind = CloudKeyBundleWrite::Kind;

CloudKeyBundle bundleOf(const std::string& account, std::int64_t rev) {
  const AccountKeys keys = AccountKeys::generate(account);
  return CloudKeyBundle::make(keys, rev, keys.makeEnvelope(RecoveryKey::generate()),
                              CloudRecoveryState::saved);
}

// A gateway whose saves get no outcome (or the one the test gives) and whose records the test
// sets: the store's reading back is all that decides.
class ScriptedGateway final : public CloudGateway, public CloudSendResultSource {
 public:
  CloudAccountState prepare() override { return accountState(); }
  CloudAccountState accountState() noexcept override { return {}; }
  void save(const std::vector<CloudSave>& batch) override {
    for (const auto& s : batch) {
      saves.push_back(s);
      if (outcome) outcomes.insert_or_assign(s.attemptId, *outcome);
    }
  }
  void fetchChanges(CloudChangeSink&) override {}
  std::map<std::string, CloudRecord> fetchRecords(
      const std::vector<std::string>& names,
      const std::optional<std::vector<std::string>>&) override {
    std::map<std::string, CloudRecord> found;
    for (const auto& name : names)
      if (record && record->name == name) found.emplace(name, *record);
    return found;
  }
  void deleteRecords(const std::vector<std::string>&) override {}
  void deleteZones() override {}
  void resetZones(const std::string&) override {}
  std::int64_t remainingRecordCount() override { return 0; }
  CloudGatewayEventStream& events() override { return events_; }
  std::optional<CloudSaveOutcome> sendResult(const std::string& attemptId) override {
    const auto found = outcomes.find(attemptId);
    if (found == outcomes.end()) return std::nullopt;
    return found->second;
  }

  std::vector<CloudSave> saves;
  std::optional<CloudSaveOutcome> outcome;
  std::map<std::string, CloudSaveOutcome> outcomes;
  std::optional<CloudRecord> record;

 private:
  CloudGatewayEventStream events_;
};

class ScriptedBundleStore : public ::testing::Test {
 protected:
  ScriptedGateway gateway;
  // A short wait: these outcomes never come.
  CloudKeyBundleStore store{gateway, gateway, 4, std::chrono::milliseconds(30)};
  CloudKeyBundle mine = bundleOf("acct-a", 2);
  CloudKeyBundle base = bundleOf("acct-a", 1);
  CloudKeyBundle third = bundleOf("acct-c", 1);
  FetchedKeyBundle fetchedBase{base, std::string("base-fields")};

  void cloudHolds(const std::optional<CloudKeyBundle>& bundle) {
    gateway.record =
        bundle ? std::optional(CloudKeyBundleCodec::encode(*bundle, "now-fields")) : std::nullopt;
  }
};

TEST_F(ScriptedBundleStore, AWriteWithoutOutcomeIsJudgedByWhatTheCloudHoldsAfterwards) {
  struct Case {
    std::string name;
    bool withBase;
    std::optional<CloudKeyBundle> after;
    CloudKeyBundleWrite expected;
  };
  const std::vector<Case> cases = {
      {"landed after all", false, mine, CloudKeyBundleWrite::written()},
      {"nothing, no base", false, std::nullopt, CloudKeyBundleWrite::notWritten()},
      {"gone, with a base", true, std::nullopt, CloudKeyBundleWrite::conflict(std::nullopt)},
      {"still the base", true, base, CloudKeyBundleWrite::notWritten()},
      {"a third bundle", true, third,
       CloudKeyBundleWrite::conflict(FetchedKeyBundle{third, "now-fields"})},
      {"a third bundle, no base", false, third,
       CloudKeyBundleWrite::conflict(FetchedKeyBundle{third, "now-fields"})},
  };
  for (const Case& c : cases) {
    cloudHolds(c.after);
    const CloudKeyBundleWrite result =
        store.write(mine, c.withBase ? std::optional(fetchedBase) : std::nullopt);
    EXPECT_EQ(result, c.expected) << c.name;
  }
  // Every save carried a fresh attempt id, the generation and the base's system fields.
  ASSERT_EQ(gateway.saves.size(), cases.size());
  EXPECT_EQ(gateway.saves[0].attemptId.rfind("kb-", 0), 0u);
  EXPECT_EQ(gateway.saves[0].attemptId.size(), 39u);
  EXPECT_NE(gateway.saves[0].attemptId, gateway.saves[1].attemptId);
  EXPECT_EQ(gateway.saves[0].accountGeneration, 4);
  EXPECT_EQ(gateway.saves[0].record.systemFields, std::nullopt);
  EXPECT_EQ(gateway.saves[2].record.systemFields, "base-fields");
  EXPECT_EQ(CloudKeyBundleCodec::decode(gateway.saves[0].record), mine);
}

TEST_F(ScriptedBundleStore, TheOutcomeDecidesWithoutReadingBack) {
  cloudHolds(third);  // Read back, it would give a conflict.
  gateway.outcome = CloudSaveOutcome::saved("sys");
  EXPECT_EQ(store.create(mine), CloudKeyBundleWrite::written());
  gateway.outcome = CloudSaveOutcome::serverRecordChanged(CloudKeyBundleCodec::encode(mine, "srv"));
  EXPECT_EQ(store.create(mine), CloudKeyBundleWrite::written());
  gateway.outcome = CloudSaveOutcome::serverRecordChanged(CloudKeyBundleCodec::encode(base, "srv"));
  EXPECT_EQ(store.create(mine), CloudKeyBundleWrite::conflict(FetchedKeyBundle{base, "srv"}));
  gateway.outcome = CloudSaveOutcome::of(CloudSaveOutcome::Kind::unknownItem);
  EXPECT_EQ(store.write(mine, fetchedBase), CloudKeyBundleWrite::conflict(std::nullopt));
  // A changed record that is no key bundle is unreadable, not a conflict.
  gateway.outcome = CloudSaveOutcome::serverRecordChanged(wellFormedEntity());
  EXPECT_EQ(keyErrorOf([&] { store.create(mine); }), CloudKeyError::Kind::bundleUnreadable);
}

TEST_F(ScriptedBundleStore, AReplacementOfABaseWithoutSystemFieldsSavesNothing) {
  const FetchedKeyBundle bare{base, std::nullopt};
  EXPECT_EQ(store.replace(bare, mine), CloudKeyBundleWrite::conflict(bare));
  EXPECT_TRUE(gateway.saves.empty());
}

TEST_F(ScriptedBundleStore, FetchingDecodesTheRecordOrGivesNothing) {
  EXPECT_EQ(store.fetch(), std::nullopt);
  cloudHolds(mine);
  EXPECT_EQ(store.fetch(), (FetchedKeyBundle{mine, "now-fields"}));
  // An entity record under the bundle's name is not even a good entity.
  CloudRecord entity = wellFormedEntity();
  entity.name = "keybundle";
  gateway.record = entity;
  const auto error = errorOf<CloudKeyError>([&] { store.fetch(); });
  ASSERT_TRUE(error);
  EXPECT_EQ(error->reason(), "name-mismatch");
}

TEST_F(ScriptedBundleStore, WaitingForAnOutcomeEndsWhenCancelled) {
  CloudKeyBundleStore patient(gateway, gateway, 0, std::chrono::seconds(600));
  std::stop_source stop;
  stop.request_stop();
  EXPECT_THROW(patient.write(mine, std::nullopt, stop.get_token()), Cancelled);
}

TEST(CloudKeyBundleStore, OverTheInMemoryCloudACreateLandsOnceAndMeetsItselfAgain) {
  KeyWorld world;
  auto a = world.library();
  auto b = world.library();
  const CloudKeyBundle bundle = bundleOf("acct-a", 1);
  EXPECT_EQ(a->bundles->create(bundle), CloudKeyBundleWrite::written());
  // A repeated write after a stop finds exactly its bundle.
  EXPECT_EQ(a->bundles->create(bundle), CloudKeyBundleWrite::written());
  const auto fetched = b->bundles->fetch();
  ASSERT_TRUE(fetched);
  EXPECT_EQ(fetched->bundle, bundle);
  EXPECT_TRUE(fetched->systemFields);
  const CloudKeyBundleWrite lost = b->bundles->create(bundleOf("acct-b", 1));
  EXPECT_EQ(lost, CloudKeyBundleWrite::conflict(fetched));
  // A replacement of the current version lands; one of an older version meets the newer.
  const CloudKeyBundle next = bundleOf("acct-a", 2);
  EXPECT_EQ(b->bundles->replace(*fetched, next), CloudKeyBundleWrite::written());
  EXPECT_EQ(a->bundles->replace(*fetched, bundleOf("acct-a", 2)).found->bundle, next);
  EXPECT_EQ(world.bundleRecords(), 1u);
}

TEST(CloudSyncKeyStateStore, TheThreeKeyColumnsOfTheStateRow) {
  AppDatabase db = AppDatabase::inMemory();
  CloudSyncStore store(db);
  CloudSyncKeyStateStore state(store);
  EXPECT_EQ(state.loadKeyState(), CloudKeyLocalState{});

  db.write([](Connection& c) {
    c.execute("UPDATE ck_state SET accountId=NULL, recoveryState='saved', bundleRevision=3");
  });
  EXPECT_EQ(state.loadKeyState(), (CloudKeyLocalState{std::nullopt, CloudRecoveryState::saved, 3}));

  state.saveKeyState("acct", CloudRecoveryState::acknowledgedSkip, 9);
  EXPECT_EQ(state.loadKeyState(),
            (CloudKeyLocalState{"acct", CloudRecoveryState::acknowledgedSkip, 9}));
  state.saveKeyState(std::nullopt, CloudRecoveryState::pending, 0);
  const auto row = db.read([](Connection& c) {
    return c.selectOne<std::string>(
        "SELECT ifnull(accountId,'NULL') || ',' || recoveryState || ',' || bundleRevision "
        "FROM ck_state WHERE id=1");
  });
  EXPECT_EQ(row, "NULL,pending,0");

  // Without the row nothing could be stored: that is an error, never a silent success.
  db.write([](Connection& c) { c.execute("DELETE FROM ck_state"); });
  EXPECT_EQ(state.loadKeyState(), CloudKeyLocalState{});
  EXPECT_THROW(state.saveKeyState("acct", CloudRecoveryState::saved, 6), DatabaseError);
}

}  // namespace
}  // namespace kivo::test
