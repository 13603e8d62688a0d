#include <chrono>
#include <utility>

#include "clouddb/cloud_account_policy.h"
#include "clouddb/cloud_coordinator_error.h"
#include "clouddb/cloud_incarnation.h"
#include "clouddb/cloud_sync_store_error.h"
#include "cloudkeys/cloud_key_error.h"
#include "cloudsync/cloud_sync_coordinator.h"

namespace kivo {
namespace {

CloudCoordinatorError cacheMissing() {
  return CloudCoordinatorError(CloudCoordinatorError::Kind::keyBundleCacheMissing);
}

CloudCoordinatorError notCurrent() {
  return CloudCoordinatorError(CloudCoordinatorError::Kind::accountNotCurrent);
}

}  // namespace

void CloudSyncCoordinator::requireCurrentAccount(const std::string& userHash) {
  if (checkAccount(false)) throw notCurrent();
  const CloudAccountState account = gateway_.accountState();
  if (account.kind != CloudAccountState::Kind::available || account.userHash != userHash)
    throw notCurrent();
  if (fence_->gated()) throw notCurrent();
}

CloudKeyBundle CloudSyncCoordinator::verifiedCachedBundle() {
  try {
    const std::optional<CloudKeyBundle> bundle =
        library_.database().read([](Connection& c) { return readKeyBundleCache(c); });
    if (!bundle) throw cacheMissing();
    const CloudKeyLocalState local = keyState_.loadKeyState();
    if (!local.accountId || *local.accountId != bundle->accountId) throw cacheMissing();
    const std::optional<std::string> seed = seeds_.seed(*local.accountId);
    if (!seed) throw cacheMissing();
    CloudKeyBundle::checkRevision(*bundle, local.accountId, local.bundleRevision, seeds_);
    // Only proves that the bundle opens; the keys are not kept.
    CloudKeyBundle::openWithSeed(*bundle, *seed);
    return *bundle;
  } catch (const CloudCoordinatorError&) {
    throw;
  } catch (const std::exception&) {
    throw cacheMissing();
  }
}

void CloudSyncCoordinator::recreateZone(const CloudKeyBundle& bundle) {
  fence_->track([&](std::int64_t, std::stop_token) { gateway_.prepare(); });
  passStep("uploadAgain.afterZone");

  const std::int64_t before = store_.readGeneration();
  CloudKeyBundleStore bundles(gateway_, keyState_, before, std::chrono::seconds(20));
  const CloudKeyBundleWrite written = fence_->track([&](std::int64_t, std::stop_token stop) {
    return bundles.write(bundle, std::nullopt, stop);
  });
  switch (written.kind) {
    case CloudKeyBundleWrite::Kind::written:
      break;
    case CloudKeyBundleWrite::Kind::notWritten:
      throw CloudKeyError(CloudKeyError::Kind::bundleNotWritten);
    case CloudKeyBundleWrite::Kind::conflict:
      if (!written.found) throw CloudKeyError(CloudKeyError::Kind::bundleNotWritten);
      if (written.found->bundle.accountId != bundle.accountId)
        throw CloudKeyError(CloudKeyError::Kind::accountMismatch);
      // Another computer of the account made the zone's bundle first: fine if it fits ours.
      if (join_->evaluate().state.kind != CloudKeyJoinState::Kind::ready)
        throw CloudKeyError(CloudKeyError::Kind::keyMismatch);
      break;
  }
  const std::int64_t after = store_.readGeneration();
  if (after != before) throw CloudSyncStoreError::staleAccountGeneration(after, before);
  passStep("uploadAgain.afterBundle");
}

void CloudSyncCoordinator::uploadAgain() {
  const CloudZoneState removed = store_.zoneState();
  if (removed.kind != CloudZoneState::Kind::removed) return;
  acquireOwnerLock();
  const std::optional<std::string> userHash = library_.database().read(
      [](Connection& c) { return CloudAccountPolicy::readStoredUserHash(c); });
  if (!userHash) throw cacheMissing();

  runExclusiveOperation([&] {
    requireCurrentAccount(*userHash);
    const CloudKeyBundle bundle = verifiedCachedBundle();
    const bool reset = CloudAccountPolicy::clearRemovedZone(store_);
    try {
      passStep("uploadAgain.afterReset");
      recreateZone(bundle);
    } catch (const CrashInjected&) {
      // A crash undoes nothing, as a process that died would not.
      throw;
    } catch (...) {
      // The person sees the removed zone again rather than a copy half made.
      if (reset) {
        try {
          store_.setZoneState(removed);
        } catch (const std::exception&) {
        }
      }
      throw;
    }
  });
}

std::vector<std::pair<CloudEntityRef, CloudRecoveryOutcome>>
CloudSyncCoordinator::restoreMissingItems() {
  const std::optional<CloudSyncSession> session = queue_.sync([&] { return session_; });
  if (!session) throw CloudCoordinatorError(CloudCoordinatorError::Kind::notRunning);
  const CloudIncarnation incarnation(library_.database(), store_, session->keys.accountID,
                                     session->keys.vaultKey,
                                     [&clock = clock_] { return clock.now(); });
  std::vector<std::pair<CloudEntityRef, CloudRecoveryOutcome>> prepared;
  for (auto& entry : incarnation.prepareAllMissing())
    if (entry.second.kind == CloudRecoveryOutcome::Kind::prepared)
      prepared.push_back(std::move(entry));
  return prepared;
}

}  // namespace kivo
