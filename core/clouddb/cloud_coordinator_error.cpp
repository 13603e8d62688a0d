#include "clouddb/cloud_coordinator_error.h"

namespace kivo {
namespace {

// For logs and tests; what a person reads is chosen by the sync status presentation.
const char* describe(CloudCoordinatorError::Kind kind) {
  using Kind = CloudCoordinatorError::Kind;
  switch (kind) {
    case Kind::libraryCopyNeverSyncs:
      return "This library never syncs.";
    case Kind::boundToPrivateServer:
      return "This library syncs through the other sync service.";
    case Kind::ownedElsewhere:
      return "Another process is syncing this library.";
    case Kind::recoveryChoiceRequired:
      return "A recovery choice is needed before the keys are created.";
    case Kind::backupNotVerified:
      return "The backup of the library could not be verified.";
    case Kind::notRunning:
      return "Shared-folder sync is not running.";
    case Kind::accountNotCurrent:
      return "The shared folder is not the one this library syncs with.";
    case Kind::copyNotDeleted:
      return "The shared folder still holds records of the deleted copy.";
    case Kind::keyBundleCacheMissing:
      break;
  }
  return "The verified key bundle is missing.";
}

}  // namespace

CloudCoordinatorError::CloudCoordinatorError(Kind kind) : Error(describe(kind)), kind_(kind) {}

}  // namespace kivo
