#include "automation/xcallback/x_callback_request.h"

#include "foundation/app_identity.h"
#include "foundation/search_unicode.h"
#include "parser/link_destination.h"
#include "parser/url_reference.h"

namespace kivo {

namespace {

constexpr std::array<std::string_view, 18> kActionWords = {
    "open-note",  "create",     "add-text", "add-file", "tags",           "open-tag",
    "rename-tag", "delete-tag", "trash",    "archive",  "untagged",       "todo",
    "today",      "locked",     "search",   "grab-url", "open-workspace", "close-workspace",
};

XCallbackFailure notOurURL() { return {1, "Not a kivonotes://x-callback-url/ URL"}; }

}  // namespace

std::string_view rawValue(XCallbackAction action) noexcept {
  return kActionWords[static_cast<std::size_t>(action)];
}

std::optional<XCallbackAction> xCallbackActionFromRaw(std::string_view raw) noexcept {
  for (XCallbackAction action : allXCallbackActions)
    if (rawValue(action) == raw) return action;
  return std::nullopt;
}

XCallbackFailure::XCallbackFailure(const AutomationError& error)
    : Error(error.message()), code_(6) {
  switch (error.code()) {
    case ErrorCode::usage:
    case ErrorCode::ambiguous:
    case ErrorCode::tagExists:
    case ErrorCode::tagNotFound:
    case ErrorCode::attachmentNotFound:
    case ErrorCode::invalidURL:
      code_ = 1;
      break;
    case ErrorCode::noteNotFound:
    case ErrorCode::notFound:
      code_ = 2;
      break;
    case ErrorCode::noteLocked:
    case ErrorCode::readOnly:
    case ErrorCode::lockedNotes:
      code_ = 3;
      break;
    default:
      code_ = 6;
  }
}

std::string_view XCallbackFailure::standardMessage(int code) noexcept {
  switch (code) {
    case 1:
      return "Invalid parameter";
    case 2:
      return "Note not found";
    case 3:
      return "Note is locked or read-only";
    case 4:
      return "Invalid or missing token";
    case 5:
      return "Action not supported";
    default:
      return "The action failed";
  }
}

const std::set<std::string>& XCallbackRequest::acceptedSchemes() {
  static const std::set<std::string> schemes = [] {
    std::set<std::string> all;
    for (AppIdentity::Value identity : AppIdentity::allCases)
      for (const std::string& scheme : AppIdentity(identity).urlSchemes())
        all.insert(asciiLowercased(scheme));
    return all;
  }();
  return schemes;
}

XCallbackRequest XCallbackRequest::parse(std::string_view url) {
  const std::optional<URLReference> parts = URLReference::split(url);
  if (!parts || !parts->scheme || !acceptedSchemes().count(asciiLowercased(*parts->scheme)))
    throw notOurURL();
  const std::optional<std::string> hostText = parts->host();
  if (!hostText || asciiLowercased(*hostText) != host) throw notOurURL();
  const std::optional<std::string> path = removingPercentEncoding(parts->path);
  if (!path) throw notOurURL();
  std::string_view rest = *path;
  std::string_view word;
  while (!rest.empty() && word.empty()) {
    const std::size_t slash = rest.find('/');
    word = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
  }
  const std::optional<XCallbackAction> action =
      xCallbackActionFromRaw(detail::searchLowercased(word));
  if (!action) throw XCallbackFailure(5, "Action not supported: " + std::string(word));

  XCallbackRequest request;
  request.action = *action;
  const auto items = decodedQueryItems(parts->query.value_or(""));
  if (!items) throw notOurURL();
  for (const auto& [name, value] : *items) request.params.try_emplace(name, value);
  request.success = takeCallbackURL("x-success", request.params);
  request.error = takeCallbackURL("x-error", request.params);
  request.cancel = takeCallbackURL("x-cancel", request.params);
  return request;
}

std::optional<std::string> XCallbackRequest::takeCallbackURL(
    std::string_view name, std::map<std::string, std::string>& params) {
  const auto found = params.find(std::string(name));
  if (found == params.end()) return std::nullopt;
  const std::string value = std::move(found->second);
  params.erase(found);
  if (value.empty() || !URLReference::split(value)) return std::nullopt;
  return value;
}

}  // namespace kivo
