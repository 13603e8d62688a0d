// The seed store in a real desktop keyring: a private session bus with gnome-keyring of its own
// (never the user's), read from outside with secret-tool, locked through the Secret Service, no
// bus at all, and key creation killed at each of its steps over the keyring and the cloud folder.
#include "cloudkeys/keyring_cloud_key_seed_store.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "clouddb/cloud_database_gateway.h"
#include "clouddb/cloud_sync_store.h"
#include "cloudkeys/cloud_key_creation.h"
#include "cloudkeys/cloud_keys_fixture.h"
#include "foundation/uuid_v7.h"
#include "localcloud/local_cloud_database.h"
#include "test_support/child_process.h"
#include "test_support/private_keyring.h"
#include "test_support/temp_dir.h"

namespace kivo::test {
namespace {

using A = KeyringAvailability;
constexpr const char* kAccessGroup = "TEAMID.com.saltfernstudio.morvelin";

bool programsPresent() {
  for (const char* program : {"/usr/bin/dbus-daemon", "/usr/bin/gnome-keyring-daemon",
                              "/usr/bin/secret-tool", "/usr/bin/dbus-send"})
    if (::access(program, X_OK) != 0) return false;
  return true;
}

#define REQUIRE_KEYRING()                                                                    \
  if (!programsPresent())                                                                    \
    GTEST_SKIP() << "gnome-keyring, libsecret-tools or dbus is missing (scripts/bootstrap)"; \
  PrivateKeyring::shared()

std::string unique(const std::string& prefix) { return prefix + "-" + newRandomUUID(); }

// The item as another program sees it.
ProcessResult lookup(std::string_view service, const std::string& account, bool synchronizable) {
  return PrivateKeyring::shared().secretTool(
      {"lookup", "xdg:schema", std::string(service), "account", account, "synchronizable",
       synchronizable ? "true" : "false", "accessGroup", kAccessGroup});
}

// Object paths of the items of a service, locked ones included; never prompts.
std::string itemsOf(std::string_view service) {
  ProcessOptions options;
  options.environment = PrivateKeyring::shared().environment();
  const ProcessResult found =
      runProcess("/usr/bin/dbus-send",
                 {"--session", "--print-reply", "--dest=org.freedesktop.secrets",
                  "/org/freedesktop/secrets", "org.freedesktop.Secret.Service.SearchItems",
                  "dict:string:string:xdg:schema," + std::string(service)},
                 options);
  EXPECT_TRUE(found.exited && found.status == 0) << found.err;
  std::string paths;
  for (std::size_t at = found.out.find("object path \""); at != std::string::npos;
       at = found.out.find("object path \"", at + 1))
    paths += found.out.substr(at, found.out.find('\n', at) - at) + "\n";
  return paths;
}

PrivateKeyring::Attributes seedItemOf(const std::string& account, bool synchronizable) {
  return {{"xdg:schema", std::string(CloudKeyNames::seedService)},
          {"account", account},
          {"synchronizable", synchronizable ? "true" : "false"},
          {"accessGroup", kAccessGroup}};
}

// Reads that follow one another find each seed as the keyring holds it now: another program's
// replacement; another account's seed beside it, written by another library; none once another
// program made the item this computer's own, gave it to another account or removed it.
TEST(KeyringCloudKeySeedStore, EachReadFindsTheSeedAsTheKeyringHoldsItNow) {
  REQUIRE_KEYRING();
  KeyringCloudKeySeedStore store(unique("library"), kAccessGroup);
  KeyringCloudKeySeedStore second(unique("library"), kAccessGroup);
  const std::string account = unique("ck");
  const std::string other = unique("ck");
  const std::string renamed = unique("ck");
  store.saveSeed(std::string(32, 'a'), account);
  EXPECT_EQ(store.seed(account), std::string(32, 'a'));
  EXPECT_EQ(store.seed(account), std::string(32, 'a'));

  PrivateKeyring::shared().storeFromOutside(seedItemOf(account, true), std::string(32, 'b'));
  EXPECT_EQ(store.seed(account), std::string(32, 'b'));

  second.saveSeed(std::string(32, 'c'), other);
  EXPECT_EQ(store.seed(other), std::string(32, 'c'));
  EXPECT_EQ(store.seed(account), std::string(32, 'b')) << "another account's seed was read";
  EXPECT_EQ(store.seed(other), std::string(32, 'c'));

  PrivateKeyring::shared().renameFromOutside(seedItemOf(account, true), seedItemOf(account, false));
  EXPECT_EQ(store.seed(account), std::nullopt) << "an item of this computer's own was read";
  PrivateKeyring::shared().renameFromOutside(seedItemOf(account, false), seedItemOf(renamed, true));
  EXPECT_EQ(store.seed(account), std::nullopt);
  EXPECT_EQ(store.seed(renamed), std::string(32, 'b'));
  EXPECT_EQ(store.seed(other), std::string(32, 'c'));

  const ProcessResult cleared = PrivateKeyring::shared().secretTool(
      {"clear", "xdg:schema", std::string(CloudKeyNames::seedService), "account", renamed});
  ASSERT_TRUE(cleared.exited && cleared.status == 0) << cleared.err;
  EXPECT_EQ(store.seed(renamed), std::nullopt);
  store.saveSeed(std::string(32, 'd'), renamed);
  EXPECT_EQ(store.seed(renamed), std::string(32, 'd'));
  second.removeSeed(other);
  EXPECT_EQ(store.seed(other), std::nullopt);
}

TEST(KeyringCloudKeySeedStore, ARevisionMarkOnlyRisesAndIsDecimalText) {
  REQUIRE_KEYRING();
  KeyringCloudKeySeedStore store(unique("library"), kAccessGroup);
  const std::string account = unique("ck");
  store.saveRevisionMark(7, account);
  store.saveRevisionMark(4, account);
  EXPECT_EQ(store.revisionMark(account), 7);
  const ProcessResult found = lookup(CloudKeyNames::revisionMarkService, account, false);
  EXPECT_EQ(found.out, "7");

  ProcessOptions options;
  options.environment = PrivateKeyring::shared().environment();
  options.input = "12 ";
  runProcess(
      "/usr/bin/secret-tool",
      {"store", "--label=mark", "xdg:schema", std::string(CloudKeyNames::revisionMarkService),
       "account", account, "synchronizable", "false", "accessGroup", kAccessGroup},
      options);
  EXPECT_EQ(kindOf<CloudKeySeedStoreError>([&] { store.revisionMark(account); }),
            CloudKeySeedStoreError::Kind::corruptItem);
  store.forget(account);
  EXPECT_EQ(store.revisionMark(account), std::nullopt);
}

TEST(KeyringCloudKeySeedStore, ThePendingItemBelongsToOneLibraryAndIsReplacedOnlyFromItsValue) {
  REQUIRE_KEYRING();
  const std::string nameSpace = unique("library");
  KeyringCloudKeySeedStore store(nameSpace, kAccessGroup);
  KeyringCloudKeySeedStore other(unique("library"), kAccessGroup);
  const AccountKeys keys = AccountKeys::generate(unique("ck"));
  PendingKeyCreation record;
  record.accountId = keys.accountID;
  record.seed = std::string(keys.masterKey.bytes());
  record.bundle = CloudKeyBundle::make(keys, 1, keys.makeEnvelope(RecoveryKey::generate()),
                                       CloudRecoveryState::saved);
  record.recovery = CloudRecoveryState::saved;
  record.startedAt =
      std::chrono::floor<std::chrono::microseconds>(std::chrono::system_clock::now());

  store.savePendingCreation(record);
  store.savePendingCreation(record);
  EXPECT_EQ(store.pendingCreation(), record);
  EXPECT_EQ(other.pendingCreation(), std::nullopt);
  PendingKeyCreation next = record;
  next.lostTo = "ck-winner";
  EXPECT_EQ(kindOf<CloudKeySeedStoreError>([&] { store.savePendingCreation(next); }),
            CloudKeySeedStoreError::Kind::pendingConflict);
  EXPECT_EQ(kindOf<CloudKeySeedStoreError>([&] { store.updatePendingCreation(next, next); }),
            CloudKeySeedStoreError::Kind::pendingConflict);
  store.updatePendingCreation(record, next);
  EXPECT_EQ(store.pendingCreation(), next);
  const ProcessResult stored = lookup(CloudKeyNames::pendingService, "pending." + nameSpace, false);
  EXPECT_NE(stored.out.find("\"lostTo\":\"ck-winner\""), std::string::npos) << stored.out;
  store.removePendingCreation();
  EXPECT_EQ(store.pendingCreation(), std::nullopt);
}

TEST(KeyringCloudKeySeedStore, TheProbeLeavesNoItemAndALockedCollectionIsDeviceLocked) {
  REQUIRE_KEYRING();
  KeyringCloudKeySeedStore store(unique("library"), kAccessGroup);
  EXPECT_EQ(store.probe(), A::usable());
  EXPECT_EQ(itemsOf(CloudKeyNames::probeService), "");

  const std::string account = unique("ck");
  store.saveSeed(std::string(32, 's'), account);
  PrivateKeyring::shared().lockFromOutside();
  EXPECT_EQ(store.probe(), A::unavailable(A::Reason::deviceLocked));
  EXPECT_EQ(itemsOf(CloudKeyNames::probeService), "");
  const auto error = errorOf<CloudKeySeedStoreError>([&] { store.seed(account); });
  ASSERT_TRUE(error);
  EXPECT_EQ(*error, CloudKeySeedStoreError::unavailable(A::unavailable(A::Reason::deviceLocked)));
  EXPECT_EQ(kindOf<CloudKeySeedStoreError>([&] { store.saveRevisionMark(1, account); }),
            CloudKeySeedStoreError::Kind::unavailable);
}

// Without a session bus: every operation is unavailable(notAllowed) and nothing is written.
KIVO_CHILD_ROUTINE(storeWithoutBus) {
  const std::filesystem::path runtime = args.at(0);
  ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
  ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + (runtime / "no-bus").string()).c_str(), 1);
  KeyringCloudKeySeedStore store("library", kAccessGroup);
  if (!(store.probe() == A::unavailable(A::Reason::notAllowed))) return 1;
  try {
    store.saveSeed(std::string(32, 's'), "ck-a");
    return 2;
  } catch (const CloudKeySeedStoreError& error) {
    if (!(error == CloudKeySeedStoreError::unavailable(A::unavailable(A::Reason::notAllowed))))
      return 3;
  }
  return 0;
}

