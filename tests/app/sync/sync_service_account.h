#pragma once

// What the application tests of the sync service share: the local service made the one this
// process's application talks to, and devices and accounts made on the service directly, as a
// sign-in elsewhere would leave them.

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <utility>

#include "foundation/app_identity.h"
#include "foundation/app_paths.h"
#include "foundation/user_defaults.h"
#include "sync/account_keys.h"
#include "sync/http_sync_transport.h"
#include "sync/keyring_sync_store.h"
#include "sync/recovery_key.h"
#include "sync/sync_keyring.h"
#include "sync/sync_test_service.h"
#include "syncui/sync_services.h"
#include "syncwire/sync_wire.h"
#include "test_support/file_bytes.h"

namespace kivo::test {

// Reads the description the `syncservice` fixture left and makes its address, its certificate
// authority and its object store the ones this process's application uses; answers the
// description. Call before the application object is made.
inline nlohmann::json useLocalSyncService() {
  const char* dir = std::getenv("KIVO_SYNC_SERVICE_DIR");
  if (dir == nullptr) throw std::runtime_error("KIVO_SYNC_SERVICE_DIR is not set");
  nlohmann::json ready =
      nlohmann::json::parse(bytesOf(std::filesystem::path(dir) / "service.json"));
  ::setenv("KIVONOTES_SYNC_TEST_CA", ready.at("caFile").get<std::string>().c_str(), 1);
  ::setenv("KIVONOTES_SYNC_TEST_CONNECT_TO",
           ready.at("objectStore").at("connectTo").get<std::string>().c_str(), 1);
  UserDefaults defaults = UserDefaults::standard();
  defaults.set("SyncServiceURL", ready.at("url").get<std::string>());
  defaults.set("SyncObjectStorageHostSuffix",
               ready.at("objectStore").at("hostSuffix").get<std::string>());
  return ready;
}

// Clears what useLocalSyncService and a syncing test library put in the environment.
inline void forgetLocalSyncService() {
  for (const char* name :
       {"KIVONOTES_SYNC_TEST_LIBRARY", "KIVONOTES_SYNC_TEST_CA", "KIVONOTES_SYNC_TEST_CONNECT_TO"})
    ::unsetenv(name);
}

// The keyring store of an account namespace, or of a library's, as the application opens it.
inline std::shared_ptr<KeyringSyncStore> keyringStoreOf(const std::string& nameSpace) {
  return std::make_shared<KeyringSyncStore>(
      nameSpace,
      std::make_shared<SecretServiceSyncKeyring>(std::string(AppIdentity::syncKeychainService)));
}
inline std::shared_ptr<KeyringSyncStore> keyringStoreOf(const std::filesystem::path& library) {
  return keyringStoreOf(syncNamespace(AppPaths{library}));
}

// A transport of the store's device, with a store of its own on the same keyring item.
inline HTTPSyncTransport transportOf(SyncTestService& service, KeyringSyncStore& store) {
  return HTTPSyncTransport(service.url(), store.identity().signingKey,
                           keyringStoreOf(store.nameSpace()), service.clientOptions());
}

// Registers the store's device with an account (a new one when none is named) and keeps its
// session in the store, as a passkey sign-in leaves it: without a certificate, which the
// controller presents once it holds the account's keys. `signsFirst`: it held its session when
// the service was upgraded, so it may sign an envelope stored before envelopes were signed.
inline SyncTestService::Device joinAccount(SyncTestService& service, KeyringSyncStore& store,
                                           std::string accountId = {}, bool signsFirst = false) {
  if (accountId.empty())
    accountId = service.control("POST", "/test/accounts")["accountId"].get<std::string>();
  const SyncDeviceIdentity identity = store.identity();
  const nlohmann::json credentials =
      service.control("POST", "/test/devices",
                      {{"accountId", accountId},
                       {"deviceId", identity.id},
                       {"signingKey", SyncWire::base64URLEncode(identity.signingKey.publicKey())},
                       {"transferKey", SyncWire::base64URLEncode(identity.transferKey.publicKey())},
                       {"certified", false},
                       {"signsFirst", signsFirst}});
  store.saveCredentials(SyncCredentials::fromJSON(credentials));
  return {accountId, identity.id, identity.signingKey, SyncCredentials::fromJSON(credentials)};
}

// The first keys of the joined device's account, kept in its store and on the service as the
// account's key bundle, and the recovery words that open them.
struct FirstKeys {
  AccountKeys keys;
  std::string words;
};
inline FirstKeys storeFirstKeys(SyncTestService& service, KeyringSyncStore& store,
                                const std::string& accountId) {
  AccountKeys keys = AccountKeys::generate(accountId);
  const RecoveryKey recovery = RecoveryKey::generate();
  const AccountKeyEnvelope envelope = keys.makeEnvelope(recovery);
  store.saveAccount(keys, envelope, std::nullopt);
  transportOf(service, store).storeKeyBundle(envelope, 0);
  return {std::move(keys), recovery.words()};
}

}  // namespace kivo::test
