#include "cloudkeys/cloud_key_join.h"

#include <algorithm>

#include "crypto/symmetric_key.h"
#include "sync/account_keys.h"
#include "sync/recovery_key.h"

namespace kivo {

namespace {

using Kind = CloudKeyJoinState::Kind;

CloudKeyJoinEvaluation answer(Kind kind, std::optional<std::string> accountId = std::nullopt) {
  CloudKeyJoinEvaluation evaluation;
  evaluation.state.kind = kind;
  evaluation.accountId = std::move(accountId);
  return evaluation;
}

CloudKeyJoinEvaluation unavailable(const KeyringAvailability& availability,
                                   const std::string& accountId) {
  CloudKeyJoinEvaluation evaluation = answer(Kind::keychainUnavailable, accountId);
  evaluation.state.availability = availability;
  return evaluation;
}

bool isUnavailable(const CloudKeySeedStoreError& error) {
  return error.kind() == CloudKeySeedStoreError::Kind::unavailable;
}

}  // namespace

bool operator==(const CloudKeyJoinState& a, const CloudKeyJoinState& b) noexcept {
  if (a.kind != b.kind) return false;
  if (a.kind == Kind::waitingForKeychain)
    return a.since == b.since && a.stillWaiting == b.stillWaiting;
  if (a.kind == Kind::keychainUnavailable) return a.availability == b.availability;
  return true;
}

CloudKeyJoin::CloudKeyJoin(CloudKeySeedStore& seeds, CloudKeyringProbe& probe,
                           CloudKeyBundleStore& bundles, CloudKeyStateStore& state,
                           std::function<Timestamp()> now)
    : seeds_(&seeds),
      probe_(&probe),
      bundles_(&bundles),
      state_(&state),
      serial_(CloudKeySerial::shared(seeds.nameSpace())),
      now_(now ? std::move(now) : [] { return std::chrono::system_clock::now(); }) {}

void CloudKeyJoin::stopWaiting() {
  std::lock_guard lock(mutex_);
  waitingSince_.reset();
  retry_.failures = 0;
}

std::pair<Timestamp, double> CloudKeyJoin::scheduleNextLook(Timestamp now) {
  std::lock_guard lock(mutex_);
  if (!waitingSince_) waitingSince_ = now;
  // Powers of two up to 300 seconds, without jitter.
  const double delay = retry_.nextDelay(std::nullopt, 1.0);
  return {*waitingSince_, delay};
}

CloudKeyJoinEvaluation CloudKeyJoin::evaluate() {
  return serial_->run([&] { return mappingSeedStoreErrors([&] { return evaluateInTurn(); }); });
}

CloudKeyJoinEvaluation CloudKeyJoin::evaluateInTurn() {
  const std::optional<FetchedKeyBundle> fetched = bundles_->fetch();
  if (!fetched) {
    stopWaiting();
    return answer(Kind::noBundle);
  }
  const CloudKeyBundle& bundle = fetched->bundle;
  const CloudKeyLocalState local = state_->loadKeyState();

  try {
    CloudKeyBundle::checkRevision(bundle, local.accountId, local.bundleRevision, *seeds_);
  } catch (const CloudKeyError& error) {
    CloudKeyJoinEvaluation evaluation = answer(Kind::keyMismatch, bundle.accountId);
    evaluation.mismatch = error;
    return evaluation;
  } catch (const CloudKeySeedStoreError& error) {
    if (!isUnavailable(error)) throw;
    return unavailable(error.availability(), bundle.accountId);
  }

  std::optional<std::string> seed;
  try {
    seed = seeds_->seed(bundle.accountId);
  } catch (const CloudKeySeedStoreError& error) {
    if (!isUnavailable(error)) throw;
    return unavailable(error.availability(), bundle.accountId);
  }
  struct SeedWipe {
    std::optional<std::string>& seed;
    ~SeedWipe() {
      if (seed) wipe(*seed);
    }
  } wipeSeed{seed};

  if (seed) {
    stopWaiting();
    std::optional<CloudKeyBundleOpened> opened;
    try {
      opened = CloudKeyBundle::openWithSeed(bundle, *seed);
    } catch (const CloudKeyError&) {
    }
    if (!opened) {
      CloudKeyJoinEvaluation evaluation = answer(Kind::keyMismatch, bundle.accountId);
      evaluation.mismatch = CloudKeyError(CloudKeyError::Kind::keyMismatch);
      return evaluation;
    }
    seeds_->saveRevisionMark(bundle.rev, bundle.accountId);
    CloudRecoveryState recovery = CloudRecoveryState::acknowledgedSkip;
    if (opened->recovery == CloudRecoveryState::saved)
      recovery = CloudRecoveryState::saved;
    else if (local.recovery != CloudRecoveryState::none)
      recovery = local.recovery;
    if (!(local.accountId == bundle.accountId && local.recovery == recovery &&
          local.bundleRevision >= bundle.rev))
      state_->saveKeyState(bundle.accountId, recovery, std::max(local.bundleRevision, bundle.rev));
    CloudKeyJoinEvaluation evaluation = answer(Kind::ready, bundle.accountId);
    evaluation.keys = std::move(opened->keys);
    evaluation.verifiedBundle = bundle;
    return evaluation;
  }

  const KeyringAvailability availability = probe_->probe();
  if (!availability.isUsable()) return unavailable(availability, bundle.accountId);
  if (local.accountId || local.recovery != CloudRecoveryState::none)
    return answer(Kind::needsRecoveryKey, bundle.accountId);
  const Timestamp now = now_();
  const auto [since, delay] = scheduleNextLook(now);
  CloudKeyJoinEvaluation evaluation = answer(Kind::waitingForKeychain, bundle.accountId);
  evaluation.state.since = since;
  evaluation.state.stillWaiting = now - since >= stillWaitingAfter;
  evaluation.retryAfter = delay;
  return evaluation;
}

CloudKeyJoinResult CloudKeyJoin::joinWithRecoveryWords(std::string_view words,
                                                       const ResourceBundle& resources) {
  return serial_->run([&] {
    return mappingSeedStoreErrors([&]() -> CloudKeyJoinResult {
      const std::optional<FetchedKeyBundle> fetched = bundles_->fetch();
      if (!fetched) throw CloudKeyError(CloudKeyError::Kind::noBundle);
      const CloudKeyBundle& bundle = fetched->bundle;
      const CloudKeyLocalState local = state_->loadKeyState();

      // Made by a function that returns it: g++ 12 at -O2 drops the empty start of an optional
      // that a try assigns and that then throws.
      const std::optional<std::int64_t> mark = [&]() -> std::optional<std::int64_t> {
        try {
          return seeds_->revisionMark(bundle.accountId);
        } catch (const CloudKeySeedStoreError& error) {
          if (!isUnavailable(error)) throw;
          return std::nullopt;
        }
      }();
      CloudKeyBundle::checkRevisionMark(bundle, local.accountId, local.bundleRevision, mark);

      std::optional<AccountKeys> recovered;
      try {
        recovered =
            AccountKeys::openEnvelope(bundle.envelope, RecoveryKey::fromWords(words, resources));
      } catch (const Cancelled&) {
        throw;
      } catch (const std::exception&) {
        throw CloudKeyError(CloudKeyError::Kind::invalidRecoveryKey);
      }
      CloudKeyBundle::verifyKeys(bundle, *recovered);
      stopWaiting();

      const std::string_view seed = recovered->masterKey.bytes();
      const auto blocked = [&](CloudKeyError reason) {
        return CloudKeyJoinResult{*recovered, false, std::move(reason)};
      };
      try {
        if (const std::optional<std::string> stored = seeds_->seed(bundle.accountId)) {
          if (!CloudKeyConstantTime::equal(*stored, seed))
            return blocked(CloudKeyError(CloudKeyError::Kind::seedConflict));
        } else {
          seeds_->saveSeed(seed, bundle.accountId);
        }
      } catch (const CloudKeySeedStoreError& error) {
        if (isUnavailable(error))
          return blocked(CloudKeyError::seedNotStored(error.availability()));
        if (error.kind() == CloudKeySeedStoreError::Kind::seedConflict)
          return blocked(CloudKeyError(CloudKeyError::Kind::seedConflict));
        throw;
      }
      seeds_->saveRevisionMark(bundle.rev, bundle.accountId);
      state_->saveKeyState(bundle.accountId, CloudRecoveryState::saved,
                           std::max(local.bundleRevision, bundle.rev));
      return CloudKeyJoinResult{*recovered, true, std::nullopt};
    });
  });
}

}  // namespace kivo
