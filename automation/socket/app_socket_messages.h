#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <string_view>
#include <vector>

#include "automation/base/automation_error.h"
#include "automation/base/json_value.h"

namespace kivo {

// The messages of the app socket, one JSON object per line. Writers put the keys in declaration
// order and leave out absent optional values; readers take keys in any order, ignore unknown
// ones and read null as absent. A required key that is missing, null or of the wrong type (or an
// optional one of the wrong type) makes the whole message unreadable.

// What "open" shows. Offsets and lengths count UTF-8 bytes of the note's text.
struct OpenParams {
  std::string noteId;
  std::optional<std::string> header;
  bool edit = false;
  bool newWindow = false;
  bool floating = false;  // JSON key "float"
  std::optional<std::string> selectionText;
  std::optional<std::int64_t> selectionOffset;
  std::optional<std::int64_t> selectionLength;

  bool operator==(const OpenParams&) const = default;
};

struct AppSocketRequest {
  AppSocketRequest() = default;
  AppSocketRequest(std::int64_t id, std::string method,
                   std::optional<OpenParams> params = std::nullopt,
                   std::optional<std::vector<std::string>> paths = std::nullopt)
      : id(id), method(std::move(method)), params(std::move(params)), paths(std::move(paths)) {}

  std::int64_t id = 0;
  std::string method;  // "ping", "open", "getSelection" or "openFiles"
  std::optional<OpenParams> params;
  // "openFiles": the files and folders to import, as absolute paths.
  std::optional<std::vector<std::string>> paths;

  bool operator==(const AppSocketRequest&) const = default;

  JSONValue jsonValue() const;
  // Nothing when the line is not a readable request.
  static std::optional<AppSocketRequest> decode(std::string_view line);
};

// The answer of every method; "ping" answers with no field set.
struct SelectionResult {
  std::optional<std::string> noteId;
  std::optional<std::int64_t> selectionOffset;
  std::optional<std::int64_t> selectionLength;
  std::optional<std::string> selectionText;

  bool operator==(const SelectionResult&) const = default;
};

struct AppSocketError {
  std::string code;  // an ErrorCode raw value
  std::string message;

  bool operator==(const AppSocketError&) const = default;

  // The code's raw value and the message; details stay behind.
  static AppSocketError from(const AutomationError& error);
  // An unknown code reads as internal.
  AutomationError automationError() const;
};

struct AppSocketResponse {
  std::int64_t id = 0;  // the request's, 0 when the request was unreadable
  std::optional<SelectionResult> result;
  std::optional<AppSocketError> error;

  bool operator==(const AppSocketResponse&) const = default;

  static AppSocketResponse success(std::int64_t id, SelectionResult result = {});
  static AppSocketResponse failure(std::int64_t id, AppSocketError error);
  // Id 0, "usage", "The request could not be read".
  static AppSocketResponse unreadableRequest();

  JSONValue jsonValue() const;
  static std::optional<AppSocketResponse> decode(std::string_view line);

  // The error object (whatever result holds) thrown as an AutomationError; otherwise the
  // result, an empty one when absent.
  SelectionResult resultOrThrow() const;
};

// The compact JSON text of a message followed by one line feed.
std::string appSocketLine(const JSONValue& message);

}  // namespace kivo
