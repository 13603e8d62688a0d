#include <gtest/gtest.h>

#include <sqlite3.h>

#include <condition_variable>
#include <fstream>
#include <mutex>
#include <thread>

#include "crypto/digest.h"
#include "localcloud/cloud_world.h"

namespace kivo::test {
namespace {

using OutcomeKind = CloudSaveOutcome::Kind;

// The same contract over the folder and over the in-memory double.
template <class World>
class CloudGatewayContract : public ::testing::Test {
 protected:
  CloudDevice& device(CloudDevice& device, CloudDatabaseGateway::Options options = {}) {
    device.gateway = world.gateway(device, std::move(options));
    return device;
  }
  std::string userHash() { return sha256Hex(world.database().account().userRecordName); }
  // Record requests that reached the database through this device's gateway.
  std::int64_t requests(CloudDevice& device) {
    if constexpr (std::is_same_v<World, LocalWorld>) {
      return static_cast<LocalCloudGateway&>(*device.gateway).database().requestCount();
    } else {
      using Op = InMemoryCloudDatabase::Operation;
      return world.control.callCount(Op::write) + world.control.callCount(Op::changes) +
             world.control.callCount(Op::records);
    }
  }
  std::vector<CloudSave> saves(CloudDevice& device, const std::string& prefix, int count) {
    std::vector<CloudSave> list;
    for (int i = 0; i < count; ++i)
      list.push_back(saveOf(device, prefix + std::to_string(i),
                            entityRecord(prefix + std::to_string(i), "text " + std::to_string(i))));
    return list;
  }
  std::string zone() const { return CloudDatabaseGateway::defaultZoneName; }

