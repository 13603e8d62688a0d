#pragma once

// The application's own settings window as a person uses it: opened through "Settings…" from
// the application's menu, its controls found by their texts and names in the front window
// first, as a person looks there first.
#include <QAbstractButton>
#include <QAction>
#include <QApplication>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QTabBar>
#include <QTabWidget>
#include <QWidget>
#include <set>
#include <string>
#include <vector>

#include "settings/settings_view.h"

namespace kivo::test {

inline std::set<QWidget*> visibleTopLevels() {
  std::set<QWidget*> out;
  for (QWidget* top : QApplication::topLevelWidgets())
    if (top->isVisible()) out.insert(top);
  return out;
}

// "Settings…" as the application's menu offers it; answers the window it opened, or none.
inline QWidget* openSettingsWindow() {
  const std::set<QWidget*> before = visibleTopLevels();
  QAction* item = nullptr;
  for (QWidget* top : QApplication::topLevelWidgets())
    for (QAction* action : top->findChildren<QAction*>())
      if (action->text().remove('&') == QStringLiteral("Settings…") && action->isEnabled())
        item = action;
  if (!item) return nullptr;
  item->trigger();
  QWidget* window = nullptr;
  for (QWidget* top : QApplication::topLevelWidgets())
    if (top->isVisible() && top->findChild<SettingsView*>() && !before.contains(top)) window = top;
  if (!window) return nullptr;
  window->activateWindow();
  QApplication::setActiveWindow(window);
  return window;
}

// The window's tab labels in order, and the tab with `label` chosen as a click chooses it.
inline std::vector<std::string> tabLabels(QWidget& window) {
  std::vector<std::string> out;
  if (auto* tabs = window.findChild<QTabWidget*>())
    for (int i = 0; i < tabs->count(); ++i) out.push_back(tabs->tabBar()->tabText(i).toStdString());
  return out;
}
inline bool chooseTab(QWidget& window, const QString& label) {
  auto* tabs = window.findChild<QTabWidget*>();
  if (!tabs) return false;
  for (int i = 0; i < tabs->count(); ++i)
    if (tabs->tabBar()->tabText(i) == label) {
      tabs->tabBar()->setCurrentIndex(i);
      return true;
    }
  return false;
}

inline QAbstractButton* buttonWithText(const std::vector<QWidget*>& roots,
                                       const std::string& text) {
  for (QWidget* root : roots)
    for (QAbstractButton* b : root->findChildren<QAbstractButton*>())
      if (b->isVisible() && b->text().toStdString() == text) return b;
  return nullptr;
}

// A label, a section's title or a button with exactly that text.
inline bool showsText(const std::vector<QWidget*>& roots, const std::string& text) {
  for (QWidget* root : roots) {
    for (QLabel* l : root->findChildren<QLabel*>())
      if (l->isVisible() && l->text().toStdString() == text) return true;
    for (QGroupBox* g : root->findChildren<QGroupBox*>())
      if (g->isVisible() && g->title().toStdString() == text) return true;
  }
  return buttonWithText(roots, text) != nullptr;
}

template <class W>
W* visibleChild(const std::vector<QWidget*>& roots, const char* name) {
  for (QWidget* root : roots)
    for (W* w : root->findChildren<W*>(name))
      if (w->isVisible()) return w;
  return nullptr;
}

// A text field by its objectName, placeholder or accessible name.
template <class W>
W* visibleField(const std::vector<QWidget*>& roots, const QString& name) {
  for (QWidget* root : roots)
    for (W* w : root->findChildren<W*>())
      if (w->isVisible() &&
          (w->objectName() == name || w->placeholderText() == name || w->accessibleName() == name))
        return w;
  return nullptr;
}

// A shown line or text field by that name, and what it holds.
inline QWidget* visibleTextField(const std::vector<QWidget*>& roots, const QString& name) {
  if (QLineEdit* line = visibleField<QLineEdit>(roots, name)) return line;
  return visibleField<QPlainTextEdit>(roots, name);
}
inline QString fieldText(const QWidget& field) {
  if (const auto* line = qobject_cast<const QLineEdit*>(&field)) return line->text();
  if (const auto* edit = qobject_cast<const QPlainTextEdit*>(&field)) return edit->toPlainText();
  return {};
}

}  // namespace kivo::test
