#pragma once

#include <functional>
#include <memory>
#include <string>

#include "clouddb/cloud_key_serial.h"
#include "clouddb/crash_point.h"
#include "cloudkeys/cloud_key_bundle.h"
#include "cloudkeys/cloud_key_bundle_store.h"
#include "cloudkeys/cloud_key_seed_store.h"
#include "cloudkeys/cloud_recovery.h"
#include "foundation/timestamp.h"

namespace kivo {

// What one durable step of a key creation did.
struct CloudKeyCreationStep {
  enum class Kind {
    completed,         // accountId: the keys are complete, the pending item is gone
    lostRaceRecorded,  // accountId: the winner, recorded in the pending item
    lost,              // accountId: the winner; the lost attempt is undone
    idle,
    seedSaved,
    bundleCreated,
    recoveryStateSet,
    ownSeedRemoved,
  };
  Kind kind = Kind::idle;
  std::string accountId;

  bool operator==(const CloudKeyCreationStep&) const = default;
};

struct CloudKeyCreationResult {
  enum class Kind { created, anotherDeviceWon };
  Kind kind = Kind::created;
  // The account created here, or the winner's.
  std::string accountId;

  bool operator==(const CloudKeyCreationResult&) const = default;
};

// The first library that turns iCloud sync on creates the account's keys in small durable
// steps recorded in a pending keyring item, so that a stop at any moment is finished or undone
// by the next call. Of two computers creating at once, the key bundle record decides: the one
// whose bundle is not written removes its own seed and reports the winner's account. Each
// labelled point ("keys.afterProbe" ... "keys.afterOwnSeedRemoved") hits the crash point.
class CloudKeyCreation {
 public:
  static constexpr int maxSteps = 8;
  static constexpr std::string_view accountPrefix = "ck-";

  CloudKeyCreation(CloudKeySeedStore& seeds, CloudKeyringProbe& probe, CloudKeyBundleStore& bundles,
                   CloudKeyStateStore& state, std::shared_ptr<CrashPoint> crash,
                   std::function<Timestamp()> now);

  CloudKeyBundleStore& bundles() const noexcept { return *bundles_; }
  CloudKeyStateStore& state() const noexcept { return *state_; }
  const std::shared_ptr<CloudKeySerial>& serial() const noexcept { return serial_; }

  // Brings the creation to an end in one turn: at once when the keys are complete, else begin
  // and at most eight steps. creationIncomplete when the steps do not end.
  CloudKeyCreationResult create(const RecoveryChoice& choice);
  // The account id of the pending creation, made now when there is none. A pending creation
  // keeps its own recovery choice. alreadyComplete, keychainUnavailable.
  std::string begin(const RecoveryChoice& choice);
  // Exactly one durable step of the pending creation.
  CloudKeyCreationStep step();

  // No pending item, a local account with a recovery state and a bundle revision of at least 1,
  // and its seed in the keyring. Not serialised.
  bool isComplete();
  // creationIncomplete unless the keys are complete and are exactly `keys`.
  void requireComplete(const AccountKeys& keys);

 private:
  std::string beginInTurn(const RecoveryChoice& choice);
  CloudKeyCreationStep stepInTurn();
  CloudKeyCreationStep writeBundle(const PendingKeyCreation& pending);

  CloudKeySeedStore* seeds_;
  CloudKeyringProbe* probe_;
  CloudKeyBundleStore* bundles_;
  CloudKeyStateStore* state_;
  std::shared_ptr<CloudKeySerial> serial_;
  std::shared_ptr<CrashPoint> crash_;
  std::function<Timestamp()> now_;
};

}  // namespace kivo
