#include "clouddb/cloud_coordinator_error.h"
#include "cloudsync/cloud_sync_coordinator.h"

namespace kivo {

namespace {

CloudHeldNotes heldNotesOf(const CloudSyncSession& session, CloudSyncLibrary& library,
                           Clock& clock) {
  return CloudHeldNotes(library.database(), library.paths(), session.store,
                        session.keys.accountID, session.keys.vaultKey,
                        [&clock] { return clock.now(); }, session.crash);
}

}  // namespace

std::vector<CloudHeldNote> CloudSyncCoordinator::heldNotes() {
  return CloudHeldNotes::list(library_.database());
}

CloudHeldChoice CloudSyncCoordinator::sendLocalVersion(const std::string& recordName) {
  const std::optional<CloudSyncSession> session = queue_.sync([&] { return session_; });
  if (!session) throw CloudCoordinatorError(CloudCoordinatorError::Kind::notRunning);
  return heldNotesOf(*session, library_, clock_).sendLocalVersion(recordName);
}

CloudHeldChoice CloudSyncCoordinator::keepAsSeparateNote(const std::string& recordName) {
  const std::optional<CloudSyncSession> session = queue_.sync([&] { return session_; });
  if (!session) throw CloudCoordinatorError(CloudCoordinatorError::Kind::notRunning);
  return heldNotesOf(*session, library_, clock_).keepAsSeparateNote(recordName);
}

}  // namespace kivo
