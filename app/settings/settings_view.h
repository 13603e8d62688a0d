#pragma once

#include <QTabWidget>
#include <QWidget>
#include <map>
#include <vector>

#include "settings/settings_tab.h"

namespace kivo {

class AppEnvironment;
class AppLockGate;
class SettingsModel;
class UserDefaults;

// The settings window's content: the application lock's gate around one tab per listed tab,
// opened on the tab stored under "Settings.tab". A pane is built when its tab is first shown.
class SettingsView final : public QWidget {
  Q_OBJECT
 public:
  // The window's width, unless its tabs' titles need more to show in full.
  static constexpr int width = 500;

  SettingsView(SettingsModel& settings, AppEnvironment& environment, UserDefaults& defaults,
               QWidget* parent = nullptr);

  const std::vector<SettingsTab>& tabs() const noexcept { return tabs_; }
  QTabWidget* tabWidget() const noexcept { return tabWidget_; }
  AppLockGate* gate() const noexcept { return gate_; }
  SettingsTab currentTab() const;
  // Shows the tab (building its pane) as a user choosing it would.
  void select(SettingsTab tab);
  // The pane of a tab once it was shown; none before.
  QWidget* pane(SettingsTab tab) const;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  void show(int index);
  QWidget* makePane(SettingsTab tab);

  SettingsModel& settings_;
  AppEnvironment& environment_;
  UserDefaults& defaults_;
  std::vector<SettingsTab> tabs_;
  AppLockGate* gate_;
  QTabWidget* tabWidget_;
  std::map<SettingsTab, QWidget*> panes_;
  int width_ = width;
  bool restoring_ = true;
};

}  // namespace kivo
