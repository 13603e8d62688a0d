#pragma once

#include <string>
#include <utility>

#include "cloudkeys/keyring_availability.h"
#include "foundation/error.h"

namespace kivo {

// The error of every key operation of iCloud sync; what() is the sentence the sync settings
// show.
class CloudKeyError : public Error {
 public:
  enum class Kind {
    keychainUnavailable,
    bundleUnreadable,
    seedNotStored,
    acknowledgementRequired,
    recoveryWordsNotConfirmed,
    invalidRecoveryKey,
    bundleNotWritten,
    noBundle,
    keyMismatch,
    bundleRollback,
    accountMismatch,
    seedConflict,
    creationIncomplete,
    alreadyComplete,
  };

  // For the cases without data.
  explicit CloudKeyError(Kind kind);
  static CloudKeyError keychainUnavailable(KeyringAvailability availability);
  static CloudKeyError seedNotStored(KeyringAvailability availability);
  static CloudKeyError bundleUnreadable(std::string reason);

  Kind kind() const noexcept { return kind_; }
  // keychainUnavailable, seedNotStored.
  const KeyringAvailability& availability() const noexcept { return availability_; }
  // bundleUnreadable.
  const std::string& reason() const noexcept { return reason_; }

  friend bool operator==(const CloudKeyError& a, const CloudKeyError& b) noexcept;

 private:
  CloudKeyError(Kind kind, KeyringAvailability availability, std::string reason);
  Kind kind_;
  KeyringAvailability availability_;
  std::string reason_;
};

// The error of the keyring store of account seeds. Its texts never hold key material.
class CloudKeySeedStoreError : public Error {
 public:
  enum class Kind { seedConflict, unavailable, corruptItem, pendingConflict };

  static CloudKeySeedStoreError seedConflict(std::string accountId);
  static CloudKeySeedStoreError unavailable(KeyringAvailability availability);
  static CloudKeySeedStoreError corruptItem();
  static CloudKeySeedStoreError pendingConflict();

  Kind kind() const noexcept { return kind_; }
  const std::string& accountId() const noexcept { return accountId_; }
  const KeyringAvailability& availability() const noexcept { return availability_; }

  friend bool operator==(const CloudKeySeedStoreError& a,
                         const CloudKeySeedStoreError& b) noexcept {
    return a.kind_ == b.kind_ && a.accountId_ == b.accountId_ && a.availability_ == b.availability_;
  }

 private:
  CloudKeySeedStoreError(Kind kind, std::string message, std::string accountId,
                         KeyringAvailability availability)
      : Error(std::move(message)),
        kind_(kind),
        accountId_(std::move(accountId)),
        availability_(availability) {}
  Kind kind_;
  std::string accountId_;
  KeyringAvailability availability_;
};

// Runs `work`, turning the seed store's conflict and unavailability into the key operation's
// own cases; its other errors pass unchanged. Every serialised key operation runs its body so.
template <class F>
auto mappingSeedStoreErrors(F&& work) -> decltype(work()) {
  try {
    return work();
  } catch (const CloudKeySeedStoreError& error) {
    if (error.kind() == CloudKeySeedStoreError::Kind::seedConflict)
      throw CloudKeyError(CloudKeyError::Kind::seedConflict);
    if (error.kind() == CloudKeySeedStoreError::Kind::unavailable)
      throw CloudKeyError::keychainUnavailable(error.availability());
    throw;
  }
}

}  // namespace kivo
