#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kivo {

// What a probe of the keyring found: whether it takes, keeps and gives back a synchronizable
// item now.
struct KeyringAvailability {
  enum class Kind { unavailable, usable, failedReadBack };
  enum class Reason { missingEntitlement, deviceLocked, notAllowed };

  Kind kind = Kind::usable;
  // Only for `unavailable`.
  Reason reason = Reason::notAllowed;

  static KeyringAvailability unavailable(Reason reason) { return {Kind::unavailable, reason}; }
  static KeyringAvailability usable() { return {Kind::usable, Reason::notAllowed}; }
  static KeyringAvailability failedReadBack() { return {Kind::failedReadBack, Reason::notAllowed}; }

  bool isUsable() const noexcept { return kind == Kind::usable; }
  // By case, and by reason for `unavailable`.
  friend bool operator==(const KeyringAvailability& a, const KeyringAvailability& b) noexcept {
    if (a.kind != b.kind) return false;
    return a.kind != Kind::unavailable || a.reason == b.reason;
  }

  // "usable", "failedReadBack", "unavailable(deviceLocked)".
  std::string description() const;
  static std::string_view reasonText(Reason reason) noexcept;
  static std::optional<Reason> reasonFromText(std::string_view text) noexcept;
};

}  // namespace kivo
