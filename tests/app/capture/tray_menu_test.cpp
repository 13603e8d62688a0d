#include <gtest/gtest.h>

#include <QAction>
#include <QMenu>

#include "app/notewindows/fixture.h"
#include "captureui/capture_settings_view.h"
#include "scenes/kivo_notes_app.h"
#include "settings/settings_view.h"

namespace kivo {
namespace {

std::vector<std::pair<std::string, bool>> items(QMenu& menu) {
  emit menu.aboutToShow();
  std::vector<std::pair<std::string, bool>> listed;
  for (QAction* action : menu.actions())
    if (!action->isSeparator())
      listed.emplace_back(action->text().toStdString(), action->isEnabled());
  return listed;
}

using TrayMenuTest = test::NoteWindowsTest;

TEST_F(TrayMenuTest, FourItemsInOrderAndTheGuardedOnesFollowTheLock) {
  captureSettings_->setShowInMenuBar(true);
  ASSERT_NE(scenes().trayItem(), nullptr);
  QMenu& menu = *scenes().trayItem()->contextMenu();
  using Items = std::vector<std::pair<std::string, bool>>;
  EXPECT_EQ(items(menu), (Items{{"Capture Thought", true},
                                {"Voice Note", true},
                                {"Next Up", true},
                                {"Open Kivo Notes", true}}));
  lockApp();
  EXPECT_EQ(items(menu), (Items{{"Capture Thought", true},
                                {"Voice Note", false},
                                {"Next Up", false},
                                {"Open Kivo Notes", true}}));
  unlockApp();
  EXPECT_TRUE(items(menu)[1].second);
}

TEST_F(TrayMenuTest, WithoutALibraryBothGuardedItemsAreDisabled) {
  CaptureSettings settings(defaults_, false);
  settings.setShowInMenuBar(true);
  KivoNotesApp scenes(nullptr, std::string("no library"), settings, std::function<void()>());
  ASSERT_NE(scenes.trayItem(), nullptr);
  using Items = std::vector<std::pair<std::string, bool>>;
  EXPECT_EQ(items(*scenes.trayItem()->contextMenu()), (Items{{"Capture Thought", true},
                                                             {"Voice Note", false},
                                                             {"Next Up", false},
                                                             {"Open Kivo Notes", true}}));
}

// A login item the test holds in memory.
class MemoryLoginItem final : public LoginItemControlling {
 public:
  bool isEnabled() const override { return enabled; }
  bool requiresApproval() const override { return false; }
  void setEnabled(bool on) override { enabled = on; }
  void openSystemSettings() override {}
  bool enabled = false;
};

TEST_F(TrayMenuTest, TheSettingsWindowShowsTheCaptureTabOfTheApplicationsModel) {
  MemoryLoginItem login;
  CaptureSettingsModel model(
      *captureSettings_, [] { return nullptr; }, login);
  CaptureSettingsView::modelProvider() = [&] { return &model; };
  QWidget* window = scenes().openSettings();
  ASSERT_NE(window, nullptr);
  auto* settings = window->findChild<SettingsView*>();
  ASSERT_NE(settings, nullptr);
  settings->select(SettingsTab::capture);
  auto* pane = dynamic_cast<CaptureSettingsView*>(settings->pane(SettingsTab::capture));
  ASSERT_NE(pane, nullptr);
  EXPECT_EQ(pane->shortcutToggle()->text(), "Capture Thought shortcut");
  EXPECT_EQ(pane->recorder()->text(), "Ctrl+Alt+Super+N");
  // The tray item follows its toggle.
  pane->menuBarToggle()->click();
  EXPECT_EQ(scenes().trayItem() != nullptr, captureSettings_->showInMenuBar());
  pane->menuBarToggle()->click();
  EXPECT_EQ(scenes().trayItem() != nullptr, captureSettings_->showInMenuBar());
  test::settle();
  test::saveScreenshot(window->grab(), "settings-capture-tab.png");
  window->close();
  test::settle();
  CaptureSettingsView::modelProvider() = nullptr;
}

}  // namespace
}  // namespace kivo
