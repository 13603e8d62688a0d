/*
 * Turns the web engine's standard context menu into the editor's own and performs Format shortcuts
 * before the page sees them. On a right click the view sorts the menu's actions into unwanted and
 * spelling ones and asks its hooks for the current state; the free functions then remove, insert
 * and tidy items before the menu pops up. Keys arrive through an event filter that childEvent puts
 * on each widget added as a child.
 */
#include "editorhost/editor_context_menu.h"

#include <QAction>
#include <QChildEvent>
#include <QContextMenuEvent>
#include <QKeyEvent>
#include <QKeySequence>
#include <QMenu>
#include <QWebEngineContextMenuRequest>
#include <QWebEnginePage>
#include <algorithm>
#include <string>
#include <vector>

#include "editorhost/editor_web_view.h"

namespace kivo {

std::optional<EditorReminderHandler>& editorReminderHandler() {
  static std::optional<EditorReminderHandler> handler;
  return handler;
}

const std::vector<std::string>& formatContextMenuTitles() {
  static const std::vector<std::string> titles{"Bold",          "Italic",    "Underline",
                                               "Strikethrough", "Highlight", "Inline Code"};
  return titles;
}

// A submenu is unwanted when all its items other than separators are, at any depth. One that holds
// a single wanted item stays whole, and so does an empty one.
bool isUnwantedMenuItem(const QAction& action, const StandardMenuActions& actions) {
  if (actions.unwanted.contains(&action)) return true;
  if (QMenu* submenu = action.menu(); submenu && !submenu->actions().isEmpty()) {
    std::vector<const QAction*> children;
    for (const QAction* child : submenu->actions()) {
      if (!child->isSeparator()) children.push_back(child);
    }
    // all_of is true for an empty range, so without this test a submenu of separators alone would
    // be removed.
    if (children.empty()) return false;
    return std::all_of(children.begin(), children.end(),
                       [&](const QAction* child) { return isUnwantedMenuItem(*child, actions); });
  }
  return false;
}

// Returns the submenu's own action, which the caller still has to insert; the submenu is a child
// of parent and goes with it.
QAction* makeFormatContextMenuItem(QMenu& parent, const EditorMenuState& state,
                                   const std::function<void(const FormatMenuItem&)>& perform) {
  auto* submenu = new QMenu(FormatMenu::title, &parent);
  for (const std::string& title : formatContextMenuTitles()) {
    const auto& items = FormatMenu::allItems();
    const auto found = std::find_if(items.begin(), items.end(), [&](const FormatMenuItem& item) {
      return item.title == title;
    });
    if (found == items.end()) continue;
    const FormatMenuItem item = *found;
    QAction* action = submenu->addAction(QString::fromStdString(title));
    if (const auto shortcut = linuxShortcut(item)) {
      action->setShortcut(
          QKeySequence(QKeyCombination(shortcut->modifiers, static_cast<Qt::Key>(shortcut->key))));
      // Shown only: the editor's own key filter performs the shortcut.
      action->setShortcutContext(Qt::WidgetShortcut);
    }
    action->setEnabled(item.isEnabled(state));
    // No value means the item has no on or off state, so it gets no check mark.
    if (const auto checked = item.isChecked(state.format)) {
      action->setCheckable(true);
      action->setChecked(*checked);
    }
    QObject::connect(action, &QAction::triggered, submenu, [perform, item] {
      if (perform) perform(item);
    });
  }
  return submenu->menuAction();
}

// remind must hold a function: the handlers call it without a test, and customizeEditorContextMenu
// checks it beforehand.
void appendReminderItems(QMenu& menu, const std::function<void(ReminderKind)>& remind) {
  menu.addSeparator();
  QObject::connect(menu.addAction(remindAboutLineTitle), &QAction::triggered, &menu,
                   [remind] { remind(ReminderKind::line); });
  QObject::connect(menu.addAction(remindAboutNoteTitle), &QAction::triggered, &menu,
                   [remind] { remind(ReminderKind::note); });
}

// Works from the end so that a removal leaves the indexes still to come valid. For separator, A,
// separator, separator, B, separator the last goes, then the second of the pair, then the first,
// leaving A, separator, B.
void tidySeparators(QMenu& menu) {
  QList<QAction*> items = menu.actions();
  for (qsizetype i = items.size() - 1; i >= 0; --i) {
    if (!items[i]->isSeparator()) continue;
    const bool first = i == 0;
    const bool last = i == items.size() - 1;
    const bool doubled = i > 0 && items[i - 1]->isSeparator();
    if (first || last || doubled) {
      menu.removeAction(items[i]);
      items.removeAt(i);
    }
  }
}

void customizeEditorContextMenu(QMenu& menu, const StandardMenuActions& actions,
                                const EditorMenuState& state,
                                const std::function<void(const FormatMenuItem&)>& perform,
                                const std::function<void(ReminderKind)>& remind) {
  std::optional<qsizetype> insertAt;
  QList<QAction*> items = menu.actions();
  for (qsizetype i = items.size() - 1; i >= 0; --i) {
    if (items[i]->isSeparator() || !isUnwantedMenuItem(*items[i], actions)) continue;
    if (items[i]->menu()) insertAt = i;
    menu.removeAction(items[i]);
  }
  items = menu.actions();
  QAction* format = makeFormatContextMenuItem(menu, state, perform);
  if (insertAt) {
    menu.insertAction(*insertAt < items.size() ? items[*insertAt] : nullptr, format);
  } else {
    // Finds the last spelling suggestion: with suggestions at 0 and 1 the submenu goes in at 2.
    // With none, after stays -1 and the position is 0.
    qsizetype after = -1;
    for (qsizetype i = items.size() - 1; i >= 0; --i) {
      if (actions.spelling.contains(items[i])) {
        after = i;
        break;
      }
    }
    // Without spelling suggestions the submenu heads the menu, where they would stand.
    const qsizetype at = after + 1;
    // The list is read again so that items[0] is the new separator and the submenu lands above it.
    if (at == 0 && !items.isEmpty()) {
      menu.insertSeparator(items[0]);
      items = menu.actions();
    }
    menu.insertAction(at < items.size() ? items[at] : nullptr, format);
  }
  if (remind && state.canOpenLink) appendReminderItems(menu, remind);
  // Comes last, because the removals and the separator that opens the reminder items can leave
  // separators side by side or at an end.
  tidySeparators(menu);
}

// ---- the editor's web view: its context menu and the Format menu's keys

namespace {

// These are the page's shared action objects, which the standard menu also uses, so items are
// recognised by pointer whatever their text. Unlisted ones such as cut, copy and paste stay.
StandardMenuActions standardActions(QWebEngineView& view) {
  using A = QWebEnginePage::WebAction;
  StandardMenuActions actions;
  for (A each : {A::Back,
                 A::Forward,
                 A::Reload,
                 A::ReloadAndBypassCache,
                 A::Stop,
                 A::ViewSource,
                 A::InspectElement,
                 A::SavePage,
                 A::OpenLinkInThisWindow,
                 A::OpenLinkInNewWindow,
                 A::OpenLinkInNewTab,
                 A::OpenLinkInNewBackgroundTab,
                 A::DownloadLinkToDisk,
                 A::CopyLinkToClipboard,
                 A::CopyImageToClipboard,
                 A::CopyImageUrlToClipboard,
                 A::DownloadImageToDisk,
                 A::CopyMediaUrlToClipboard,
                 A::ToggleMediaControls,
                 A::ToggleMediaLoop,
                 A::ToggleMediaPlayPause,
                 A::ToggleMediaMute,
                 A::DownloadMediaToDisk,
                 A::ExitFullScreen,
                 A::ToggleBold,
                 A::ToggleItalic,
                 A::ToggleUnderline,
                 A::ToggleStrikethrough,
                 A::AlignLeft,
                 A::AlignCenter,
                 A::AlignRight,
                 A::AlignJustified,
                 A::Indent,
                 A::Outdent,
                 A::InsertOrderedList,
                 A::InsertUnorderedList}) {
    actions.unwanted.push_back(view.pageAction(each));
  }
  return actions;
}

}  // namespace

KivoNotesWebView::KivoNotesWebView(QWidget* parent) : QWebEngineView(parent) {}

void KivoNotesWebView::contextMenuEvent(QContextMenuEvent* event) {
  QMenu* menu = createStandardContextMenu();
  if (!menu) return;
  // popup returns at once, so the menu lives on the heap and deletes itself when closed.
  menu->setAttribute(Qt::WA_DeleteOnClose, true);
  StandardMenuActions actions = standardActions(*this);
  if (QWebEngineContextMenuRequest* request = lastContextMenuRequest()) {
    const QStringList suggestions = request->spellCheckerSuggestions();
    for (QAction* action : menu->actions()) {
      if (suggestions.contains(action->text())) actions.spelling.push_back(action);
    }
  }
  customizeContextMenu(*menu, actions);
  menu->popup(event->globalPos());
}

// Without a menuState hook the items are built from the disabled state. hooks.remind is asked anew
// for each menu, and an empty function from it leaves the reminder items out. onContextMenu sees
// the finished menu before it is shown.
void KivoNotesWebView::customizeContextMenu(QMenu& menu, const StandardMenuActions& actions) {
  const EditorHooks hooks = editorHooks;
  const EditorMenuState state =
      hooks.menuState ? hooks.menuState(true) : EditorMenuState::disabled();
  customizeEditorContextMenu(menu, actions, state, hooks.perform,
                             hooks.remind ? hooks.remind() : std::function<void(ReminderKind)>{});
  if (onContextMenu) onContextMenu(&menu);
}

// True means the key is taken and must not reach the page. The shortcut of a disabled item is not
// claimed and goes on like any other key.
bool KivoNotesWebView::handleFormatKey(QKeyEvent& event) {
  if (!editorHooks.menuState || !editorHooks.perform) return false;
  const auto item = FormatMenu::itemMatching(event);
  if (!item || !item->isEnabled(editorHooks.menuState(true))) return false;
  // The override only claims the key; the press that follows performs it, once.
  if (event.type() == QEvent::KeyPress) editorHooks.perform(*item);
  event.accept();
  return true;
}

bool KivoNotesWebView::eventFilter(QObject* watched, QEvent* event) {
  const QEvent::Type type = event->type();
  // A shortcut override is not stopped here: while takesKeys is false a Format shortcut is still
  // claimed, but its press is then swallowed, so nothing is performed.
  if (!takesKeys &&
      (type == QEvent::KeyPress || type == QEvent::KeyRelease || type == QEvent::InputMethod)) {
    event->accept();
    return true;
  }
  if (event->type() == QEvent::ShortcutOverride || event->type() == QEvent::KeyPress) {
    if (handleFormatKey(static_cast<QKeyEvent&>(*event))) return true;
  }
  // Only keys let through to the page are timed; QtEditorPage::timedOut reads this to give a page
  // busy with typing longer to answer.
  if (type == QEvent::KeyPress || type == QEvent::InputMethod)
    lastKeyToPage = std::chrono::steady_clock::now();
  return QWebEngineView::eventFilter(watched, event);
}

// The page's keys reach the widget that draws it, a child made once the page loads.
void KivoNotesWebView::childEvent(QChildEvent* event) {
  QWebEngineView::childEvent(event);
  if (event->added() && event->child()->isWidgetType()) event->child()->installEventFilter(this);
}

}  // namespace kivo
