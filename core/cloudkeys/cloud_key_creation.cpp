#include "cloudkeys/cloud_key_creation.h"

#include <chrono>

#include "crypto/symmetric_key.h"
#include "foundation/uuid_v7.h"
#include "syncwire/sync_wire.h"

namespace kivo {

namespace {

using Step = CloudKeyCreationStep;

Step stepOf(Step::Kind kind, std::string accountId = {}) {
  return Step{kind, std::move(accountId)};
}

}  // namespace

CloudKeyCreation::CloudKeyCreation(CloudKeySeedStore& seeds, CloudKeyringProbe& probe,
                                   CloudKeyBundleStore& bundles, CloudKeyStateStore& state,
                                   std::shared_ptr<CrashPoint> crash,
                                   std::function<Timestamp()> now)
    : seeds_(&seeds),
      probe_(&probe),
      bundles_(&bundles),
      state_(&state),
      serial_(CloudKeySerial::shared(seeds.nameSpace())),
      crash_(crash ? std::move(crash) : CrashPoint::disabled()),
      now_(now ? std::move(now) : [] { return std::chrono::system_clock::now(); }) {}

CloudKeyCreationResult CloudKeyCreation::create(const RecoveryChoice& choice) {
  return serial_->run([&] {
    return mappingSeedStoreErrors([&]() -> CloudKeyCreationResult {
      if (isComplete()) {
        if (auto account = state_->loadKeyState().accountId)
          return {CloudKeyCreationResult::Kind::created, *account};
      }
      beginInTurn(choice);
      for (int i = 0; i < maxSteps; ++i) {
        const Step step = stepInTurn();
        switch (step.kind) {
          case Step::Kind::completed:
            return {CloudKeyCreationResult::Kind::created, step.accountId};
          case Step::Kind::lost:
            return {CloudKeyCreationResult::Kind::anotherDeviceWon, step.accountId};
          case Step::Kind::idle:
            throw CloudKeyError(CloudKeyError::Kind::creationIncomplete);
          default:
            break;
        }
      }
      throw CloudKeyError(CloudKeyError::Kind::creationIncomplete);
    });
  });
}

std::string CloudKeyCreation::begin(const RecoveryChoice& choice) {
  return serial_->run([&] { return mappingSeedStoreErrors([&] { return beginInTurn(choice); }); });
}

CloudKeyCreationStep CloudKeyCreation::step() {
  return serial_->run([&] { return mappingSeedStoreErrors([&] { return stepInTurn(); }); });
}

std::string CloudKeyCreation::beginInTurn(const RecoveryChoice& choice) {
  if (std::optional<PendingKeyCreation> pending = seeds_->pendingCreation())
    return pending->accountId;
  const CloudKeyLocalState local = state_->loadKeyState();
  if (local.accountId || local.recovery != CloudRecoveryState::none)
    throw CloudKeyError(CloudKeyError::Kind::alreadyComplete);

  // A skipped recovery key still seals the envelope: under a random key nobody ever sees.
  const bool saved = choice.isSaved() && choice.key;
  const RecoveryKey recoveryKey = saved ? *choice.key : RecoveryKey{SymmetricKey::random()};
  const CloudRecoveryState recovery =
      saved ? CloudRecoveryState::saved : CloudRecoveryState::acknowledgedSkip;

  const KeyringAvailability availability = probe_->probe();
  if (!availability.isUsable()) throw CloudKeyError::keychainUnavailable(availability);
  crash_->hit("keys.afterProbe");

  std::string accountId = std::string(accountPrefix) + newUUIDv7(now_());
  SyncWire::validateIdentifier(accountId);
  const AccountKeys keys = AccountKeys::generate(accountId);
  const AccountKeyEnvelope envelope = keys.makeEnvelope(recoveryKey);
  CloudKeyBundle::verifyRecoveryKey(envelope, recoveryKey, keys);
  CloudKeyBundle bundle{accountId, 1, envelope,
                        CloudKeyCanary::seal(keys.vaultKey, accountId, 1, envelope, recovery)};

  PendingKeyCreation pending;
  pending.accountId = accountId;
  pending.seed = std::string(keys.masterKey.bytes());
  pending.bundle = std::move(bundle);
  pending.recovery = recovery;
  pending.startedAt = std::chrono::floor<std::chrono::microseconds>(now_());
  pending.bundleCreated = false;
  WipeOnExit wipeSeed(pending.seed);
  seeds_->savePendingCreation(pending);
  crash_->hit("keys.afterPending");
  return accountId;
}

CloudKeyCreationStep CloudKeyCreation::stepInTurn() {
  const std::optional<PendingKeyCreation> pending = seeds_->pendingCreation();
  if (!pending) return stepOf(Step::Kind::idle);
  const PendingKeyCreation& p = *pending;

  if (p.lostTo) {
    if (seeds_->seed(p.accountId)) {
      seeds_->removeSeed(p.accountId);
      crash_->hit("keys.afterOwnSeedRemoved");
      return stepOf(Step::Kind::ownSeedRemoved);
    }
    seeds_->removePendingCreation();
    crash_->hit("keys.afterPendingCleared");
    return stepOf(Step::Kind::lost, *p.lostTo);
  }

  if (!p.bundleCreated) {
    const std::optional<std::string> stored = seeds_->seed(p.accountId);
    if (!stored) {
      seeds_->saveSeed(p.seed, p.accountId);
      crash_->hit("keys.afterSeed");
      return stepOf(Step::Kind::seedSaved);
    }
    if (!CloudKeyConstantTime::equal(*stored, p.seed))
      throw CloudKeyError(CloudKeyError::Kind::seedConflict);
    return writeBundle(p);
  }

  const CloudKeyLocalState local = state_->loadKeyState();
  if (!local.accountId) {
    seeds_->saveRevisionMark(p.bundle.rev, p.accountId);
    state_->saveKeyState(p.accountId, p.recovery, p.bundle.rev);
    crash_->hit("keys.afterRecoveryState");
    return stepOf(Step::Kind::recoveryStateSet);
  }
  if (*local.accountId == p.accountId) {
    seeds_->removePendingCreation();
    crash_->hit("keys.afterPendingCleared");
    return stepOf(Step::Kind::completed, p.accountId);
  }
  throw CloudKeyError(CloudKeyError::Kind::accountMismatch);
}

CloudKeyCreationStep CloudKeyCreation::writeBundle(const PendingKeyCreation& p) {
  crash_->hit("keys.beforeBundle");
  const CloudKeyBundleWrite written = bundles_->write(p.bundle, std::nullopt);
  if (written.kind == CloudKeyBundleWrite::Kind::written) {
    crash_->hit("keys.afterBundleWritten");
    PendingKeyCreation next = p;
    next.bundleCreated = true;
    seeds_->updatePendingCreation(p, next);
    crash_->hit("keys.afterBundle");
    return stepOf(Step::Kind::bundleCreated);
  }
  if (written.kind == CloudKeyBundleWrite::Kind::conflict && written.found) {
    PendingKeyCreation next = p;
    next.lostTo = written.found->bundle.accountId;
    seeds_->updatePendingCreation(p, next);
    crash_->hit("keys.afterLostRace");
    return stepOf(Step::Kind::lostRaceRecorded, *next.lostTo);
  }
  throw CloudKeyError(CloudKeyError::Kind::bundleNotWritten);
}

bool CloudKeyCreation::isComplete() {
  if (seeds_->pendingCreation()) return false;
  const CloudKeyLocalState local = state_->loadKeyState();
  if (!local.accountId || local.recovery == CloudRecoveryState::none || local.bundleRevision < 1)
    return false;
  return seeds_->seed(*local.accountId).has_value();
}

void CloudKeyCreation::requireComplete(const AccountKeys& keys) {
  if (!isComplete()) throw CloudKeyError(CloudKeyError::Kind::creationIncomplete);
  const CloudKeyLocalState local = state_->loadKeyState();
  if (local.accountId != keys.accountID)
    throw CloudKeyError(CloudKeyError::Kind::creationIncomplete);
  const std::optional<std::string> seed = seeds_->seed(keys.accountID);
  if (!seed || !CloudKeyConstantTime::equal(*seed, keys.masterKey.bytes()))
    throw CloudKeyError(CloudKeyError::Kind::creationIncomplete);
}

}  // namespace kivo
