#include "cloudkeys/keyring_availability.h"

namespace kivo {

std::string_view KeyringAvailability::reasonText(Reason reason) noexcept {
  switch (reason) {
    case Reason::missingEntitlement:
      return "missingEntitlement";
    case Reason::deviceLocked:
      return "deviceLocked";
    case Reason::notAllowed:
      return "notAllowed";
  }
  return "notAllowed";
}

std::optional<KeyringAvailability::Reason> KeyringAvailability::reasonFromText(
    std::string_view text) noexcept {
  for (Reason reason : {Reason::missingEntitlement, Reason::deviceLocked, Reason::notAllowed})
    if (reasonText(reason) == text) return reason;
  return std::nullopt;
}

std::string KeyringAvailability::description() const {
  switch (kind) {
    case Kind::usable:
      return "usable";
    case Kind::failedReadBack:
      return "failedReadBack";
    case Kind::unavailable:
      return "unavailable(" + std::string(reasonText(reason)) + ")";
  }
  return "usable";
}

}  // namespace kivo
