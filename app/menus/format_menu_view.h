#pragma once

#include <QObject>
#include <functional>
#include <memory>

#include "formatmenu/format_menu.h"

class QMenu;
class QMenuBar;
class QWidget;

namespace kivo {

class QtEditorBridgeController;

// The window a Format menu acts on, asked again at every use: its editor (none without one),
// whether that editor has the keyboard focus, whether find is available, and the copy of a link
// to the heading at the caret ("Copy Link to Here" stays off while it is empty).
struct FormatMenuTarget {
  std::function<std::shared_ptr<QtEditorBridgeController>()> editor;
  std::function<bool()> isEditorFocused;
  std::function<bool()> canFind;
  std::function<void()> copyLinkToHere;
};

// The state the target's menus show: the editor's, or the disabled one without an editor.
EditorMenuState currentMenuState(const FormatMenuTarget& target);
// Performs the item on the target's editor; nothing without one.
void performFormatItem(const FormatMenuTarget& target, const FormatMenuItem& item);

// Fills `menu` with the Format menu for the target. Its actions' enabled and checked states
// are set again before the menu shows, when the editor reports new formatting at the caret and
// when the keyboard focus moves.
void populateFormatMenu(QMenu& menu, FormatMenuTarget target);
// Adds the four find items ("Find…", "Find and Replace…", "Find Next", "Find Previous").
void populateFindItems(QMenu& menu, FormatMenuTarget target);
// Fills `menu` ("Paste From") with its one item, "Code".
void populatePasteFromMenu(QMenu& menu, FormatMenuTarget target);
// A menu bar holding the Format menu, for a window that has no menu bar of its own yet.
QMenuBar* makeFormatMenuBar(FormatMenuTarget target, QWidget* parent);

}  // namespace kivo
