#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "clouddb/cloud_coordinator_error.h"
#include "clouddb/cloud_record_codec.h"
#include "clouddb/cloud_sync_store.h"
#include "clouddb/in_memory_cloud_gateway.h"
#include "cloudkeys/in_memory_cloud_key_seed_store.h"
#include "cloudsync/cloud_sync_coordinator.h"
#include "db/note_privacy.h"
#include "foundation/clock.h"
#include "foundation/uuid_v7.h"
#include "store/note_store.h"
#include "sync/sync_payloads.h"
#include "syncwire/sync_wire.h"
#include "test_support/error_of.h"
#include "test_support/store_fixture.h"
#include "test_support/temp_dir.h"

namespace kivo {

inline void PrintTo(const CloudSyncState& state, std::ostream* out) {
  *out << "CloudSyncState(" << static_cast<int>(state.kind()) << ", \"" << state.failureKind()
       << "\", " << state.count() << ")";
}

}  // namespace kivo

namespace kivo::test {

// The open library as the application would hand it to the coordinator.
class TestSyncLibrary final : public CloudSyncLibrary {
 public:
  TestSyncLibrary(AppDatabase database, AppPaths paths)
      : database_(std::move(database)), paths_(std::move(paths)) {}
  AppDatabase database() const override { return database_; }
  AppPaths paths() const override { return paths_; }
  SyncLaunchPolicy syncPolicy() const override { return policy; }
  std::string makeBackup() override {
    ++backups;
    return backupId;
  }
  std::shared_ptr<SyncCommitCoordinator> commitCoordinator() override { return nullptr; }
  void commitOpenSessions() override { ++commits; }
  CloudJournalRecoveryState journalRecoveryState() override { return journal; }
  bool runAwaitingSyncKey(const std::function<bool()>& operation) override { return operation(); }
  void unlockNotes(const std::string& password) override {
    unlockedWith.push_back(password);
    if (journalAfterUnlock) journal = *journalAfterUnlock;
  }
  void allowSealedJournalMoveAside() override { ++moveAsideOffers; }

  SyncLaunchPolicy policy = SyncLaunchPolicy::enabled;
  // Empty: a backup the library cannot find in its list.
  std::string backupId = "backup-1";
  std::atomic<int> backups = 0;
  std::atomic<int> moveAsideOffers = 0;
  std::vector<std::string> unlockedWith;
  std::optional<CloudJournalRecoveryState> journalAfterUnlock;
  std::atomic<CloudJournalRecoveryState> journal = CloudJournalRecoveryState::ready;
  std::atomic<int> commits = 0;

 private:
  AppDatabase database_;
  AppPaths paths_;
};

// Another computer of the same account, writing note records straight into the shared cloud.
class RemoteDevice {
 public:
  explicit RemoteDevice(InMemoryCloudDatabase& cloud) {
    CloudDatabaseGateway::Options options;
    options.pinDirectory = pins_.path() / "CloudGatewayPins";
    gateway_ = std::make_unique<InMemoryCloudGateway>(cloud, store_, std::move(options));
    gateway_->prepare();
  }

  // A new note record sealed under the account's keys.
  void putNote(const AccountKeys& keys, const std::string& id, const std::string& text) {
    SyncNotePayload payload;
    payload.id = id;
    payload.text = text;
    payload.title = text;
    payload.createdAt = 1'700'000'000'000;
    payload.modifiedAt = 1'700'000'000'000;
    payload.location = "notes";
    const CloudPayloadSealer sealer(keys.accountID, keys.vaultKey);
    CloudEntityHeader header;
    header.entityType = SyncEntityType::note;
    header.entityId = id;
    header.inc = "incAAAAAAAAAAAAAAAAAAA";
    header.ver = 1;
    header.sid = newUUIDv7(std::chrono::system_clock::now());
    header.sids = {header.sid};
    header.payload = CloudEntityPayload::inlineBytes(
        sealer.seal(makeSyncJSONEncoder().encode(toJSON(payload)), SyncEntityType::note, id));
    gateway_->save({CloudSave{"remote-" + header.sid, store_.readGeneration(),
                              CloudRecordCodec::encodeEntity(header)}});
  }

 private:
  AppDatabase db_ = AppDatabase::inMemory();
  CloudSyncStore store_{db_};
  TempDir pins_;
  std::unique_ptr<InMemoryCloudGateway> gateway_;
};

// Another library of the same account on this computer, sharing the cloud and the keyring. A
// namespace of its own gives it its own key turn, as another process has.
class OtherLibrary {
 public:
  OtherLibrary(InMemoryCloudDatabase& cloud, std::shared_ptr<InMemoryCloudKeyring> keychain,
               std::string nameSpace = "library.test")
      : paths_{temp_.path() / "Library"},
        db_((paths_.createDirectories(), AppDatabase(paths_.databaseURL()))),
        library_(db_, paths_),
        seeds_(std::move(keychain), std::move(nameSpace)) {
    CloudDatabaseGateway::Options options;
    options.pinDirectory = paths_.root / "CloudGatewayPins";
    gateway_ = std::make_unique<InMemoryCloudGateway>(cloud, gatewayStore_, std::move(options));
    library_.backupId = "other-backup";
    coordinator_ = std::make_unique<CloudSyncCoordinator>(CloudSyncCoordinator::Services{
        .library = library_,
        .gateway = *gateway_,
        .seeds = seeds_,
        .probe = seeds_,
        .configuration = CloudDatabaseConfiguration{"iCloud.test.kivo", "KivoNotes"},
        .blobSettings = {},
        .clock = clock_,
        .checkpoint = nullptr,
        .appBuild = std::nullopt,
        .cancelOperations = [] {},
    });
  }
  ~OtherLibrary() { coordinator_.reset(); }