TEST(KeyringCloudKeySeedStore, WithoutASecretServiceNothingIsStoredAnywhere) {
  TempDir runtime;
  ::chmod(runtime.path().c_str(), 0700);
  ChildProcess child = ChildProcess::start("storeWithoutBus", {runtime.path().string()});
  const int status = child.wait();
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_TRUE(std::filesystem::is_empty(runtime.path()));
}

// ---- Key creation killed at a step, over the keyring and the cloud folder

// One library's pieces in this process, over its database file and the cloud folder.
struct FolderLibrary {
  FolderLibrary(const std::filesystem::path& file, const std::filesystem::path& cloud,
                const std::filesystem::path& pins, const std::string& nameSpace)
      : db(file), store(db), seeds(nameSpace, kAccessGroup) {
    CloudDatabaseGateway::Options options;
    options.pinDirectory = pins;
    gateway = std::make_unique<LocalCloudGateway>(cloud, store, std::move(options));
    gateway->prepare();
    bundles = std::make_unique<CloudKeyBundleStore>(*gateway, keyState, 0, std::chrono::seconds(20),
                                                    [this] { return store.readGeneration(); });
  }
  CloudKeyCreation creation(std::shared_ptr<CrashPoint> crash = nullptr) {
    return CloudKeyCreation(seeds, seeds, *bundles, keyState, std::move(crash), nullptr);
  }

