#include "crypto/crypto_error.h"

namespace kivo {
namespace {

const char* describe(CryptoError::Kind kind) {
  switch (kind) {
    case CryptoError::Kind::incorrectParameterSize:
      return "The encrypted data has an incorrect size.";
    case CryptoError::Kind::authenticationFailure:
      return "The encrypted data could not be authenticated.";
    case CryptoError::Kind::randomUnavailable:
      return "The system did not provide random bytes.";
    case CryptoError::Kind::cipherFailure:
      return "The encryption library reported an error.";
  }
  return "The encryption library reported an error.";
}

}  // namespace

CryptoError::CryptoError(Kind kind) : Error(describe(kind)), kind_(kind) {}

}  // namespace kivo
