#include "xcallback/x_callback_ui_router.h"

#include <QWidget>
#include <charconv>

#include "appmodel/app_automation_handler.h"
#include "appmodel/app_model.h"
#include "appmodel/window_activation.h"
#include "foundation/log.h"
#include "mainwindow/main_window_state.h"
#include "readside/library_queries.h"

namespace kivo {

namespace {

const Log& appLog() { return Log::of("app"); }

void bringForward(MainWindowState& window, const XCallbackUIRouter::BringToFront& bring) {
  if (bring) bring(window.window());
}

const TagNode* findTag(const std::vector<TagNode>& tree, const std::string& key) {
  for (const auto& node : tree) {
    if (LibraryQueries::tagKey(node.path) == key) return &node;
    if (const TagNode* found = findTag(node.children, key)) return found;
  }
  return nullptr;
}

}  // namespace

std::optional<std::int64_t> XCallbackSelection::parseInteger(const std::string& text) {
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return std::nullopt;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  // Signed text so that the most negative value still fits.
  const std::string whole = (negative ? "-" : "") + std::string(digits);
  std::int64_t value = 0;
  const auto [end, error] = std::from_chars(whole.data(), whole.data() + whole.size(), value);
  if (error != std::errc() || end != whole.data() + whole.size()) return std::nullopt;
  return value;
}

std::optional<XCallbackSelection> XCallbackSelection::from(const XCallbackRequest& request) {
  if (request.action != XCallbackAction::openNote) return std::nullopt;
  const auto value = [&request](const char* name) -> std::optional<std::string> {
    const auto found = request.params.find(name);
    if (found == request.params.end()) return std::nullopt;
    return found->second;
  };
  XCallbackSelection selection;
  if (auto text = value("selection_text"); text && !text->empty()) selection.text = *text;
  if (auto offset = value("selection_offset")) selection.offset = parseInteger(*offset);
  if (auto length = value("selection_length")) selection.length = parseInteger(*length);
  if (!selection.text && !selection.offset) return std::nullopt;
  return selection;
}

void XCallbackUIRouter::route(const XCallbackUIIntent& intent,
                              const std::optional<XCallbackSelection>& selection) {
  using Intent = XCallbackUIIntent;
  if (const auto* open = std::get_if<Intent::OpenNote>(&intent.value)) {
    OpenParams params;
    params.noteId = open->id;
    params.header = open->header;
    params.edit = open->edit;
    params.newWindow = open->newWindow;
    params.floating = open->floating;
    if (selection) {
      params.selectionText = selection->text;
      params.selectionOffset = selection->offset;
      params.selectionLength = selection->length;
    }
    openNote(params, open->find, open->showWindow, selection.has_value());
  } else if (const auto* select = std::get_if<Intent::Select>(&intent.value)) {
    withMainWindow([select = *select, bring = bringer()](MainWindowState& window) {
      XCallbackUIRouter::select(window, select.scope, select.search, select.showWindow, bring);
    });
  } else if (const auto* workspace = std::get_if<Intent::OpenWorkspace>(&intent.value)) {
    withMainWindow([name = workspace->name, bring = bringer()](MainWindowState& window) {
      openWorkspace(window, name, bring);
    });
  } else if (std::holds_alternative<Intent::CloseWorkspace>(intent.value)) {
    withMainWindow([bring = bringer()](MainWindowState& window) { closeWorkspace(window, bring); });
  }
}

XCallbackUIRouter::BringToFront XCallbackUIRouter::bringer() {
  return [app = &app_](QWidget* window) {
    bringToFront(window);
    if (app->activate) app->activate();
  };
}

void XCallbackUIRouter::withMainWindow(std::function<void(MainWindowState&)> action) {
  if (!app_.withMainWindow(std::move(action))) {
    appLog().error("x-callback: too many requests waiting for a window");
  }
}

void XCallbackUIRouter::openNote(const OpenParams& params, const std::optional<std::string>& find,
                                 bool showWindow, bool hasSelection) {
  AppAutomationHandler handler(app_);
  try {
    handler.openNote(params, find, showWindow);
    return;
  } catch (const AutomationError& error) {
    if (!hasSelection) {
      appLog().notice("x-callback: open-note failed (" + std::string(rawValue(error.code())) + ")");
      return;
    }
  }
  // A selection the note cannot take does not keep the note from opening.
  OpenParams plain = params;
  plain.selectionText.reset();
  plain.selectionOffset.reset();
  plain.selectionLength.reset();
  try {
    handler.openNote(plain, find, showWindow);
  } catch (const AutomationError& error) {
    appLog().notice("x-callback: open-note failed (" + std::string(rawValue(error.code())) + ")");
  }
}

void XCallbackUIRouter::select(MainWindowState& window, const SidebarScope& scope,
                               const std::optional<std::string>& search, bool showWindow,
                               const BringToFront& bring) {
  LibraryModel& model = window.model();
  model.setScope(scope);
  if (!model.search().isActive()) model.ensureSelection();
  model.search().setQuery(search.value_or(""));
  if (showWindow) bringForward(window, bring);
}

void XCallbackUIRouter::openWorkspace(MainWindowState& window, const std::string& name,
                                      const BringToFront& bring) {
  LibraryModel& model = window.model();
  model.refresh();
  if (const TagNode* tag = findTag(model.tagTree(), LibraryQueries::tagKey(name))) {
    const Workspace workspace(tag->path);
    model.setWorkspace(workspace);
    if (model.workspace() == workspace) {
      bringForward(window, bring);
      return;
    }
  }
  appLog().notice("x-callback: open-workspace names no tag");
}

void XCallbackUIRouter::closeWorkspace(MainWindowState& window, const BringToFront& bring) {
  window.model().dismissWorkspace();
  bringForward(window, bring);
}

}  // namespace kivo
