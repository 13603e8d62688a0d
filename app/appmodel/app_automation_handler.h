#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "automation/base/automation_error.h"
#include "automation/socket/app_socket_messages.h"

namespace kivo {

class AppModel;
struct OpenNoteRequest;

// Answers the app socket's requests inside the running application: shows a note (at a
// heading or with a selection) and reports the front editor's selection, refusing while the
// application is locked. Main thread only; keeps no state of its own.
class AppAutomationHandler {
 public:
  // Whether the asker stopped waiting.
  using Cancelled = std::function<bool()>;

  explicit AppAutomationHandler(AppModel& app) : app_(app) {}

  // Where "openFiles" hands its paths, checked; the request is refused while it is empty.
  std::function<void(const std::vector<std::string>& paths)> openFiles;
  static constexpr std::size_t maxOpenedFiles = 1000;
  // Refuses a list that is empty or too long, a relative path, and anything but a regular file
  // or a folder; the error names the first bad path.
  static std::optional<AppSocketError> checkOpenedFiles(const std::vector<std::string>& paths);

  // Never throws: every failure is an error reply.
  AppSocketResponse handle(const AppSocketRequest& request, const Cancelled& cancelled = {});
  // Throws AutomationError.
  SelectionResult openNote(const OpenParams& params, const std::optional<std::string>& find,
                           bool showWindow, const Cancelled& cancelled = {});
  SelectionResult getSelection();

 private:
  AppModel& app_;
};

}  // namespace kivo
