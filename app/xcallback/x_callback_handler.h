#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "automation/base/automation_context.h"
#include "automation/xcallback/x_callback_executor.h"
#include "xcallback/x_callback_ui_router.h"

namespace kivo {

class AppModel;

// Where an x-callback link meets the running application: refused while the application lock
// is on, otherwise parsed, run against the open library after every open edit is committed,
// its window intent routed, and its callback opened. Main thread only; made once.
class XCallbackHandler {
 public:
  using Opener = std::function<void(const std::string& url)>;

  // `openURL` opens callback URLs; the desktop's handler for their scheme by default.
  XCallbackHandler(AppModel& app, AutomationContext context, Opener openURL = {});

  // Never throws: every outcome ends in log lines and at most one callback.
  void handle(const std::string& url);
  void refuseWhileLocked(const std::string& url);
  // The first non-empty x-error value of a link that was not parsed, when it is a URL.
  static std::optional<std::string> rawErrorCallback(std::string_view url);
  XCallbackExecutor makeExecutor() const;

 private:
  // Opens the callback of an outcome for a link that never parsed.
  void answerUnparsed(const std::string& url, XCallbackOutcome outcome);

  AppModel& app_;
  Opener openURL_;
  AutomationContext context_;
  XCallbackUIRouter router_;
};

// The note of the front editor, when it has one.
std::optional<std::string> frontNoteId(AppModel& app);

}  // namespace kivo
