#include "xcallback/x_callback_handler.h"

#include <QDesktopServices>
#include <QUrl>

#include "appmodel/app_model.h"
#include "foundation/log.h"
#include "parser/url_reference.h"

namespace kivo {

namespace {

const Log& appLog() { return Log::of("app"); }

}  // namespace

std::optional<std::string> frontNoteId(AppModel& app) {
  const std::optional<FrontEditor> editor = app.frontEditor();
  if (!editor || !editor->session || editor->session->noteId().empty()) return std::nullopt;
  return editor->session->noteId();
}

XCallbackHandler::XCallbackHandler(AppModel& app, AutomationContext context, Opener openURL)
    : app_(app), openURL_(std::move(openURL)), context_(std::move(context)), router_(app) {
  if (!openURL_) {
    openURL_ = [](const std::string& url) {
      QDesktopServices::openUrl(QUrl(QString::fromStdString(url)));
    };
  }
}

std::optional<std::string> XCallbackHandler::rawErrorCallback(std::string_view url) {
  const std::optional<URLReference> parts = URLReference::split(url);
  if (!parts) return std::nullopt;
  const auto items = decodedQueryItems(parts->query.value_or(""));
  if (!items) return std::nullopt;
  for (const auto& [name, value] : *items) {
    if (name != "x-error" || value.empty()) continue;
    if (!URLReference::split(value)) return std::nullopt;
    return value;
  }
  return std::nullopt;
}

XCallbackExecutor XCallbackHandler::makeExecutor() const {
  const AppEnvironment& environment = app_.environment();
  AutomationLibrary library{environment.paths(), environment.database(), environment.store()};
  AppModel* app = &app_;
  return XCallbackExecutor(
      std::move(library), context_, [app] { return frontNoteId(*app); },
      [app]() -> std::optional<std::string> {
        return app->clipboardText ? app->clipboardText() : std::nullopt;
      });
}

void XCallbackHandler::answerUnparsed(const std::string& url, XCallbackOutcome outcome) {
  // Only the error URL read off the raw link: nothing else of it was understood.
  XCallbackRequest request;
  request.error = rawErrorCallback(url);
  if (const auto callback = outcome.callbackURL(request)) openURL_(*callback);
}

void XCallbackHandler::refuseWhileLocked(const std::string& url) {
  appLog().notice("x-callback: refused a URL while the app is locked");
  XCallbackOutcome outcome;
  outcome.failure = XCallbackFailure(6, "Kivo Notes is locked. Unlock it, then try again.");
  outcome.detailedErrors = true;
  answerUnparsed(url, std::move(outcome));
}

void XCallbackHandler::handle(const std::string& url) {
  try {
    if (app_.environment().appLock().isLocked()) {
      refuseWhileLocked(url);
      return;
    }
    XCallbackRequest request;
    try {
      request = XCallbackRequest::parse(url);
    } catch (const XCallbackFailure& failure) {
      appLog().notice("x-callback: refused a URL (code " + std::to_string(failure.code()) + ")");
      XCallbackOutcome outcome;
      outcome.failure = failure;
      answerUnparsed(url, std::move(outcome));
      return;
    }
    // The executor reads and changes what the user sees, typed a moment ago included.
    app_.environment().flushAllSessions();
    const XCallbackOutcome outcome = makeExecutor().run(request);
    router_.route(outcome.ui, XCallbackSelection::from(request));
    if (outcome.failure) {
      appLog().notice("x-callback: " + std::string(rawValue(request.action)) + " failed (code " +
                      std::to_string(outcome.failure->code()) + ")");
    }
    if (const auto callback = outcome.callbackURL(request)) openURL_(*callback);
  } catch (const std::exception& error) {
    appLog().error(std::string("x-callback: a URL could not be handled: ") + error.what());
  }
}

}  // namespace kivo
