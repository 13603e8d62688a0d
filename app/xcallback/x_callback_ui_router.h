#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "automation/socket/app_socket_messages.h"
#include "automation/xcallback/x_callback_executor.h"
#include "automation/xcallback/x_callback_request.h"

class QWidget;

namespace kivo {

class AppModel;
class MainWindowState;

// The text selection an open-note link asks for. Offset and length are handed on unchanged.
struct XCallbackSelection {
  std::optional<std::string> text;
  std::optional<std::int64_t> offset;
  std::optional<std::int64_t> length;
  bool operator==(const XCallbackSelection&) const = default;

  // None for any action but open-note, and when neither a text nor an offset is given.
  static std::optional<XCallbackSelection> from(const XCallbackRequest& request);
  // A decimal integer: an optional sign, then ASCII digits only, within 64 bits.
  static std::optional<std::int64_t> parseInteger(const std::string& text);
};

// Carries out an executor's UI intent in the application's windows: notes open through the
// same entry as the app socket's requests; list and workspace intents act on the front main
// window, or wait for the next one made. Main thread only.
class XCallbackUIRouter {
 public:
  // Shows the window in front with the keyboard; nothing without a window.
  using BringToFront = std::function<void(QWidget*)>;

  explicit XCallbackUIRouter(AppModel& app) : app_(app) {}

  // Never throws.
  void route(const XCallbackUIIntent& intent, const std::optional<XCallbackSelection>& selection);

  void openNote(const OpenParams& params, const std::optional<std::string>& find, bool showWindow,
                bool hasSelection);
  static void select(MainWindowState& window, const SidebarScope& scope,
                     const std::optional<std::string>& search, bool showWindow,
                     const BringToFront& bring);
  static void openWorkspace(MainWindowState& window, const std::string& name,
                            const BringToFront& bring);
  static void closeWorkspace(MainWindowState& window, const BringToFront& bring);

 private:
  // Now in the front main window, else when the next one is made.
  void withMainWindow(std::function<void(MainWindowState&)> action);
  BringToFront bringer();

  AppModel& app_;
};

}  // namespace kivo