  CloudSyncCoordinator& coordinator() { return *coordinator_; }
  const AppDatabase& database() const { return db_; }
  const AppPaths& paths() const { return paths_; }

  // Sets the notes password here and syncs it into iCloud.
  void syncNotesPassword(const std::string& password) {
    const NoteStore store(db_, nullptr, paths_);
    NotePrivacy(store).setPassword(password)->revoke();
    EXPECT_EQ(coordinator_->switchOn(RecoveryChoice::acknowledgedRisk(), password).kind(),
              CloudSyncState::Kind::upToDate);
  }

 private:
  TempDir temp_;
  AppPaths paths_;
  AppDatabase db_;
  TestSyncLibrary library_;
  CloudSyncStore gatewayStore_{db_};
  std::unique_ptr<InMemoryCloudGateway> gateway_;
  InMemoryCloudKeySeedStore seeds_;
  ManualClock clock_{std::chrono::system_clock::now()};
  std::unique_ptr<CloudSyncCoordinator> coordinator_;
};

// One library with its coordinator over the in-memory cloud, a private keyring and a manual
// clock.
class CoordinatorTest : public StoreTest {
 protected:
  CoordinatorTest() : library_(db_, paths_) {
    CloudDatabaseGateway::Options options;
    options.pinDirectory = paths_.root / "CloudGatewayPins";
    gateway_ = std::make_unique<InMemoryCloudGateway>(cloud_, gatewayStore_, std::move(options));
  }
  ~CoordinatorTest() override { coordinator_.reset(); }

  CloudSyncCoordinator& coordinator() {
    if (!coordinator_) coordinator_ = makeCoordinator();
    return *coordinator_;
  }

  std::unique_ptr<CloudSyncCoordinator> makeCoordinator(
      std::optional<CloudDatabaseConfiguration> configuration = CloudDatabaseConfiguration{
          "iCloud.test.kivo", "KivoNotes"}) {
    return std::make_unique<CloudSyncCoordinator>(CloudSyncCoordinator::Services{
        .library = library_,
        .gateway = *gateway_,
        .seeds = seeds_,
        .probe = seeds_,
        .configuration = std::move(configuration),
        .drainTimeout = 10,
        .blobSettings = blobSettings_,
        .clock = clock_,
        .crash = crash_,
        .checkpoint =
            [this](std::string_view label) {
              if (checkpoint_) checkpoint_(label);
            },
        .appBuild = std::nullopt,
        .cancelOperations = [] {},
    });
  }

  // The keys created here for a new account, the library bound to it and switched on.
  AccountKeys bindNewAccount() {
    gateway_->prepare();
    const CloudSyncCoordinator::KeyResolution resolution =
        coordinator().resolveKeys(RecoveryChoice::acknowledgedRisk(), true);
    EXPECT_TRUE(resolution.keys.has_value());
    const AccountKeys keys = *resolution.keys;
    CloudSyncStore(db_).bindAccount(keys.accountID, "iCloud.test.kivo", "KivoNotes", userHash());
    exec("UPDATE sync_control SET enabled=1 WHERE id=1");
    exec("UPDATE ck_state SET switchedOn=1 WHERE id=1");
    return keys;
  }

  std::string userHash() { return gateway_->accountState().userHash; }

  // Every state published so far, in order.
  std::vector<CloudSyncState> published() {
    std::vector<CloudSyncState> states;
    while (std::optional<CloudSyncState> state = coordinator().state().tryNext())
      states.push_back(*state);
    return states;
  }

  static CloudSyncState of(CloudSyncState::Kind kind) { return CloudSyncState::of(kind); }

  InMemoryCloudDatabase cloud_;
  CloudSyncStore gatewayStore_{db_};
  std::unique_ptr<InMemoryCloudGateway> gateway_;
  std::shared_ptr<InMemoryCloudKeyring> keychain_ = std::make_shared<InMemoryCloudKeyring>();
  InMemoryCloudKeySeedStore seeds_{keychain_, "library.test"};
  TestSyncLibrary library_;
  // Real time to start with, so that the age of files on disk counts as it does in use.
  ManualClock clock_{std::chrono::system_clock::now()};
  CloudBlobSettings blobSettings_;
  std::shared_ptr<CrashPoint> crash_ = std::make_shared<CrashPoint>();
  std::function<void(std::string_view)> checkpoint_;
  std::unique_ptr<CloudSyncCoordinator> coordinator_;
};

}  // namespace kivo::test
