#pragma once

#include <QList>
#include <functional>
#include <optional>

#include "formatmenu/format_menu.h"

class QAction;
class QMenu;

namespace kivo {

class QtEditorBridgeController;

enum class ReminderKind { line, note };

// Installed by the application at start-up; calls the reminder commands for the editor.
using EditorReminderHandler = std::function<void(QtEditorBridgeController&, ReminderKind)>;
std::optional<EditorReminderHandler>& editorReminderHandler();

inline constexpr const char* remindAboutLineTitle = "Remind Me About This Line…";
inline constexpr const char* remindAboutNoteTitle = "Remind Me About This Note…";
// The inline styles of the Format menu that the context menu offers, in order.
const std::vector<std::string>& formatContextMenuTitles();

// What the editor's standard context menu holds that must go, and its spelling suggestions.
struct StandardMenuActions {
  QList<const QAction*> unwanted;
  QList<const QAction*> spelling;
};

// Rewrites the standard context menu in place: the browser's navigation, inspection, page and
// link or media items go, a "Format" submenu takes the place of a removed submenu or follows
// the spelling suggestions (or heads the menu when there are none), the reminder items come
// last when a note is shown, and separators are tidied.
void customizeEditorContextMenu(QMenu& menu, const StandardMenuActions& actions,
                                const EditorMenuState& state,
                                const std::function<void(const FormatMenuItem&)>& perform,
                                const std::function<void(ReminderKind)>& remind);

bool isUnwantedMenuItem(const QAction& action, const StandardMenuActions& actions);
QAction* makeFormatContextMenuItem(QMenu& parent, const EditorMenuState& state,
                                   const std::function<void(const FormatMenuItem&)>& perform);
void appendReminderItems(QMenu& menu, const std::function<void(ReminderKind)>& remind);
void tidySeparators(QMenu& menu);

}  // namespace kivo
