// The sync identity in a real desktop keyring: a private session bus with gnome-keyring, read
// from outside with secret-tool, two processes minting at once, no bus at all, and the store
// as the credential store of the transport against the local sync service.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <regex>

#include "foundation/app_identity.h"
#include "foundation/base64.h"
#include "foundation/uuid_v7.h"
#include "sync/account_key_error.h"
#include "sync/http_sync_transport.h"
#include "sync/keyring_sync_store.h"
#include "sync/recovery_key.h"
#include "sync/sync_keys_test_support.h"
#include "sync/sync_test_service.h"
#include "test_support/child_process.h"
#include "test_support/private_keyring.h"

namespace kivo::test {
namespace {

using nlohmann::json;
using KeyringKind = SyncKeyringError::Kind;
constexpr std::string_view kNamespace = "mac.production.v1";
const std::string kService(AppIdentity::syncKeychainService);

std::shared_ptr<SyncKeyring> liveKeychain() {
  return std::make_shared<SecretServiceSyncKeyring>(kService);
}

// The item as another program sees it.
std::string lookup(std::string_view nameSpace) {
  const ProcessResult found = PrivateKeyring::shared().secretTool(
      {"lookup", "xdg:schema", kService, "account", std::string(nameSpace)});
  EXPECT_TRUE(found.exited && found.status == 0) << found.err;
  return found.out;
}

// What this process writes to standard error while `body` runs.
std::string standardErrorOf(const std::function<void()>& body) {
  TempDir dir;
  const std::filesystem::path file = dir.path() / "stderr";
  std::fflush(stderr);
  const int saved = ::dup(STDERR_FILENO);
  const int out = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ::dup2(out, STDERR_FILENO);
  ::close(out);
  try {
    body();
  } catch (...) {
    std::fflush(stderr);
    ::dup2(saved, STDERR_FILENO);
    ::close(saved);
    throw;
  }
  std::fflush(stderr);
  ::dup2(saved, STDERR_FILENO);
  ::close(saved);
  return readFileIfExists(file).value_or("");
}

// The attributes of the item of `nameSpace`.
PrivateKeyring::Attributes itemOf(std::string_view nameSpace) {
  return {{"xdg:schema", kService}, {"account", std::string(nameSpace)}};
}

std::string sixWords() {
  const std::vector<std::string> list = RecoveryKey::wordList();
  return list[10] + " " + list[11] + " " + list[12] + " " + list[13] + " " + list[14] + " " +
         list[15];
}

TEST(KeyringSyncStoreLiveTest, TheIdentityIsOneJSONItemInTheKeyringAndRefusalsLeaveIt) {
  PrivateKeyring::shared();
  ManualClock clock(
      std::chrono::time_point_cast<Timestamp::duration>(std::chrono::system_clock::now()));
  KeyringSyncStore store(std::string(kNamespace), liveKeychain(), clock);
  const SyncDeviceIdentity identity = store.identity();

  const json item = json::parse(lookup(kNamespace));
  EXPECT_EQ(item["version"], 1);
  EXPECT_EQ(item["deviceID"], identity.id);
  EXPECT_TRUE(std::regex_match(
      item["deviceID"].get<std::string>(),
      std::regex("[0-9a-f]{8}-[0-9a-f]{4}-7[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")));
  for (const char* key : {"signingKey", "transferKey", "wrappingKey"})
    EXPECT_EQ(item[key].get<std::string>().size(), 44u) << key;
  // The lock file lives in the runtime folder, private to this user.
  const std::filesystem::path locks = PrivateKeyring::shared().runtimeFolder() / "kivonotes-sync";
  EXPECT_EQ(std::filesystem::status(locks).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_all);

  const std::int64_t now =
      std::chrono::duration_cast<std::chrono::milliseconds>(clock.now().time_since_epoch()).count();
  const SyncCredentials credentials{"account-live",
                                    identity.id,
                                    SyncWire::base64URLEncode(std::string(32, 'a')),
                                    SyncWire::base64URLEncode(std::string(32, 'r')),
                                    now + 900'000,
                                    now + 2'592'000'000};
  store.saveCredentials(credentials);
  const AccountKeys keys = AccountKeys::generate("account-live");
  const AccountKeyEnvelope envelope = keys.makeEnvelope(RecoveryKey::generate());
  store.savePendingAccount(keys, envelope, "transfer-live", sixWords(), now + 60'000);

  const std::string before = lookup(kNamespace);
  SyncCredentials sameExpiry = credentials;
  sameExpiry.accessExpiresAt = sameExpiry.refreshExpiresAt;
  EXPECT_EQ(kindOf<SyncKeyringError>([&] { store.saveCredentials(sameExpiry); }),
            KeyringKind::invalidState);
  const std::vector<std::string> list = RecoveryKey::wordList();
  EXPECT_EQ(kindOf<SyncKeyringError>([&] {
              store.savePendingAccount(
                  keys, envelope, "transfer-live",
                  list[0] + " " + list[1] + " " + list[2] + " " + list[3] + " " + list[4],
                  now + 60'000);
            }),
            KeyringKind::invalidState);
  clock.advance(std::chrono::milliseconds(60'000));
  EXPECT_EQ(kindOf<AccountKeyError>([&] { store.completePendingTransfer(); }),
            AccountKeyError::Kind::expiredTransfer);
  EXPECT_EQ(lookup(kNamespace), before);

  // Another store object, as after a restart, reads the same item.
  KeyringSyncStore restarted(std::string(kNamespace), liveKeychain(), clock);
  EXPECT_EQ(restarted.identity().id, identity.id);
  EXPECT_EQ(restarted.credentials(), credentials);
  EXPECT_EQ(restarted.pendingTransfer()->transferID, "transfer-live");
}

// Reads that follow one another find the item as it is now: another program's data; no item
// once another program gave it to another library, or removed it, even while another
// library's item came meanwhile; and the new item that follows.
TEST(KeyringSyncStoreLiveTest, EachReadFindsTheItemAsTheKeyringHoldsItNow) {
  PrivateKeyring::shared();
  const std::string nameSpace = "moved." + newUUIDv7(std::chrono::system_clock::now());
  const std::string other = "other." + newUUIDv7(std::chrono::system_clock::now());
  const std::string renamed = "renamed." + newUUIDv7(std::chrono::system_clock::now());
  KeyringSyncStore store(nameSpace, liveKeychain());
  const std::string first = store.identity().id;
  EXPECT_EQ(store.identity().id, first);
  EXPECT_FALSE(store.credentials());

  json replaced = json::parse(lookup(nameSpace));
  const std::string outsideID = newUUIDv7(std::chrono::system_clock::now());
  replaced["deviceID"] = outsideID;
  PrivateKeyring::shared().storeFromOutside(itemOf(nameSpace), replaced.dump());
  EXPECT_EQ(store.identity().id, outsideID);

  PrivateKeyring::shared().renameFromOutside(itemOf(nameSpace), itemOf(renamed));
  const std::string afterRename = store.identity().id;
  EXPECT_NE(afterRename, outsideID) << "another library's item was read as this one's";
  EXPECT_EQ(json::parse(lookup(renamed))["deviceID"], outsideID);
  EXPECT_EQ(json::parse(lookup(nameSpace))["deviceID"], afterRename);

  const ProcessResult cleared =
      PrivateKeyring::shared().secretTool({"clear", "xdg:schema", kService, "account", nameSpace});
  ASSERT_TRUE(cleared.exited && cleared.status == 0) << cleared.err;
  KeyringSyncStore otherStore(other, liveKeychain());
  const std::string otherID = otherStore.identity().id;
  EXPECT_FALSE(store.credentials());
  EXPECT_FALSE(store.pendingTransfer());
  const std::string minted = store.identity().id;
  EXPECT_NE(minted, afterRename);
  EXPECT_NE(minted, otherID);
  EXPECT_EQ(store.identity().id, minted);
  EXPECT_EQ(otherStore.identity().id, otherID);
  EXPECT_EQ(json::parse(lookup(nameSpace))["deviceID"], minted);
}

KIVO_CHILD_ROUTINE(mintIdentity) {
  KeyringSyncStore store(args.at(0), liveKeychain());
  // Connected (the reading opens the keyring session) and ready: every child is this far
  // before any of them looks for the item to mint.
  if (store.credentials()) return 3;
  if (::write(reportFd, "r", 1) != 1) return 2;
  waitForParentToRelease();
  const std::string id = store.identity().id;
  return ::write(reportFd, id.data(), id.size()) == static_cast<ssize_t>(id.size()) ? 0 : 2;
}

TEST(KeyringSyncStoreLiveTest, ProcessesStartingAtOnceMintOneIdentity) {
  PrivateKeyring::shared();
  const std::string nameSpace = "race." + newUUIDv7(std::chrono::system_clock::now());
  std::vector<ChildProcess> children;
  for (int i = 0; i < 4; ++i) children.push_back(ChildProcess::start("mintIdentity", {nameSpace}));
  for (ChildProcess& child : children) {
    char ready = 0;
    ASSERT_TRUE(child.read(&ready, 1));
  }
  for (ChildProcess& child : children) child.closeControl();
  std::set<std::string> ids;
  for (ChildProcess& child : children) {
    std::string id(36, '\0');
    ASSERT_TRUE(child.read(id.data(), id.size()));
    ids.insert(id);
    EXPECT_EQ(child.wait(), 0);
  }
  ASSERT_EQ(ids.size(), 1u);
  EXPECT_EQ(json::parse(lookup(nameSpace))["deviceID"], *ids.begin());
}

KIVO_CHILD_ROUTINE(withoutABus) {
  ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/kivo-test-bus", 1);
  ::setenv("HOME", args.at(0).c_str(), 1);
  ::unsetenv("XDG_RUNTIME_DIR");
  ::unsetenv("XDG_CACHE_HOME");
  ::unsetenv("XDG_DATA_HOME");
  KeyringSyncStore store(std::string(kNamespace), liveKeychain());
  const AccountKeys keys = AccountKeys::generate("account-1");
  const AccountKeyEnvelope envelope = keys.makeEnvelope(RecoveryKey::generate());
  const std::vector<std::function<void()>> operations = {
      [&] { store.identity(); },
      [&] { store.credentials(); },
      [&] { store.saveCredentials(SyncCredentials{}); },
      [&] { store.saveAccount(keys, envelope, std::nullopt); },
      [&] { store.account(); },
      [&] { store.pendingTransfer(); },
      [&] { store.completePendingTransfer(); },
      [&] { store.discardPendingTransfer(); },
      [&] { store.clearPendingRecoveryWords(); },
      [&] { store.rotation(); },
      [&] { store.confirmRotation(); },
      [&] { store.clearRotation(); },
      [&] { store.adoptEnvelope(envelope); },
      [&] { store.clearAccount(); },
  };
  int index = 0;
  for (const auto& operation : operations) {
    ++index;
    try {
      operation();
      std::fprintf(stderr, "operation %d did not fail\n", index);
      return 10 + index;
    } catch (const SyncKeyringError& error) {
      const std::string text = error.what();
      if (error.kind() != KeyringKind::status ||
          !text.starts_with("Sync credentials could not be read from the keyring.") ||
          error.code() == 0) {
        std::fprintf(stderr, "operation %d: %s\n", index, text.c_str());
        return 40 + index;
      }
    }
  }
  return 0;
}

TEST(KeyringSyncStoreLiveTest, WithoutASessionBusEveryOperationFailsAndNothingIsWritten) {
  TempDir home;
  ChildProcess child = ChildProcess::start("withoutABus", {home.path().string()});
  child.closeControl();
  const int status = child.wait();
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(std::distance(std::filesystem::recursive_directory_iterator(home.path()),
                          std::filesystem::recursive_directory_iterator()),
            0);
}

// The store as the transport's credential store: a renewal is written to the keyring, and
// nothing secret reaches the log on the way.
TEST(KeyringSyncStoreLiveTest, TheTransportRenewsItsSessionIntoTheKeyringWithoutLoggingSecrets) {
  PrivateKeyring::shared();
  SyncTestService service;
  const std::string nameSpace = "library." + newUUIDv7(std::chrono::system_clock::now());
  auto store = std::make_shared<KeyringSyncStore>(nameSpace, liveKeychain());
  const SyncDeviceIdentity identity = store->identity();
  const std::string accountId = service.control("POST", "/test/accounts")["accountId"];
  const SyncCredentials first = SyncCredentials::fromJSON(service.control(
      "POST", "/test/devices",
      {{"accountId", accountId},
       {"deviceId", identity.id},
       {"signingKey", SyncWire::base64URLEncode(identity.signingKey.publicKey())},
       {"transferKey", SyncWire::base64URLEncode(identity.transferKey.publicKey())}}));
  const AccountKeys keys = AccountKeys::generate(accountId);
  const RecoveryKey recovery = RecoveryKey::generate();
  const std::string words = recovery.words();
  const AccountKeyEnvelope envelope = keys.makeEnvelope(recovery);

  std::string renewedRefresh;
  const std::string log = standardErrorOf([&] {
    store->saveCredentials(first);
    store->saveAccount(keys, envelope, words);
    service.control("POST", "/test/expire", {{"accountId", accountId}, {"deviceId", identity.id}});
    HTTPSyncTransport transport(service.url(), identity.signingKey, store, service.clientOptions());
    EXPECT_EQ(transport.storeKeyBundle(envelope, 0), 1);
    transport.renameDevice("Desk", accountId, identity.id, keys.vaultKey);
    EXPECT_EQ(transport.fetchDevices().at(0).decryptName(accountId, keys.vaultKey), "Desk");
    const std::optional<SyncCredentials> renewed = store->credentials();
    ASSERT_TRUE(renewed);
    EXPECT_NE(renewed->refreshToken, first.refreshToken);
    renewedRefresh = renewed->refreshToken;
    EXPECT_EQ(store->account()->keys, keys);
  });
  const json item = json::parse(lookup(nameSpace));
  std::vector<std::string> secrets = {first.accessToken, first.refreshToken, renewedRefresh,
                                      item["credentials"]["accessToken"],
                                      item["account"]["wrappedMasterKey"]};
  for (const char* key : {"signingKey", "transferKey", "wrappingKey"}) secrets.push_back(item[key]);
  secrets.push_back(words);
  for (const std::string& secret : secrets) EXPECT_EQ(log.find(secret), std::string::npos);
}

}  // namespace
}  // namespace kivo::test
