#pragma once

#include "foundation/error.h"

namespace kivo {

// Failures of the low-level cipher and digest routines.
class CryptoError : public Error {
 public:
  enum class Kind {
    incorrectParameterSize,  // a key, nonce or sealed box of the wrong length
    authenticationFailure,   // a sealed box did not open with this key and context
    randomUnavailable,       // the system gave no random bytes
    cipherFailure,           // the crypto library refused an operation
  };

  explicit CryptoError(Kind kind);
  Kind kind() const noexcept { return kind_; }

 private:
  Kind kind_;
};

}  // namespace kivo
