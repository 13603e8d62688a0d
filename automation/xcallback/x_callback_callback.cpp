// The answer to an x-callback caller: the x-success or x-error URL with the values in its query,
// never to a scheme that would reach the web, files, scripts, messages, calls, a browser or this
// application again.

#include <array>
#include <set>

#include "attachments/attachment_markdown.h"
#include "automation/xcallback/x_callback_executor.h"
#include "foundation/log.h"
#include "parser/url_reference.h"

namespace kivo {

namespace {

constexpr std::string_view kCallbackQueryAllowed =
    "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-._~";

const std::set<std::string_view>& refusedCallbackSchemes() {
  static const std::set<std::string_view> schemes = {
      "http",  "https",    "file",      "ftp",          "data",          "javascript",
      "about", "morvelin", "kivonotes", "morvelin-dev", "kivonotes-dev", "blob",
      "ws",    "wss",      "ssh",       "sftp",         "smb",           "afp",
      "vnc",   "tel",      "sms",       "mailto",       "facetime"};
  return schemes;
}

constexpr std::array<std::string_view, 8> kRefusedPrefixes = {
    "x-apple-", "itms", "ms-", "googlechrome", "firefox", "opera", "microsoft-edge", "brave"};

}  // namespace

std::string encodedCallbackQueryItem(std::string_view name, std::string_view value) {
  return AttachmentMarkdown::percentEncoded(name, kCallbackQueryAllowed) + "=" +
         AttachmentMarkdown::percentEncoded(value, kCallbackQueryAllowed);
}

bool hasInvalidSchemeCharacter(std::string_view text) {
  for (char c : text) {
    const bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                         (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
    if (!allowed) return true;
  }
  return false;
}

bool isAllowedCallbackScheme(std::string_view scheme) {
  if (scheme.empty()) return false;
  const char first = scheme.front();
  if (!((first >= 'a' && first <= 'z') || (first >= 'A' && first <= 'Z'))) return false;
  if (hasInvalidSchemeCharacter(scheme)) return false;
  const std::string lowered = asciiLowercased(scheme);
  if (refusedCallbackSchemes().count(lowered)) return false;
  for (std::string_view prefix : kRefusedPrefixes)
    if (std::string_view(lowered).substr(0, prefix.size()) == prefix) return false;
  return true;
}

std::optional<std::string> XCallbackOutcome::callbackURL(
    const XCallbackRequest& request) const noexcept {
  try {
    const std::optional<std::string>* target = nullptr;
    Values pairs;
    if (failure) {
      target = &request.error;
      pairs = {{"errorCode", std::to_string(failure->code())},
               {"errorMessage",
                detailedErrors ? failure->message()
                               : std::string(XCallbackFailure::standardMessage(failure->code()))}};
    } else {
      if (!success) return std::nullopt;
      target = &request.success;
      pairs = *success;
    }
    if (!*target) return std::nullopt;
    std::optional<URLReference> parts = URLReference::split(**target);
    const std::string scheme = asciiLowercased(parts && parts->scheme ? *parts->scheme : "");
    if (!isAllowedCallbackScheme(scheme)) {
      Log::of("xcallback").error("callback dropped: scheme " + scheme + " is not allowed");
      return std::nullopt;
    }
    if (!parts) return std::nullopt;
    std::string joined;
    for (const auto& [name, value] : pairs) {
      if (!joined.empty()) joined += '&';
      joined += encodedCallbackQueryItem(name, value);
    }
    if (!joined.empty())
      parts->query = parts->query && !parts->query->empty() ? *parts->query + "&" + joined : joined;
    return parts->text();
  } catch (...) {
    return std::nullopt;
  }
}

}  // namespace kivo
