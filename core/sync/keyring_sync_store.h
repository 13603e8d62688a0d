#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "crypto/curve25519.h"
#include "foundation/app_identity.h"
#include "foundation/clock.h"
#include "sync/account_keys.h"
#include "sync/pending_recovery_rotation.h"
#include "sync/sync_keyring.h"
#include "syncwire/sync_credentials.h"

namespace kivo {

// This device as the sync service knows it: its identifier, the key that signs its requests
// and the key that receives the account's master key from another device.
struct SyncDeviceIdentity {
  std::string id;
  Ed25519PrivateKey signingKey;
  X25519PrivateKey transferKey;
};

// An account received from another device whose transfer is not completed yet.
struct PendingSyncTransfer {
  std::string transferID;
  std::string verificationWords;  // the six words, as given
  std::int64_t expiresAt = 0;     // ms since 1970
  bool operator==(const PendingSyncTransfer&) const = default;

  nlohmann::json toJSON() const;
  static PendingSyncTransfer fromJSON(const nlohmann::json& json);
};

struct StoredSyncAccount {
  AccountKeys keys;
  AccountKeyEnvelope envelope;
  std::optional<std::string> pendingRecoveryWords;  // until the user confirms saving them
};

// Everything this device needs to sync one library, in one keychain item named by the
// namespace: the device identity, a wrapping key that never leaves the device, the service
// credentials, the account (its envelope and the master key wrapped for this device), a device
// transfer not yet completed and a recovery-key rotation in progress.
//
// Nothing is cached: every operation reads the item, checks it and, when it changes something,
// writes the whole item back as its last step, so a refused operation leaves the item as it
// was. Operations of one store run one at a time; those that write hold the keychain's lock
// across their read and write, so stores of other processes do not interleave with them. The
// item is never deleted.
//
// Errors: SyncKeyringError (with its sentence for the user), and unchanged the errors of the
// account keys (AccountKeyError, CryptoError), of the recovery words and of the wire rules
// (SyncProtocolError invalidIdentifier, invalidEncoding).
class KeyringSyncStore final : public SyncCredentialStore {
 public:
  static constexpr std::size_t kMaxItemBytes = 65'536;
  static constexpr std::int64_t kCurrentVersion = 1;

  KeyringSyncStore(std::string nameSpace, std::shared_ptr<SyncKeyring> keychain,
                   Clock& clock = SystemClock::shared(),
                   const ResourceBundle& bundle = ResourceBundle::main());

  const std::string& nameSpace() const noexcept { return namespace_; }

  // The device identity, made and stored on first use; a store elsewhere that made one first
  // wins, and its identity is returned.
  SyncDeviceIdentity identity();
  // A new identity in place of the stored one, for a computer its account removed: it joins
  // again as a new device. Credentials, account and rotation go with the old identity (the
  // account's keys come again by pairing or recovery).
  SyncDeviceIdentity renewIdentity();
  std::optional<SyncCredentials> credentials();
  void saveCredentials(const SyncCredentials& credentials) override;
  std::optional<SyncCredentials> loadCredentials() override { return credentials(); }

  void saveAccount(const AccountKeys& keys, const AccountKeyEnvelope& envelope,
                   std::optional<std::string> pendingRecoveryWords);
  void savePendingAccount(const AccountKeys& keys, const AccountKeyEnvelope& envelope,
                          const std::string& transferID, const std::string& verificationWords,
                          std::int64_t expiresAt);
  void storeAccount(const AccountKeys& keys, const AccountKeyEnvelope& envelope,
                    std::optional<std::string> pendingRecoveryWords,
                    std::optional<PendingSyncTransfer> pendingTransfer);
  // Nothing while the account's transfer is pending.
  std::optional<StoredSyncAccount> account();
  std::optional<PendingSyncTransfer> pendingTransfer();
  void completePendingTransfer();
  void discardPendingTransfer();
  void clearPendingRecoveryWords();

  std::optional<PendingRecoveryRotation> rotation();
  void saveRotation(const PendingRecoveryRotation& rotation);
  PendingRecoveryRotation confirmRotation();
  void clearRotation();
  // Takes the envelope of the held keys in place of the kept one (openWithMasterKey's errors),
  // but not one signed for an earlier revision than the kept one (AccountKeyError
  // staleEnvelope): the kept envelope is the newest this device verified.
  void adoptEnvelope(const AccountKeyEnvelope& envelope);
  // The same for an envelope this device signed itself, whatever its revision: the first of a
  // service that holds none, or a recovery key it replaced.
  void adoptOwnEnvelope(const AccountKeyEnvelope& envelope);
  // Back to the identity alone: credentials, account and rotation go.
  void clearAccount();

 private:
  struct State;
  void adopt(const AccountKeyEnvelope& envelope, bool own);
  std::optional<State> loadState();
  std::int32_t addState(const State& state);
  void updateState(const State& state);
  // Runs `work` with the store's mutex and the keychain's lock held.
  template <class F>
  auto changing(F&& work);
  void storeAccountLocked(const AccountKeys& keys, const AccountKeyEnvelope& envelope,
                          std::optional<std::string> pendingRecoveryWords,
                          std::optional<PendingSyncTransfer> pendingTransfer);
  std::optional<StoredSyncAccount> accountLocked();
  std::int64_t nowMs() const;

  std::string namespace_;
  std::shared_ptr<SyncKeyring> keychain_;
  Clock& clock_;
  const ResourceBundle& bundle_;
  std::recursive_mutex mutex_;
};

}  // namespace kivo
