#include "syncui/web_authentication.h"

#include <utility>

#include "foundation/uuid_text.h"

namespace kivo {

namespace {

std::string errorText(WebAuthenticationError::Kind kind) {
  switch (kind) {
    case WebAuthenticationError::Kind::alreadyRunning:
      return "A sign-in is already waiting for the web browser.";
    case WebAuthenticationError::Kind::browserUnavailable:
      return "No web browser opened the sign-in page. Set a default web browser and try again.";
    case WebAuthenticationError::Kind::expired:
      return "The sign-in page expired before the sign-in finished. Sign in again.";
  }
  return "The sign-in did not finish.";
}

}  // namespace

WebAuthenticationError::WebAuthenticationError(Kind kind) : Error(errorText(kind)), kind_(kind) {}

WebAuthentication::~WebAuthentication() {
  // Whoever waits hears the end instead of waiting for a link that can no longer arrive.
  if (activeID_) cancel(*activeID_);
}

std::optional<std::string> WebAuthentication::authenticate(const std::string& url,
                                                           const std::string& flowId,
                                                           Handler handler) {
  if (activeID_) {
    handler(std::make_exception_ptr(
        WebAuthenticationError(WebAuthenticationError::Kind::alreadyRunning)));
    return std::nullopt;
  }
  const std::string id = newUUIDText();
  activeID_ = id;
  flowId_ = flowId;
  start(std::move(handler), id, url);
  if (activeID_ != id) return std::nullopt;
  return id;
}

void WebAuthentication::start(Handler handler, const std::string& id, const std::string& url) {
  handler_ = std::move(handler);
  completion_ = WebAuthenticationCallback::completion(
      main_, [self = std::weak_ptr<WebAuthentication*>(self_), id](Result result) {
        if (auto live = self.lock()) (*live)->finish(std::move(result), id);
      });
  // The link can still come back from a page opened by hand.
  if (!openURL || !openURL(url)) unopenedPage_ = url;
}

void WebAuthentication::finish(Result result, const std::string& id) {
  if (activeID_ != id) return;  // late, repeated or foreign
  Handler handler = std::exchange(handler_, nullptr);
  completion_ = nullptr;
  activeID_.reset();
  flowId_.clear();
  unopenedPage_.reset();
  if (handler) handler(std::move(result));
}

void WebAuthentication::cancel(const std::string& id) {
  fail(id, std::make_exception_ptr(Cancelled()));
}

void WebAuthentication::fail(const std::string& id, std::exception_ptr error) {
  if (activeID_ != id) return;
  finish(std::move(error), id);
}

bool WebAuthentication::deliver(const std::string& callbackURL) {
  if (!activeID_ || !completion_) return false;
  // Any program can launch us with a link, so only the flow's own ends the wait.
  const auto flow = queryValue(callbackURL, "flow");
  if (!flow || *flow != flowId_) return false;
  completion_(callbackURL, nullptr);
  return true;
}

std::optional<std::string> WebAuthentication::queryValue(std::string_view url,
                                                         std::string_view name) {
  const std::size_t question = url.find('?');
  if (question == std::string_view::npos) return std::nullopt;
  std::string_view query = url.substr(question + 1);
  query = query.substr(0, query.find('#'));
  while (!query.empty()) {
    const std::size_t amp = query.find('&');
    const std::string_view item = query.substr(0, amp);
    const std::size_t equals = item.find('=');
    if (item.substr(0, equals) == name)
      return std::string(equals == std::string_view::npos ? "" : item.substr(equals + 1));
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return std::nullopt;
}

}  // namespace kivo
