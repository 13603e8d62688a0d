#include "sync/account_key_error.h"

namespace kivo {
namespace {

const char* caseName(AccountKeyError::Kind kind) {
  switch (kind) {
    case AccountKeyError::Kind::invalidRecoveryKey:
      return "invalidRecoveryKey";
    case AccountKeyError::Kind::invalidEnvelope:
      return "invalidEnvelope";
    case AccountKeyError::Kind::expiredTransfer:
      return "expiredTransfer";
    case AccountKeyError::Kind::wrongRecipient:
      return "wrongRecipient";
    case AccountKeyError::Kind::unsignedEnvelope:
      return "unsignedEnvelope";
    case AccountKeyError::Kind::staleEnvelope:
      return "staleEnvelope";
  }
  return "invalidEnvelope";
}

}  // namespace

AccountKeyError::AccountKeyError(Kind kind)
    : Error(std::string("AccountKeyError.") + caseName(kind)), kind_(kind) {}

}  // namespace kivo
