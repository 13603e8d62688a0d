#include "cloudkeys/cloud_key_error.h"

namespace kivo {

namespace {

std::string describe(CloudKeyError::Kind kind, const KeyringAvailability& availability,
                     const std::string& reason) {
  using Kind = CloudKeyError::Kind;
  switch (kind) {
    case Kind::keychainUnavailable:
      return "The keychain is not available (" + availability.description() + ").";
    case Kind::bundleUnreadable:
      return "The key bundle in the shared folder cannot be read (" + reason + ").";
    case Kind::seedNotStored:
      return "The key could not be stored in the keychain (" + availability.description() + ").";
    case Kind::acknowledgementRequired:
      return "Skipping the recovery key needs the acknowledgement.";
    case Kind::recoveryWordsNotConfirmed:
      return "The recovery key words were not confirmed.";
    case Kind::invalidRecoveryKey:
      return "The recovery key does not open this account.";
    case Kind::bundleNotWritten:
      return "The key bundle was not confirmed yet.";
    case Kind::noBundle:
      return "There is no key bundle in the shared folder.";
    case Kind::keyMismatch:
      return "The keys on this device do not match the key bundle in the shared folder.";
    case Kind::bundleRollback:
      return "The key bundle in the shared folder is older than one this device already checked.";
    case Kind::accountMismatch:
      return "The key bundle in the shared folder belongs to another account.";
    case Kind::seedConflict:
      return "The keychain holds a different key for this account.";
    case Kind::creationIncomplete:
      return "Key setup has not finished.";
    case Kind::alreadyComplete:
      return "This library already has its keys.";
  }
  return "Key setup has not finished.";
}

}  // namespace

CloudKeyError::CloudKeyError(Kind kind, KeyringAvailability availability, std::string reason)
    : Error(describe(kind, availability, reason)),
      kind_(kind),
      availability_(availability),
      reason_(std::move(reason)) {}

CloudKeyError::CloudKeyError(Kind kind) : CloudKeyError(kind, KeyringAvailability::usable(), {}) {}

CloudKeyError CloudKeyError::keychainUnavailable(KeyringAvailability availability) {
  return CloudKeyError(Kind::keychainUnavailable, availability, {});
}

CloudKeyError CloudKeyError::seedNotStored(KeyringAvailability availability) {
  return CloudKeyError(Kind::seedNotStored, availability, {});
}

CloudKeyError CloudKeyError::bundleUnreadable(std::string reason) {
  return CloudKeyError(Kind::bundleUnreadable, KeyringAvailability::usable(), std::move(reason));
}

bool operator==(const CloudKeyError& a, const CloudKeyError& b) noexcept {
  if (a.kind_ != b.kind_) return false;
  switch (a.kind_) {
    case CloudKeyError::Kind::keychainUnavailable:
    case CloudKeyError::Kind::seedNotStored:
      return a.availability_ == b.availability_;
    case CloudKeyError::Kind::bundleUnreadable:
      return a.reason_ == b.reason_;
    default:
      return true;
  }
}

CloudKeySeedStoreError CloudKeySeedStoreError::seedConflict(std::string accountId) {
  std::string message = "A different key is already stored for account " + accountId + ".";
  return CloudKeySeedStoreError(Kind::seedConflict, std::move(message), std::move(accountId),
                                KeyringAvailability::usable());
}

CloudKeySeedStoreError CloudKeySeedStoreError::unavailable(KeyringAvailability availability) {
  return CloudKeySeedStoreError(
      Kind::unavailable, "The keychain is not available (" + availability.description() + ").", {},
      availability);
}

CloudKeySeedStoreError CloudKeySeedStoreError::corruptItem() {
  return CloudKeySeedStoreError(Kind::corruptItem, "A stored key item could not be read.", {},
                                KeyringAvailability::usable());
}

CloudKeySeedStoreError CloudKeySeedStoreError::pendingConflict() {
  return CloudKeySeedStoreError(Kind::pendingConflict,
                                "Another key setup on this device changed the pending state.", {},
                                KeyringAvailability::usable());
}

}  // namespace kivo