  World world;
  CloudDevice a;
  CloudDevice b;
};

using Worlds = ::testing::Types<LocalWorld, MemoryWorld>;
class WorldNames {
 public:
  template <class T>
  static std::string GetName(int) {
    return std::is_same_v<T, LocalWorld> ? "Folder" : "InMemory";
  }
};
TYPED_TEST_SUITE(CloudGatewayContract, Worlds, WorldNames);

TYPED_TEST(CloudGatewayContract, PrepareCreatesBothZonesAndTheSubscriptionButNeverRemovedZones) {
  auto& gateway = *this->device(this->a).gateway;
  EXPECT_EQ(gateway.prepare(), CloudAccountState::available(this->userHash()));
  EXPECT_EQ(this->a.store.zoneState(), CloudZoneState::created());
  auto& cloud = this->world.database();
  auto zones = cloud.zones();
  ASSERT_EQ(zones.size(), 2u);
  EXPECT_EQ(zones[0].name, "KivoNotes");
  EXPECT_EQ(zones[1].name, "KivoNotesBlobs");
  EXPECT_EQ(cloud.subscriptions(), std::vector<std::string>{"KivoNotesDatabase"});

  cloud.deleteZone("KivoNotes", "purged");
  ASSERT_TRUE(awaitEvent(gateway, CloudGatewayEvent::zoneRemoved(ZoneRemoval::purged)));
  EXPECT_EQ(this->a.store.zoneState(), CloudZoneState::removed(ZoneRemoval::purged));
  gateway.prepare();
  EXPECT_TRUE(cloud.zones()[0].deleted) << "a removed zone is not created again by prepare";
}

TYPED_TEST(CloudGatewayContract, FullThenIncrementalFetchDeliversChangesInOrder) {
  CloudDatabaseGateway::Options hundred;
  hundred.maxBatchItems = 100;
  auto& sender = *this->device(this->a, hundred).gateway;
  auto& receiver = *this->device(this->b).gateway;
  sender.prepare();
  receiver.prepare();
  // The database refuses any batch of more than 100: a larger one would halve the batch size.
  this->world.database().setLimits({0, 100, 0, 0});
  auto first = this->saves(this->a, "r", 250);
  sender.save(first);
  for (const auto& save : first)
    ASSERT_EQ(this->a.outcome(save.attemptId).kind(), OutcomeKind::saved) << save.attemptId;
  EXPECT_EQ(sender.effectiveBatchItems(), 100);

  RecordingSink full;
  receiver.fetchChanges(full);
  EXPECT_EQ(full.fullRefetches, 1);
  EXPECT_EQ(full.finishedRefetches, 1);
  ASSERT_EQ(full.records.size(), 250u);
  for (std::size_t i = 0; i < first.size(); ++i) {
    EXPECT_EQ(full.records[i].name, first[i].record.name);
    EXPECT_EQ(full.records[i].fields, first[i].record.fields);
  }
  ASSERT_EQ(full.states.size(), 1u);
  EXPECT_EQ(receiver.persistedState(), full.states[0]);

  sender.save(this->saves(this->a, "late", 2));
  RecordingSink next;
  receiver.fetchChanges(next);
  EXPECT_EQ(next.fullRefetches, 0);
  ASSERT_EQ(next.records.size(), 2u);
  EXPECT_EQ(next.records[0].name, "e.note.late0");
  EXPECT_EQ(next.records[1].name, "e.note.late1");

  sender.deleteRecords({"e.note.late0", "e.note.missing"});
  RecordingSink deletion;
  receiver.fetchChanges(deletion);
  EXPECT_TRUE(deletion.records.empty());
  EXPECT_EQ(deletion.deleted, std::vector<std::string>{"e.note.late0"});

  RecordingSink nothing;
  receiver.fetchChanges(nothing);
  EXPECT_TRUE(nothing.batches.empty());
  EXPECT_TRUE(nothing.states.empty()) << "an unchanged state is not saved again";
}

TYPED_TEST(CloudGatewayContract, ASaveAgainstOldSystemFieldsGetsTheServerRecordBack) {
  auto& first = *this->device(this->a).gateway;
  auto& second = *this->device(this->b).gateway;
  first.prepare();
  second.prepare();
  first.save({saveOf(this->a, "a1", entityRecord("r", "one"))});
  auto fetched = second.fetchRecords({"e.note.r"}, std::nullopt);
  ASSERT_EQ(fetched.size(), 1u);
  auto old = fetched.at("e.note.r").systemFields;
  ASSERT_TRUE(old);

  first.save({saveOf(this->a, "a2", entityRecord("r", "from A", old))});
  auto saved = this->a.outcome("a2");
  ASSERT_EQ(saved.kind(), OutcomeKind::saved);

  second.save({saveOf(this->b, "b1", entityRecord("r", "from B", old))});
  auto conflict = this->b.outcome("b1");
  ASSERT_EQ(conflict.kind(), OutcomeKind::serverRecordChanged);
  EXPECT_EQ(conflict.server().fields.at("cipher"), CloudValue::bytes("from A"));
  EXPECT_EQ(conflict.server().systemFields, saved.systemFields());

  second.save({saveOf(this->b, "b2", entityRecord("r", "from B", conflict.server().systemFields))});
  EXPECT_EQ(this->b.outcome("b2").kind(), OutcomeKind::saved);
}

TYPED_TEST(CloudGatewayContract, OverTheQuotaOnlyThatAttemptIsRefused) {
  auto& gateway = *this->device(this->a).gateway;
  gateway.prepare();
  this->world.database().setLimits({1'048'576, 0, 0, 0});
  auto big = this->a.pins.path() / "big.bin";
  std::ofstream(big, std::ios::binary) << std::string(2 * 1'048'576, 'q');
  auto withAsset = entityRecord("big");
  withAsset.fields.erase("cipher");
  withAsset.fields["cipherAsset"] = CloudValue::asset(big);
  gateway.save({saveOf(this->a, "s1", entityRecord("s1")), saveOf(this->a, "big", withAsset),
                saveOf(this->a, "s2", entityRecord("s2"))});
  EXPECT_EQ(this->a.outcome("s1").kind(), OutcomeKind::saved);
  EXPECT_EQ(this->a.outcome("big").kind(), OutcomeKind::quotaExceeded);
  EXPECT_EQ(this->a.outcome("s2").kind(), OutcomeKind::saved);
}

TYPED_TEST(CloudGatewayContract, WhileTheRetryAfterLastsNothingReachesTheDatabase) {
  auto& gateway = *this->device(this->a).gateway;
  gateway.prepare();
  auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                 std::chrono::system_clock::now().time_since_epoch())
                 .count();
  this->world.database().setLimits({0, 0, 0, now + 30'000});
  gateway.save({saveOf(this->a, "first", entityRecord("first"))});
  EXPECT_EQ(this->a.outcome("first").kind(), OutcomeKind::offline);
  ASSERT_TRUE(gateway.rateLimitedUntil());
  // The database's own end of the wait, however long the machine took to get here: the gateway
  // counts the seconds left from a moment after the database counted them.
  const Timestamp asked{std::chrono::milliseconds(now + 30'000)};
  const Timestamp latest =
      asked + (Timestamp::clock::now() - Timestamp{std::chrono::milliseconds(now)});
  EXPECT_GE(*gateway.rateLimitedUntil(), asked - std::chrono::milliseconds(1));
  EXPECT_LE(*gateway.rateLimitedUntil(), latest);

  auto before = this->requests(this->a);
  gateway.save({saveOf(this->a, "second", entityRecord("second"))});
  EXPECT_EQ(this->a.outcome("second").kind(), OutcomeKind::offline);
  RecordingSink sink;
  EXPECT_THROW(gateway.fetchChanges(sink), CloudSyncError);
  try {
    gateway.fetchRecords({"e.note.first"}, std::nullopt);
    ADD_FAILURE() << "fetchRecords went on while rate-limited";
  } catch (const CloudSyncError& error) {
    EXPECT_EQ(error.kind(), CloudSyncError::Kind::offline);
  }
  EXPECT_EQ(this->requests(this->a), before);
}

TYPED_TEST(CloudGatewayContract, AnAccountSwitchFencesTheGateway) {
  auto& gateway = *this->device(this->a).gateway;
  gateway.prepare();
  auto oldHash = this->userHash();
  this->world.database().setAccount({LocalCloudAccountStatus::available, "_other"});
  ASSERT_TRUE(awaitEvent(gateway, CloudGatewayEvent::accountChanged(
                                      CloudAccountState::available(sha256Hex("_other")))));
  EXPECT_TRUE(gateway.fenced());
  try {
    gateway.resetZones(oldHash);
    ADD_FAILURE() << "resetZones went on for another user";
  } catch (const CloudSyncError& error) {
    EXPECT_EQ(error.kind(), CloudSyncError::Kind::fenced);
  }
  gateway.save({saveOf(this->a, "s", entityRecord("s"))});
  EXPECT_EQ(this->a.outcome("s").kind(), OutcomeKind::fenced);
  EXPECT_FALSE(gateway.persistedState());

  EXPECT_EQ(gateway.prepare(), CloudAccountState::available(sha256Hex("_other")));
  EXPECT_FALSE(gateway.fenced());
  try {
    gateway.resetZones(oldHash);
    ADD_FAILURE() << "resetZones deleted the zones of another user";
  } catch (const CloudSyncError& error) {
    EXPECT_EQ(error.kind(), CloudSyncError::Kind::fenced);
  }
  EXPECT_FALSE(this->world.database().zones()[0].deleted);
}

TYPED_TEST(CloudGatewayContract, AnAccountThatIsNotAvailableRefusesWork) {
  auto& gateway = *this->device(this->a).gateway;
  gateway.prepare();
  this->world.database().setAccount({LocalCloudAccountStatus::noAccount, "_user"});
  ASSERT_TRUE(awaitEvent(gateway, CloudGatewayEvent::accountChanged(
                                      CloudAccountState::of(CloudAccountState::Kind::noAccount))));
  EXPECT_EQ(gateway.accountState(), CloudAccountState::of(CloudAccountState::Kind::noAccount));
  EXPECT_EQ(gateway.prepare(), CloudAccountState::of(CloudAccountState::Kind::noAccount));
  gateway.save({saveOf(this->a, "s", entityRecord("s"))});
  EXPECT_EQ(this->a.outcome("s").kind(), OutcomeKind::unauthenticated);
}

TYPED_TEST(CloudGatewayContract, AZoneDeletedElsewhereIsReportedOnceWithItsReason) {
  auto& gateway = *this->device(this->a).gateway;
  gateway.prepare();
  this->world.database().deleteZone("KivoNotes", "encryptedDataReset");
  ASSERT_TRUE(awaitEvent(gateway, CloudGatewayEvent::zoneRemoved(ZoneRemoval::encryptedDataReset)));
  EXPECT_EQ(this->a.store.zoneState(), CloudZoneState::removed(ZoneRemoval::encryptedDataReset));
  gateway.save({saveOf(this->a, "s", entityRecord("s"))});
  EXPECT_EQ(this->a.outcome("s").kind(), OutcomeKind::zoneNotFound);
  RecordingSink sink;
  gateway.fetchChanges(sink);
  EXPECT_TRUE(sink.batches.empty());
}

TYPED_TEST(CloudGatewayContract, ALookUpInAZoneDeletedElsewhereLeavesTheZoneRemoved) {
  auto& gateway = *this->device(this->a).gateway;
  gateway.prepare();
  this->world.database().deleteZone("KivoNotes", "deleted");
  try {
    gateway.fetchRecords({"keybundle"}, std::nullopt);
    ADD_FAILURE() << "a record of a deleted zone was looked up";
  } catch (const CloudSyncError& error) {
    EXPECT_EQ(error.kind(), CloudSyncError::Kind::zoneNotFound);
  }
  // Known at once, not only once the change feed sees it: "Upload Again" depends on it.
  EXPECT_EQ(this->a.store.zoneState(), CloudZoneState::removed(ZoneRemoval::deleted));
}

TYPED_TEST(CloudGatewayContract, AChangeTokenOfAnOlderZoneEpochRestartsAsAFullRefetch) {
  auto& sender = *this->device(this->a).gateway;
  auto& receiver = *this->device(this->b).gateway;
  sender.prepare();
  receiver.prepare();
  sender.save({saveOf(this->a, "old", entityRecord("old"))});
  RecordingSink first;
  receiver.fetchChanges(first);
  ASSERT_EQ(first.records.size(), 1u);

  sender.resetZones(this->userHash());
  EXPECT_EQ(this->a.store.zoneState(), CloudZoneState::removed(ZoneRemoval::deleted));
  try {
    sender.resetZones(this->userHash());
    ADD_FAILURE() << "zones already gone were deleted again";
  } catch (const CloudSyncError& error) {
    EXPECT_EQ(error.kind(), CloudSyncError::Kind::zoneNotFound);
  }
  this->a.store.setZoneState(CloudZoneState::unknown());
  sender.prepare();
  sender.save({saveOf(this->a, "new", entityRecord("new"))});

  // The receiver still holds a token of the first zone.
  this->b.store.setZoneState(CloudZoneState::unknown());
  RecordingSink second;
  receiver.fetchChanges(second);
  EXPECT_EQ(second.fullRefetches, 1);
  ASSERT_EQ(second.records.size(), 1u);
  EXPECT_EQ(second.records[0].name, "e.note.new");
  ASSERT_EQ(second.states.size(), 1u);
  EXPECT_NE(second.states[0], first.states[0]);
}

// What a deletion left is counted in both zones, even where the zone's state says it is gone.
TYPED_TEST(CloudGatewayContract, RecordsLeftAreCountedWhateverTheZonesSay) {
  auto& gateway = *this->device(this->a).gateway;
  gateway.prepare();
  gateway.save({saveOf(this->a, "n1", entityRecord("n1")), saveOf(this->a, "n2", entityRecord("n2"))});
  this->world.database().write(
      {LocalCloudWrite{CloudRecordMapping::blobZoneName(this->zone()), "b.part.1", "BlobPart", "{}",
                       {}, std::nullopt}},
      0);
  EXPECT_EQ(gateway.remainingRecordCount(), 3);
  if constexpr (std::is_same_v<TypeParam, LocalWorld>) {
    // A folder whose zone rows say deleted while its records stayed.
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open((this->world.folder / "cloud.sqlite").c_str(), &db), SQLITE_OK);
    EXPECT_EQ(sqlite3_exec(db, "UPDATE zone SET state = 'deleted'", nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(db);
    EXPECT_THROW(gateway.resetZones(this->userHash()), CloudSyncError);
    EXPECT_EQ(gateway.remainingRecordCount(), 3);
    this->world.database().createZones({this->zone()});
    this->world.database().createZones({CloudRecordMapping::blobZoneName(this->zone())});
  }
  gateway.resetZones(this->userHash());
  EXPECT_EQ(gateway.remainingRecordCount(), 0);
}

TYPED_TEST(CloudGatewayContract, SavesThatCannotTravelFailAloneWithTheirCodes) {
  auto& gateway = *this->device(this->a).gateway;
  gateway.prepare();
  auto extra = entityRecord("extra");
  extra.fields["zeta"] = CloudValue::integer(1);
  extra.fields["alpha"] = CloudValue::integer(1);
  auto missing = entityRecord("missing");
  missing.fields["cipherAsset"] = CloudValue::asset(this->a.pins.path() / "gone.bin");
  struct Case {
    std::string attempt;
    CloudRecord record;
    std::string code;
  };
  std::vector<Case> cases = {
      {"fields", extra, "fieldNotAllowed:Entity.alpha"},
      {"version", entityRecord("v2", "x", R"({"name":"e.note.v2","tag":"t","v":2})"),
       "systemFieldsUnreadable"},
      {"other", entityRecord("o", "x", R"({"name":"e.note.zz","tag":"t","v":1})"),
       "systemFieldsUnreadable"},
      {"asset", missing, "assetFileNotFound:cipherAsset"},
  };
  std::vector<CloudSave> batch;
  for (const auto& c : cases) batch.push_back(saveOf(this->a, c.attempt, c.record));
  batch.push_back(saveOf(this->a, "good", entityRecord("good")));
  gateway.save(batch);
  for (const auto& c : cases) {
    auto outcome = this->a.outcome(c.attempt);
    ASSERT_EQ(outcome.kind(), OutcomeKind::failed) << c.attempt;
    EXPECT_EQ(outcome.code(), c.code) << c.attempt;
  }
  EXPECT_EQ(this->a.outcome("good").kind(), OutcomeKind::saved);
}

TYPED_TEST(CloudGatewayContract, AssetsComeBackAsReadableFilesInThePinFolder) {
  auto& sender = *this->device(this->a).gateway;
  auto& receiver = *this->device(this->b).gateway;
  sender.prepare();
  auto file = this->a.pins.path() / "part.bin";
  std::ofstream(file, std::ios::binary) << "part bytes";
  CloudRecord part;
  part.name = "b.hash.0";
  part.type = CloudRecordType::blobPart;
  part.fields = {{"v", CloudValue::integer(1)}, {"asset", CloudValue::asset(file)}};
  sender.save({saveOf(this->a, "part", part)});
  ASSERT_EQ(this->a.outcome("part").kind(), OutcomeKind::saved);

  auto fetched = receiver.fetchRecords({"b.hash.0", "b.hash.1"}, std::nullopt);
  ASSERT_EQ(fetched.size(), 1u);
  const auto* pinned = fetched.at("b.hash.0").fields.at("asset").asAsset();
  ASSERT_NE(pinned, nullptr);
  EXPECT_EQ(pinned->parent_path(), this->b.pins.path() / "CloudGatewayPins");
  std::ifstream in(*pinned, std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "part bytes");

  auto keys = receiver.fetchRecords({"b.hash.0"}, std::vector<std::string>{"v"});
  EXPECT_EQ(keys.at("b.hash.0").fields.size(), 1u);
}

TYPED_TEST(CloudGatewayContract, EachSaveOfABatchGetsItsOwnOutcome) {
  auto& gateway = *this->device(this->a).gateway;
  gateway.prepare();
  gateway.save({saveOf(this->a, "gone", entityRecord("gone"))});
  auto stale = this->a.outcome("gone").systemFields();
  gateway.deleteRecords({"e.note.gone"});
  auto huge = entityRecord("huge", std::string(1'100'000, 'h'));
  gateway.save({saveOf(this->a, "again", entityRecord("gone", "x", stale)),
                saveOf(this->a, "huge", huge),
                saveOf(this->a, "twice1", entityRecord("twice", "1")),
                saveOf(this->a, "twice2", entityRecord("twice", "2"))});
  EXPECT_EQ(this->a.outcome("again").kind(), OutcomeKind::unknownItem);
  EXPECT_EQ(this->a.outcome("huge").kind(), OutcomeKind::limitExceeded);
  EXPECT_EQ(this->a.outcome("twice1").kind(), OutcomeKind::saved);
  // The second save of a record goes only after the first one's outcome: against it.
  auto second = this->a.outcome("twice2");
  ASSERT_EQ(second.kind(), OutcomeKind::serverRecordChanged);
  EXPECT_EQ(second.server().fields.at("cipher"), CloudValue::bytes("1"));
  EXPECT_EQ(second.server().systemFields, this->a.outcome("twice1").systemFields());
}

// A library store that fails to take the first outcomes it is given.
class FlakyStore final : public CloudGatewayStore {
 public:
  explicit FlakyStore(CloudSyncStore& store) : store_(store) {}
  CloudZoneState zoneState() const override { return store_.zoneState(); }
  void setZoneState(const CloudZoneState& state) const override { store_.setZoneState(state); }
  // A write holding a refused outcome takes none of them.
  void recordSendResults(const std::vector<CloudSendResult>& results) const override {
    bool refused = false;
    for (const auto& result : results)
      if (auto found = failures.find(result.attemptId);
          found != failures.end() && found->second > 0) {
        --found->second;
        refused = true;
      }
    if (refused) throw std::runtime_error("disk full");
    store_.recordSendResults(results);
  }
  // Attempt id → how many more writes holding its outcome are refused.
  mutable std::map<std::string, int> failures;

 private:
  CloudSyncStore& store_;
};

TYPED_TEST(CloudGatewayContract, AnOutcomeTheStoreDidNotTakeIsStoredBeforeTheNextSave) {
  FlakyStore flaky(this->a.store);
  CloudDatabaseGateway::Options options;
  options.pinDirectory = this->a.pins.path() / "pins";
  if constexpr (std::is_same_v<TypeParam, LocalWorld>) {
    this->a.gateway = std::make_unique<LocalCloudGateway>(this->world.folder, flaky, options);
  } else {
    this->a.gateway = std::make_unique<InMemoryCloudGateway>(this->world.control, flaky, options);
  }
  auto& gateway = *this->a.gateway;
  gateway.prepare();
  // The batch's write, its own write after it and the store's second chance at the end of the
  // save.
  flaky.failures["one"] = 3;
  try {
    gateway.save(
        {saveOf(this->a, "one", entityRecord("one")), saveOf(this->a, "two", entityRecord("two"))});
    ADD_FAILURE() << "a lost outcome went unreported";
  } catch (const CloudSyncError& error) {
    EXPECT_EQ(error, CloudSyncError::failed("outcomeNotStored"));
  }
  EXPECT_FALSE(this->a.store.sendResult("one"));
  EXPECT_EQ(this->a.outcome("two").kind(), OutcomeKind::saved);
  gateway.save({saveOf(this->a, "three", entityRecord("three"))});
  EXPECT_EQ(this->a.outcome("one").kind(), OutcomeKind::saved);
  EXPECT_EQ(this->a.outcome("three").kind(), OutcomeKind::saved);
}

// A library store that stops the gateway's own thread at its first look at the zone state until
// the test releases it, as a busy machine may.
class HeldStore final : public CloudGatewayStore {
 public:
  explicit HeldStore(CloudSyncStore& store) : store_(store) {}
  CloudZoneState zoneState() const override {
    if (std::this_thread::get_id() != testThread_) {
      std::unique_lock lock(mutex_);
      if (!held_) {
        held_ = true;
        changed_.notify_all();
        changed_.wait(lock, [&] { return released_; });
      }
    }
    return store_.zoneState();
  }
  void setZoneState(const CloudZoneState& state) const override { store_.setZoneState(state); }
  void recordSendResults(const std::vector<CloudSendResult>& results) const override {
    store_.recordSendResults(results);
  }
  bool awaitHeld() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(20), [&] { return held_; });
  }
  void release() {
    {
      std::lock_guard lock(mutex_);
      released_ = true;
    }
    changed_.notify_all();
  }

 private:
  CloudSyncStore& store_;
  const std::thread::id testThread_ = std::this_thread::get_id();
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  mutable bool held_ = false;
  bool released_ = false;
};

TYPED_TEST(CloudGatewayContract, ARemovalSeenBeforeTheZonesWereMadeAgainLeavesTheNewZonesAlone) {
  HeldStore held(this->a.store);
  CloudDatabaseGateway::Options options;
  options.pinDirectory = this->a.pins.path() / "pins";
  if constexpr (std::is_same_v<TypeParam, LocalWorld>) {
    this->a.gateway = std::make_unique<LocalCloudGateway>(this->world.folder, held, options);
  } else {
    this->a.gateway = std::make_unique<InMemoryCloudGateway>(this->world.control, held, options);
  }
  // Whatever happens here, the held pass goes on and ends before the store does: the gateway's
  // queue runs what it holds before the gateway is gone.
  struct Finish {
    HeldStore& held;
    std::unique_ptr<CloudDatabaseGateway>& gateway;
    void operator()() {
      held.release();
      gateway.reset();
    }
    ~Finish() { (*this)(); }
  } finish{held, this->a.gateway};
  this->a.gateway->prepare();
  this->world.database().deleteZone("KivoNotes", "userDeletedZone");
  // The announcement's pass has seen the deleted zone and stands still before recording it,
  // while the person has the zones made again.
  const bool seen = held.awaitHeld();
  if (seen) {
    this->a.store.setZoneState(CloudZoneState::unknown());
    this->a.gateway->prepare();
  }
  finish();
  ASSERT_TRUE(seen);
  EXPECT_FALSE(this->world.database().zones()[0].deleted);
  EXPECT_EQ(this->a.store.zoneState(), CloudZoneState::created());
}

}  // namespace
}  // namespace kivo::test
