#pragma once

#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "foundation/error.h"
#include "foundation/main_executor.h"
#include "sync/web_authentication_callback.h"

namespace kivo {

// Why a browser sign-in did not start or did not end with its callback link.
class WebAuthenticationError : public Error {
 public:
  enum class Kind { alreadyRunning, browserUnavailable, expired };

  explicit WebAuthenticationError(Kind kind);
  Kind kind() const noexcept { return kind_; }

 private:
  Kind kind_;
};

// One passkey sign-in at a time in the user's own web browser: the service's page is opened
// there, and the page's "morvelin://sync-auth" link comes back to this application as a launch
// of its desktop entry, which hands it to `deliver`. The browser keeps its own state; the
// one-time code in the link is worth nothing once it has been exchanged. Main thread only.
class WebAuthentication {
 public:
  using Result = WebAuthenticationCallback::Result;
  using Handler = WebAuthenticationCallback::Handler;

  explicit WebAuthentication(MainExecutor& main) : main_(main) {}
  ~WebAuthentication();
  WebAuthentication(const WebAuthentication&) = delete;
  WebAuthentication& operator=(const WebAuthentication&) = delete;

  // Opens a page in the browser; false when nothing opened it. Replaceable, so that tests see
  // the address.
  std::function<bool(const std::string& url)> openURL;

  // Opens `url` and calls `handler` once, later, with the callback link of the flow `flowId`
  // or the error that ended the request. A request already running makes this one fail at
  // once with alreadyRunning and goes on. When no browser opens the page the request waits
  // all the same, with the page in unopenedPage() for the person to open by hand. Returns the
  // request's id, none when it failed at once.
  std::optional<std::string> authenticate(const std::string& url, const std::string& flowId,
                                          Handler handler);
  // Ends the running request with the cancellation error when `id` is the running one.
  void cancel(const std::string& id);
  // Ends the running request with `error` when `id` is the running one.
  void fail(const std::string& id, std::exception_ptr error);
  // A sign-in link that arrived from outside: ends the running request with it when its
  // "flow" is the request's flow. False, and the request waits on, otherwise.
  bool deliver(const std::string& callbackURL);
  const std::optional<std::string>& activeID() const noexcept { return activeID_; }
  // The running request's page when no browser opened it.
  const std::optional<std::string>& unopenedPage() const noexcept { return unopenedPage_; }

  // The value of `name` in the query of `url`, if it is there once or more (the first).
  static std::optional<std::string> queryValue(std::string_view url, std::string_view name);

 private:
  void start(Handler handler, const std::string& id, const std::string& url);
  void finish(Result result, const std::string& id);

  MainExecutor& main_;
  // Shared with the completions in flight, which find the request gone once it is released.
  std::shared_ptr<WebAuthentication*> self_ = std::make_shared<WebAuthentication*>(this);
  WebAuthenticationCallback::Completion completion_;
  Handler handler_;
  std::optional<std::string> activeID_;
  std::string flowId_;
  std::optional<std::string> unopenedPage_;
};

}  // namespace kivo
