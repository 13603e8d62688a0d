#pragma once

#include "foundation/error.h"

namespace kivo {

// The error of the sync account's keys: the envelope, the recovery words and device transfers.
// It carries no text for users; what() names the case, for logs and tests.
class AccountKeyError : public Error {
 public:
  enum class Kind {
    invalidRecoveryKey,  // not this envelope's recovery key, not valid words, or no usable list
    invalidEnvelope,     // a wrong version, algorithm, length or account
    expiredTransfer,     // a transfer outside its validity window
    wrongRecipient,      // a transfer addressed to another device's key
    unsignedEnvelope,    // an envelope not signed with the account's own key
    staleEnvelope,       // an envelope signed for a revision before one this device verified
  };

  explicit AccountKeyError(Kind kind);

  Kind kind() const noexcept { return kind_; }
  friend bool operator==(const AccountKeyError& a, const AccountKeyError& b) noexcept {
    return a.kind_ == b.kind_;
  }

 private:
  Kind kind_;
};

}  // namespace kivo
