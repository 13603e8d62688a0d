#include "automation/base/automation_error.h"

#include <sqlite3.h>

#include "automation/base/tag_token.h"
#include "db/app_database.h"
#include "db/database_error.h"
#include "db/store_error.h"
#include "foundation/app_paths.h"
#include "foundation/error_text.h"

namespace kivo {

namespace {

constexpr std::array<std::string_view, 20> kRawValues = {
    "usage",
    "note_not_found",
    "not_found",
    "ambiguous",
    "note_locked",
    "read_only",
    "out_of_scope",
    "stale_hash",
    "attachments_removed",
    "tag_exists",
    "locked_notes",
    "tag_not_found",
    "attachment_not_found",
    "invalid_url",
    "fetch_failed",
    "library_unavailable",
    "app_unavailable",
    "busy",
    "app_locked",
    "internal",
};

const char* const kBusyMessage = "The library is busy. Try again in a moment.";

bool isBusy(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const DatabaseError& e) {
    // Only the primary busy code (every extended busy code included), not a locked table.
    return e.code() == SQLITE_BUSY;
  } catch (...) {
    return false;
  }
}

// After the library is open: AutomationError unchanged, busy, else internal with `lead`.
const char* const kWriteFailed = "The library could not be written: ";

AutomationError fromLibraryError(std::exception_ptr error, const char* lead) {
  try {
    std::rethrow_exception(error);
  } catch (const AutomationError& e) {
    return e;
  } catch (...) {
  }
  if (isBusy(error)) return AutomationError(ErrorCode::busy, kBusyMessage);
  return AutomationError(ErrorCode::internal, lead + errorText(error));
}

}  // namespace

std::string_view rawValue(ErrorCode code) noexcept {
  return kRawValues[static_cast<std::size_t>(code)];
}

std::optional<ErrorCode> errorCodeFromRaw(std::string_view raw) noexcept {
  for (std::size_t i = 0; i < kRawValues.size(); ++i)
    if (kRawValues[i] == raw) return static_cast<ErrorCode>(i);
  return std::nullopt;
}

ErrorCode errorCodeFromReply(std::string_view raw) noexcept {
  return errorCodeFromRaw(raw).value_or(ErrorCode::internal);
}

int exitStatus(ErrorCode code) noexcept { return code == ErrorCode::usage ? 64 : 1; }

AutomationError::AutomationError(ErrorCode code, std::string message,
                                 std::optional<JSONValue> details)
    : Error(std::move(message)), code_(code), details_(std::move(details)) {}

JSONValue AutomationError::jsonValue() const {
  JSONValue::Object body{{"code", JSONValue(rawValue(code_))}, {"message", JSONValue(message())}};
  if (details_) body.emplace_back("details", *details_);
  return JSONValue(JSONValue::Object{{"error", JSONValue(std::move(body))}});
}

AutomationError AutomationError::usage(std::string message) {
  return AutomationError(ErrorCode::usage, std::move(message));
}

AutomationError AutomationError::libraryUpgraded() {
  return AutomationError(ErrorCode::libraryUnavailable,
                         "The library was upgraded by a newer Kivo Notes; restart the MCP server");
}

AutomationError AutomationError::fromOpenError(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const DataDirectoryError& e) {
    return AutomationError(ErrorCode::libraryUnavailable, e.what());
  } catch (const LibraryOpenError& e) {
    return AutomationError(ErrorCode::libraryUnavailable, e.what());
  } catch (...) {
  }
  if (isBusy(error)) return AutomationError(ErrorCode::busy, kBusyMessage);
  return AutomationError(ErrorCode::libraryUnavailable,
                         "The library could not be opened: " + errorText(error));
}

AutomationError AutomationError::fromReadError(std::exception_ptr error) {
  return fromLibraryError(error, "The library could not be read: ");
}

AutomationError AutomationError::fromWriteError(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const StoreError& e) {
    return fromStoreError(e);
  } catch (...) {
  }
  return fromLibraryError(error, kWriteFailed);
}

AutomationError AutomationError::fromStoreError(const StoreError& error) {
  using Kind = StoreError::Kind;
  const auto quoted = [](const std::string& text) { return "\"" + text + "\""; };
  switch (error.kind()) {
    case Kind::revisionConflict:
      return AutomationError(ErrorCode::busy, "The note kept changing; try again");
    case Kind::noteNotFound:
      return AutomationError(ErrorCode::noteNotFound, "Note not found: " + error.id());
    case Kind::noteLocked:
      return AutomationError(ErrorCode::noteLocked, "Note is locked: " + error.id());
    case Kind::tagNotFound:
      return AutomationError(ErrorCode::tagNotFound,
                             "Tag not found: " + tagTokenOrRaw(error.path()));
    case Kind::noteNotTagged:
      return AutomationError(ErrorCode::tagNotFound,
                             "Note is not tagged " + tagTokenOrRaw(error.tagPath()));
    case Kind::invalidTag:
      return AutomationError(ErrorCode::usage, "Invalid tag name: " + error.path());
    case Kind::tagNotRoot:
      return AutomationError(ErrorCode::usage,
                             "Only root tags can be pinned in the sidebar: " + error.path());
    case Kind::tagIntoOwnSubtree:
      return AutomationError(ErrorCode::usage, "A tag cannot be renamed into its own subtree: " +
                                                   error.path() + " -> " + error.target());
    case Kind::reservedTagName:
      return AutomationError(ErrorCode::usage,
                             tagTokenOrRaw(error.name()) + " is a reserved tag name");
    case Kind::externalRefTombstoned:
      return AutomationError(ErrorCode::internal, std::string(kWriteFailed)
                                                      .append("externalRefTombstoned(source: ")
                                                      .append(quoted(error.source()))
                                                      .append(", externalId: ")
                                                      .append(quoted(error.externalId()))
                                                      .append(")"));
    case Kind::invalidNoteId:
      return AutomationError(ErrorCode::internal, std::string(kWriteFailed)
                                                      .append("invalidNoteId(id: ")
                                                      .append(quoted(error.id()))
                                                      .append(")"));
  }
  return AutomationError(ErrorCode::internal, std::string(kWriteFailed) + error.what());
}

}  // namespace kivo
