#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "clouddb/cloud_key_serial.h"
#include "cloudkeys/cloud_key_bundle.h"
#include "cloudkeys/cloud_key_bundle_store.h"
#include "cloudkeys/cloud_key_error.h"
#include "cloudkeys/cloud_key_seed_store.h"
#include "foundation/app_identity.h"
#include "foundation/timestamp.h"
#include "sync/sync_retry_schedule.h"

namespace kivo {

// Where the account's keys stand for a library that did not create them.
struct CloudKeyJoinState {
  enum class Kind {
    // A bundle, no seed yet, a working keyring and no local account: the seed may still arrive.
    waitingForKeychain,
    keychainUnavailable,
    noBundle,
    ready,
    // A bundle, no seed, a working keyring, and this library already knew an account: only the
    // recovery words can help.
    needsRecoveryKey,
    // The bundle does not fit: the seed does not open it, another account, or a rollback.
    keyMismatch,
  };
  Kind kind = Kind::noBundle;
  // waitingForKeychain.
  Timestamp since;
  bool stillWaiting = false;
  // keychainUnavailable.
  KeyringAvailability availability;

  friend bool operator==(const CloudKeyJoinState& a, const CloudKeyJoinState& b) noexcept;
};

struct CloudKeyJoinEvaluation {
  CloudKeyJoinState state;
  std::optional<AccountKeys> keys;
  std::optional<std::string> accountId;
  // Seconds until the next look while waiting.
  std::optional<double> retryAfter;
  std::optional<CloudKeyError> mismatch;
  std::optional<CloudKeyBundle> verifiedBundle;
};

struct CloudKeyJoinResult {
  AccountKeys keys;
  // False, with the reason, when the keyring does not keep the seed.
  bool seedStored = false;
  std::optional<CloudKeyError> blockedBy;
};

// Joins a library to an account another library created: through the seed in the keyring the
// libraries of one user share, or through the 24 recovery words (a library under another
// keyring always needs them). Both operations are serialized with every other key operation
// of the namespace.
class CloudKeyJoin {
 public:
  static constexpr std::chrono::seconds stillWaitingAfter{600};

  CloudKeyJoin(CloudKeySeedStore& seeds, CloudKeyringProbe& probe, CloudKeyBundleStore& bundles,
               CloudKeyStateStore& state, std::function<Timestamp()> now = nullptr);

  const std::shared_ptr<CloudKeySerial>& serial() const noexcept { return serial_; }

  // Fails only when the bundle cannot be fetched, the key state cannot be read or written, the
  // revision mark cannot be written, or the keyring reports a damaged item.
  CloudKeyJoinEvaluation evaluate();
  // noBundle, accountMismatch, bundleRollback, invalidRecoveryKey, keyMismatch; a keyring that
  // does not keep the seed is a result, not a failure.
  CloudKeyJoinResult joinWithRecoveryWords(std::string_view words,
                                           const ResourceBundle& bundle = ResourceBundle::main());

 private:
  void stopWaiting();
  // Starts or continues the wait: its start and the next delay in seconds.
  std::pair<Timestamp, double> scheduleNextLook(Timestamp now);
  CloudKeyJoinEvaluation evaluateInTurn();

  CloudKeySeedStore* seeds_;
  CloudKeyringProbe* probe_;
  CloudKeyBundleStore* bundles_;
  CloudKeyStateStore* state_;
  std::shared_ptr<CloudKeySerial> serial_;
  std::function<Timestamp()> now_;
  std::mutex mutex_;
  std::optional<Timestamp> waitingSince_;
  SyncRetrySchedule retry_;
};

}  // namespace kivo
