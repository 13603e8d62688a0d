#pragma once

#include <array>
#include <exception>
#include <optional>
#include <string>
#include <string_view>

#include "automation/base/json_value.h"
#include "foundation/error.h"

namespace kivo {

class StoreError;

// The stable codes that scripts and assistants branch on.
enum class ErrorCode {
  usage,
  noteNotFound,
  notFound,
  ambiguous,
  noteLocked,
  readOnly,
  outOfScope,
  staleHash,
  attachmentsRemoved,
  tagExists,
  lockedNotes,
  tagNotFound,
  attachmentNotFound,
  invalidURL,
  fetchFailed,
  libraryUnavailable,
  appUnavailable,
  busy,
  appLocked,
  internal,
};

inline constexpr std::array<ErrorCode, 20> allErrorCodes = {
    ErrorCode::usage,
    ErrorCode::noteNotFound,
    ErrorCode::notFound,
    ErrorCode::ambiguous,
    ErrorCode::noteLocked,
    ErrorCode::readOnly,
    ErrorCode::outOfScope,
    ErrorCode::staleHash,
    ErrorCode::attachmentsRemoved,
    ErrorCode::tagExists,
    ErrorCode::lockedNotes,
    ErrorCode::tagNotFound,
    ErrorCode::attachmentNotFound,
    ErrorCode::invalidURL,
    ErrorCode::fetchFailed,
    ErrorCode::libraryUnavailable,
    ErrorCode::appUnavailable,
    ErrorCode::busy,
    ErrorCode::appLocked,
    ErrorCode::internal,
};

std::string_view rawValue(ErrorCode code) noexcept;
// The code with exactly this raw value, or nothing.
std::optional<ErrorCode> errorCodeFromRaw(std::string_view raw) noexcept;
// A code text from outside (an app socket reply): anything unknown reads as internal.
ErrorCode errorCodeFromReply(std::string_view raw) noexcept;
// 64 for usage, 1 for every other code.
int exitStatus(ErrorCode code) noexcept;

// The one failure of every automation surface: a code, a sentence for people, optional
// structured details.
class AutomationError : public Error {
 public:
  AutomationError(ErrorCode code, std::string message,
                  std::optional<JSONValue> details = std::nullopt);

  ErrorCode code() const noexcept { return code_; }
  const std::optional<JSONValue>& details() const noexcept { return details_; }
  int exitStatus() const noexcept { return kivo::exitStatus(code_); }

  // {"error":{"code":…,"message":…[,"details":…]}}
  JSONValue jsonValue() const;

  bool operator==(const AutomationError& other) const {
    return code_ == other.code_ && message() == other.message() && details_ == other.details_;
  }

  // A write refused because a newer build changed the schema under this process.
  // A refused command line or argument: exit status 64.
  static AutomationError usage(std::string message);
  static AutomationError libraryUpgraded();

  // Locating or opening the library failed. An AutomationError is not passed through.
  static AutomationError fromOpenError(std::exception_ptr error);
  // Reading the open library failed; an AutomationError passes through unchanged.
  static AutomationError fromReadError(std::exception_ptr error);
  // Writing the open library failed; an AutomationError passes through unchanged and a
  // StoreError is worded by fromStoreError.
  static AutomationError fromWriteError(std::exception_ptr error);
  // The store's refusal in the words automation callers see, tags written as in a note.
  static AutomationError fromStoreError(const StoreError& error);

 private:
  ErrorCode code_;
  std::optional<JSONValue> details_;
};

}  // namespace kivo
