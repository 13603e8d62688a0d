// Input: the sync store's keyring item as another process of the user could have written it:
// the device identity with the credentials, the account (with a pending transfer) and a
// recovery-key rotation. Every read ends in its value or in the store's errors (a broken item,
// another account), the keys' errors and the wire rules'; nothing else is thrown. An item the
// store read and wrote back reads as it did, the rotation it dropped aside.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "crypto/crypto_error.h"
#include "fuzz_check.h"
#include "sync/account_key_error.h"
#include "sync/keyring_sync_store.h"
#include "syncwire/sync_wire.h"

namespace {

using namespace kivo;

constexpr std::string_view kNamespace = "mac.production.v1";

// Everything the store's readers give of one item.
struct Read {
  std::string deviceID;
  std::string signingKey;
  std::string transferKey;
  std::optional<SyncCredentials> credentials;
  std::optional<PendingSyncTransfer> pendingTransfer;
  std::optional<PendingRecoveryRotation> rotation;
  std::optional<std::string> accountID;
  std::optional<AccountKeyEnvelope> envelope;
  std::optional<std::string> pendingRecoveryWords;
  bool operator==(const Read&) const = default;
};

Read readAll(KeyringSyncStore& store) {
  const SyncDeviceIdentity identity = store.identity();
  Read read{identity.id,
            identity.signingKey.publicKey(),
            std::string(identity.transferKey.publicKey()),
            store.credentials(),
            store.pendingTransfer(),
            store.rotation(),
            {},
            {},
            {}};
  if (const std::optional<StoredSyncAccount> account = store.account()) {
    read.accountID = account->keys.accountID;
    read.envelope = account->envelope;
    read.pendingRecoveryWords = account->pendingRecoveryWords;
  }
  return read;
}

template <class Work>
bool refused(Work&& work) {
  try {
    work();
    return false;
  } catch (const SyncKeyringError& e) {
    fuzz::check(e.kind() != SyncKeyringError::Kind::status);
  } catch (const AccountKeyError&) {
  } catch (const CryptoError&) {
  } catch (const SyncProtocolError&) {
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto keychain = std::make_shared<InMemorySyncKeyring>();
  keychain->put(kNamespace, std::string(reinterpret_cast<const char*>(data), size));
  static ManualClock clock(Timestamp(std::chrono::milliseconds(1'800'000'000'000)));
  KeyringSyncStore store(std::string(kNamespace), keychain, clock);
  Read before;
  const bool unreadable = refused([&] { before = readAll(store); });
  // Reading never writes: a refused item stays as it was for the user to see.
  fuzz::check(keychain->writes() == 0);
  if (unreadable) return 0;

  store.clearRotation();
  const std::optional<std::string> written = keychain->data(kNamespace);
  fuzz::check(written.has_value());
  Read after;
  fuzz::check(!refused([&] { after = readAll(store); }));
  before.rotation.reset();
  fuzz::check(after == before);
  store.clearRotation();
  fuzz::check(keychain->data(kNamespace) == written);
  return 0;
}