  AppDatabase db;
  CloudSyncStore store;
  CloudSyncKeyStateStore keyState{store};
  KeyringCloudKeySeedStore seeds;
  std::unique_ptr<CloudDatabaseGateway> gateway;
  std::unique_ptr<CloudKeyBundleStore> bundles;
};

// args: library file, cloud folder, pins folder, namespace, label.
KIVO_CHILD_ROUTINE(creationUntilKilled) {
  FolderLibrary library(args.at(0), args.at(1), args.at(2), args.at(3));
  auto crash = std::make_shared<CrashPoint>();
  crash->arm(args.at(4), 0, CrashPoint::Mode::kill);
  library.creation(crash).create(RecoveryChoice::acknowledgedRisk());
  return 10;
}

TEST(KeyringCloudKeySeedStore, KeyCreationKilledAtAnyStepEndsCreatedWhenRunAgain) {
  REQUIRE_KEYRING();
  struct Case {
    std::string label;
    bool lostRace;
  };
  const std::vector<Case> cases = {
      {"keys.afterProbe", false},         {"keys.afterPending", false},
      {"keys.afterSeed", false},          {"keys.beforeBundle", false},
      {"keys.afterBundleWritten", false}, {"keys.afterBundle", false},
      {"keys.afterRecoveryState", false}, {"keys.afterPendingCleared", false},
      {"keys.afterLostRace", true},       {"keys.afterOwnSeedRemoved", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    TempDir dir;
    const std::filesystem::path cloud = dir.path() / "Cloud";
    LocalCloudDatabase::open(cloud);
    const std::filesystem::path file = dir.path() / "library.db";
    const std::string nameSpace = unique("library");
    std::string winner;
    if (c.lostRace) {
      const std::filesystem::path other = dir.path() / "winner.db";
      FolderLibrary first(other, cloud, dir.path() / "pins-w", unique("library"));
      winner = first.creation().create(RecoveryChoice::acknowledgedRisk()).accountId;
    }

    ChildProcess child = ChildProcess::start(
        "creationUntilKilled",
        {file.string(), cloud.string(), (dir.path() / "pins-1").string(), nameSpace, c.label});
    const int status = child.wait();
    ASSERT_TRUE(WIFSIGNALED(status)) << status;
    EXPECT_EQ(WTERMSIG(status), SIGKILL);

    FolderLibrary library(file, cloud, dir.path() / "pins-2", nameSpace);
    const auto pending = library.seeds.pendingCreation();
    const CloudKeyCreationResult result =
        library.creation().create(RecoveryChoice::acknowledgedRisk());
    EXPECT_EQ(library.seeds.pendingCreation(), std::nullopt);
    EXPECT_EQ(library.gateway->fetchRecords({"keybundle"}, std::nullopt).size(), 1u);
    if (c.lostRace) {
      EXPECT_EQ(result,
                (CloudKeyCreationResult{CloudKeyCreationResult::Kind::anotherDeviceWon, winner}));
      ASSERT_TRUE(pending);
      EXPECT_EQ(library.seeds.seed(pending->accountId), std::nullopt);
      EXPECT_EQ(library.keyState.loadKeyState(), CloudKeyLocalState{});
    } else {
      ASSERT_EQ(result.kind, CloudKeyCreationResult::Kind::created);
      if (pending) {
        EXPECT_EQ(result.accountId, pending->accountId);
      }
      EXPECT_EQ(library.keyState.loadKeyState(),
                (CloudKeyLocalState{result.accountId, CloudRecoveryState::acknowledgedSkip, 1}));
      const auto seed = library.seeds.seed(result.accountId);
      ASSERT_TRUE(seed);
      EXPECT_EQ(
          CloudKeyBundle::openWithSeed(library.bundles->fetch()->bundle, *seed).keys.accountID,
          result.accountId);
    }
  }
}

}  // namespace
}  // namespace kivo::test
