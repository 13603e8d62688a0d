#include <gtest/gtest.h>

#include <QAction>
#include <QMenu>

#include "app/notewindows/fixture.h"
#include "qt/kivo_notes_app.h"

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

}  // namespace
}  // namespace kivo
