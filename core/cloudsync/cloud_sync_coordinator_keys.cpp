#include <string>
#include <utility>

#include "clouddb/cloud_coordinator_error.h"
#include "clouddb/cloud_error_policy.h"
#include "cloudkeys/cloud_key_error.h"
#include "cloudsync/cloud_sync_coordinator.h"
#include "db/statement.h"

namespace kivo {

std::unique_ptr<CloudSyncCoordinator::KeyCreationParts> CloudSyncCoordinator::makeKeyCreation() {
  auto parts = std::make_unique<KeyCreationParts>();
  parts->bundles = std::make_unique<CloudKeyBundleStore>(
      gateway_, keyState_, store_.readGeneration(), std::chrono::seconds(20));
  parts->creation =
      std::make_unique<CloudKeyCreation>(seeds_, probe_, *parts->bundles, keyState_, crash_,
                                         [&clock = clock_] { return clock.now(); });
  return parts;
}

void CloudSyncCoordinator::afterCreationSteps() { passStep("firstRun.afterKeyCreation"); }

// ---- The key bundle cache -------------------------------------------------------------------

void CloudSyncCoordinator::cacheKeyBundle(const CloudKeyBundle& bundle,
                                          const CloudSyncStore& store) {
  // nlohmann's objects keep their keys sorted, nested ones too.
  const std::string text = bundle.toJSON().dump();
  const Bytes bytes(text.begin(), text.end());
  store.database().write(
      [&](Connection& c) { c.execute("UPDATE ck_state SET keyBundleCache=? WHERE id=1", bytes); });
}

std::optional<CloudKeyBundle> CloudSyncCoordinator::readKeyBundleCache(Connection& connection) {
  const std::optional<Bytes> bytes =
      connection.selectOne<Bytes>("SELECT keyBundleCache FROM ck_state WHERE id=1");
  if (!bytes) return std::nullopt;
  try {
    return CloudKeyBundle::fromJSON(nlohmann::json::parse(bytes->begin(), bytes->end()));
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::optional<AccountKeys> CloudSyncCoordinator::keysFromCachedBundle() {
  const std::optional<CloudKeyBundle> bundle =
      library_.database().read([](Connection& c) { return readKeyBundleCache(c); });
  if (!bundle) return std::nullopt;
  const CloudKeyLocalState local = keyState_.loadKeyState();
  if (!local.accountId || *local.accountId != bundle->accountId) return std::nullopt;
  const std::optional<std::string> seed = seeds_.seed(*local.accountId);
  if (!seed) return std::nullopt;
  CloudKeyBundle::checkRevision(*bundle, local.accountId, local.bundleRevision, seeds_);
  return CloudKeyBundle::openWithSeed(*bundle, *seed).keys;
}

// ---- Resolution and the re-check -----------------------------------------------------------

CloudSyncCoordinator::KeyResolution CloudSyncCoordinator::resolveKeys(
    const std::optional<RecoveryChoice>& choice, bool allowCreation) {
  const auto create = [&](const RecoveryChoice& with) {
    const std::unique_ptr<KeyCreationParts> parts = makeKeyCreation();
    if (parts->creation->create(with).kind == CloudKeyCreationResult::Kind::anotherDeviceWon)
      queue_.sync([&] { lostSetupRace_ = true; });
    afterCreationSteps();
  };

  // A creation stopped earlier keeps the recovery choice it began with.
  if (seeds_.pendingCreation()) create(choice.value_or(RecoveryChoice::acknowledgedRisk()));

  const CloudKeyLocalState local = keyState_.loadKeyState();
  const bool hadNoAccount = !local.accountId.has_value();

  CloudKeyJoinEvaluation evaluation;
  try {
    evaluation = join_->evaluate();
  } catch (const std::exception& error) {
    const CloudErrorClass::Kind kind = CloudErrorPolicy::classify(error).kind;
    if (kind != CloudErrorClass::Kind::offline && kind != CloudErrorClass::Kind::unauthenticated)
      throw;
    if (std::optional<AccountKeys> cached = keysFromCachedBundle())
      return {std::move(cached), std::nullopt};
    throw;
  }

  using State = CloudKeyJoinState::Kind;
  if (evaluation.state.kind == State::noBundle && !allowCreation &&
      store_.zoneState().kind != CloudZoneState::Kind::removed) {
    // A zone that lost its bundle (or was made anew) gets the one this computer verified.
    std::optional<CloudKeyBundle> cached;
    try {
      cached = verifiedCachedBundle();
    } catch (const CloudCoordinatorError&) {
    }
    if (cached) {
      recreateZone(*cached);
      evaluation = join_->evaluate();
    }
  }
  if (evaluation.state.kind != State::noBundle && hadNoAccount && choice && choice->isSaved())
    queue_.sync([&] { lostSetupRace_ = true; });

  if (evaluation.state.kind == State::noBundle && allowCreation) {
    if (!choice) throw CloudCoordinatorError(CloudCoordinatorError::Kind::recoveryChoiceRequired);
    create(*choice);
    evaluation = join_->evaluate();
  }

  const auto blocked = [](CloudSyncState state) -> KeyResolution {
    return {std::nullopt, std::move(state)};
  };
  switch (evaluation.state.kind) {
    case State::ready:
      if (!evaluation.keys) return blocked(CloudSyncState::failed("keys"));
      if (evaluation.verifiedBundle) cacheKeyBundle(*evaluation.verifiedBundle, store_);
      return {std::move(evaluation.keys), std::nullopt};
    case State::keyMismatch:
      return blocked(CloudSyncState::failed("keys"));
    case State::needsRecoveryKey:
    case State::keychainUnavailable:
    case State::waitingForKeychain:
      return blocked(seedHoldState(evaluation.state.kind));
    case State::noBundle:
      break;
  }
  return blocked(CloudSyncState::failed("keyBundleMissing"));
}

void CloudSyncCoordinator::verifyKeys(CloudChangeFlag& changed) {
  CloudKeyJoinEvaluation evaluation;
  try {
    evaluation = join_->evaluate();
  } catch (const CloudKeyError& error) {
    if (error.kind() == CloudKeyError::Kind::bundleUnreadable)
      throw CloudKeyHold(CloudSyncState::failed("keyBundleUnreadable"));
    throw CloudKeyHold(CloudSyncState::failed("keys"));
  }
  using State = CloudKeyJoinState::Kind;
  switch (evaluation.state.kind) {
    case State::ready:
      if (evaluation.verifiedBundle) cacheKeyBundle(*evaluation.verifiedBundle, store_);
      changed.lower();
      return;
    case State::noBundle:
      throw CloudKeyHold(CloudSyncState::failed("keyBundleMissing"));
    case State::keyMismatch:
      if (evaluation.mismatch && evaluation.mismatch->kind() == CloudKeyError::Kind::bundleRollback)
        throw CloudKeyHold(CloudSyncState::failed("keyRollback"));
      throw CloudKeyHold(CloudSyncState::failed("keyMismatch"));
    case State::needsRecoveryKey:
    case State::keychainUnavailable:
    case State::waitingForKeychain:
      throw CloudKeyHold(seedHoldState(evaluation.state.kind));
  }
}

CloudSyncState CloudSyncCoordinator::seedHoldState(CloudKeyJoinState::Kind kind) {
  using State = CloudKeyJoinState::Kind;
  if (kind == State::keychainUnavailable)
    return CloudSyncState::of(CloudSyncState::Kind::keychainUnavailable);
  // The keyring is this computer's own: no other device ever brings the seed into it, so a
  // join waiting for one would wait for good. Only the recovery words can help.
  return CloudSyncState::of(CloudSyncState::Kind::needsRecoveryKey);
}

}  // namespace kivo

namespace kivo {

CloudSyncState CloudSyncCoordinator::enterRecoveryKey(std::string_view words,
                                                      std::optional<std::string> notePassword) {
  join_->joinWithRecoveryWords(words);
  return switchOn(std::nullopt, std::move(notePassword));
}

}  // namespace kivo
