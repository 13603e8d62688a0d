#include <chrono>

#include "clouddb/cloud_account_policy.h"
#include "clouddb/cloud_coordinator_error.h"
#include "clouddb/cloud_sync_store_error.h"
#include "cloudsync/cloud_sync_coordinator.h"

namespace kivo {

CloudRecoveryRotationOutcome CloudSyncCoordinator::replaceRecoveryWords(
    const RecoveryChoice& choice) {
  const std::optional<CloudSyncSession> session = queue_.sync([&] { return session_; });
  if (!session) throw CloudCoordinatorError(CloudCoordinatorError::Kind::notRunning);
  const std::optional<std::string> userHash = library_.database().read(
      [](Connection& c) { return CloudAccountPolicy::readStoredUserHash(c); });
  if (!userHash) throw CloudCoordinatorError(CloudCoordinatorError::Kind::notRunning);

  CloudRecoveryRotationOutcome outcome = CloudRecoveryRotationOutcome::lostRace();
  runExclusiveOperation([&] {
    requireCurrentAccount(*userHash);
    const std::int64_t before = store_.readGeneration();
    CloudKeyBundleStore bundles(gateway_, keyState_, before, std::chrono::seconds(20));
    CloudRecoveryRotation rotation(seeds_, bundles, keyState_);
    outcome = fence_->track([&](std::int64_t, std::stop_token) {
      const CloudRecoveryRotation::Draft draft = rotation.prepare(choice, session->keys);
      return rotation.commit(draft, session->keys);
    });
    const std::int64_t after = store_.readGeneration();
    if (after != before) throw CloudSyncStoreError::staleAccountGeneration(after, before);
  });
  return outcome;
}

CloudRecoveryState CloudSyncCoordinator::recoveryState() {
  return keyState_.loadKeyState().recovery;
}

}  // namespace kivo
