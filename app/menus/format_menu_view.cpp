/*
 * Ties Format, Find and Paste From menus to whichever editor their target names at the moment. One
 * binding object per filled menu adds the actions, runs them on the editor, and recomputes their
 * enabled and checked states from a single editor state. A refresh is set off by a menu about to
 * show, a focus change, an editor report or a triggered format item, and it first moves the change
 * connection to the present editor. The fill functions add their items and then refresh once, so
 * the states are right before the menu is first opened.
 */
#include "menus/format_menu_view.h"

#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QGuiApplication>
#include <QKeySequence>
#include <QMenu>
#include <QMenuBar>
#include <QPointer>
#include <optional>
#include <vector>

#include "editorhost/qt_editor_bridge_controller.h"

namespace kivo {
namespace {

QString qt(const std::string& text) { return QString::fromStdString(text); }

// An item without a shortcut gives an empty key sequence, which leaves its action with no key.
QKeySequence sequenceOf(const FormatMenuItem& item) {
  const auto shortcut = linuxShortcut(item);
  if (!shortcut) return {};
  return QKeySequence(QKeyCombination(shortcut->modifiers, static_cast<Qt::Key>(shortcut->key)));
}

// Keeps one menu's actions in step with its target: recomputes their states on demand and
// whenever the target's editor reports a change.
class FormatMenuBinding final : public QObject {
 public:
  // The binding is a child of the menu, so it lives as long as the menu and nobody has to delete
  // it.
  FormatMenuBinding(QMenu& menu, FormatMenuTarget target)
      : QObject(&menu), target_(std::move(target)) {
    connect(&menu, &QMenu::aboutToShow, this, [this] { refresh(); });
    // Queued: the focus also moves while windows are being destroyed, and their editors with them.
    connect(qApp, &QApplication::focusChanged, this, [this] { refresh(); }, Qt::QueuedConnection);
  }

  void addItem(QMenu& menu, const FormatMenuItem& item) {
    QAction* action = menu.addAction(qt(item.title));
    action->setShortcut(sequenceOf(item));
    // The editor's own key filter takes these while it has the focus.
    action->setShortcutContext(Qt::WindowShortcut);
    // The test with an empty format state asks whether the item is a toggle at all: an answer of
    // false still makes it checkable, while no answer makes it a plain command.
    const bool checkable = item.isChecked(FormatState::empty()).has_value();
    action->setCheckable(checkable);
    connect(action, &QAction::triggered, this, [this, item] {
      // Qt flips a checkable action on the click itself, so the refresh afterwards puts back what
      // the editor reports.
      performFormatItem(target_, item);
      refresh();
    });
    items_.push_back({action, item});
  }

  void addCopyLinkToHere(QMenu& menu) {
    copyLink_ = menu.addAction(FormatMenu::copyLinkToHereTitle);
    connect(copyLink_, &QAction::triggered, this, [this] {
      if (target_.copyLinkToHere && target_.editor && target_.editor()) target_.copyLinkToHere();
    });
  }

  void addPasteCode(QMenu& menu) {
    pasteCode_ = menu.addAction(FormatMenu::pasteCodeTitle);
    connect(pasteCode_, &QAction::triggered, this, [this] {
      if (auto editor = target_.editor ? target_.editor() : nullptr) {
        editor->pasteCode(QGuiApplication::clipboard());
      }
    });
  }

  // Following comes first, so the state read next and later change reports belong to the same
  // editor.
  void refresh() {
    follow();
    const EditorMenuState state = currentMenuState(target_);
    for (const auto& [action, item] : items_) {
      action->setEnabled(item.isEnabled(state));
      if (const auto checked = item.isChecked(state.format)) {
        // A disabled state clears the check mark too, even where the format would set it.
        action->setChecked(*checked && state.enabled);
      }
    }
    if (copyLink_) {
      copyLink_->setEnabled(target_.copyLinkToHere && state.canOpenLink &&
                            state.format.headingLevel);
    }
    if (pasteCode_) pasteCode_->setEnabled(state.enabled);
  }

 private:
  // Follows the editor the target has now; the connection ends with that editor.
  void follow() {
    auto editor = target_.editor ? target_.editor() : nullptr;
    // A destroyed editor reads as null here, so a target that has none either needs no change.
    if (editor.get() == followed_.data()) return;
    disconnect(connection_);
    followed_ = editor.get();
    if (editor) {
      connection_ = connect(editor.get(), &QtEditorBridgeController::menuStateChanged, this,
                            [this] { refresh(); });
    }
  }

  FormatMenuTarget target_;
  std::vector<std::pair<QAction*, FormatMenuItem>> items_;
  QAction* copyLink_ = nullptr;
  QAction* pasteCode_ = nullptr;
  QPointer<QtEditorBridgeController> followed_;
  QMetaObject::Connection connection_;
};

}  // namespace

// A missing focus or find callback counts as false.
EditorMenuState currentMenuState(const FormatMenuTarget& target) {
  auto editor = target.editor ? target.editor() : nullptr;
  if (!editor) return EditorMenuState::disabled();
  return editor->menuState(target.isEditorFocused && target.isEditorFocused(),
                           target.canFind && target.canFind());
}

void performFormatItem(const FormatMenuTarget& target, const FormatMenuItem& item) {
  if (auto editor = target.editor ? target.editor() : nullptr) editor->performFormatItem(item);
}

void populateFormatMenu(QMenu& menu, FormatMenuTarget target) {
  auto* binding = new FormatMenuBinding(menu, std::move(target));
  // Submenu items join the same binding as the top level, so one refresh covers them all. An entry
  // that is no item, submenu or divider is taken as the copy link entry.
  for (const FormatMenu::Entry& entry : FormatMenu::entries()) {
    if (const auto* item = std::get_if<FormatMenuItem>(&entry)) {
      binding->addItem(menu, *item);
    } else if (const auto* submenu = std::get_if<FormatMenu::Submenu>(&entry)) {
      QMenu* sub = menu.addMenu(qt(submenu->title));
      for (const FormatMenuItem& each : submenu->items) binding->addItem(*sub, each);
      QObject::connect(sub, &QMenu::aboutToShow, binding, [binding] { binding->refresh(); });
    } else if (std::holds_alternative<FormatMenu::Divider>(entry)) {
      menu.addSeparator();
    } else {
      binding->addCopyLinkToHere(menu);
    }
  }
  binding->refresh();
}

void populateFindItems(QMenu& menu, FormatMenuTarget target) {
  auto* binding = new FormatMenuBinding(menu, std::move(target));
  for (const FormatMenuItem& item : FormatMenu::findItems()) binding->addItem(menu, item);
  binding->refresh();
}

void populatePasteFromMenu(QMenu& menu, FormatMenuTarget target) {
  auto* binding = new FormatMenuBinding(menu, std::move(target));
  binding->addPasteCode(menu);
  binding->refresh();
}

QMenuBar* makeFormatMenuBar(FormatMenuTarget target, QWidget* parent) {
  auto* bar = new QMenuBar(parent);
  QMenu* menu = bar->addMenu(FormatMenu::title);
  populateFormatMenu(*menu, std::move(target));
  return bar;
}

}  // namespace kivo
