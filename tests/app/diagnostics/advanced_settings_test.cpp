#include <gtest/gtest.h>

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <fstream>

#include "app/settings/settings_window_fixture.h"
#include "privacyui/password_sheet_view.h"
#include "recovery/journal_variant_recovery.h"
#include "settings/advanced_settings_pane.h"
#include "settings/settings_model.h"

namespace kivo::test {
namespace {

QStringList labels(QWidget& pane, const char* name) {
  QStringList texts;
  for (auto* label : pane.findChildren<QLabel*>(name)) {
    if (!label->isHidden()) texts << label->text();
  }
  return texts;
}

bool showsText(QWidget& pane, const QString& text) {
  for (auto* label : pane.findChildren<QLabel*>()) {
    if (label->text() == text && label->isVisibleTo(&pane)) return true;
  }
  return false;
}

TEST_F(SettingsWindowTest, AdvancedTabShowsRecoveryBackupsBearAndDiagnostics) {
  auto* pane = showPane<AdvancedSettingsPane>(SettingsTab::advanced);
  ASSERT_NE(pane, nullptr);
  settle();
  EXPECT_EQ(labels(*pane, "advanced.recoveryEmpty"),
            QStringList{"No edit journals are waiting for recovery."});
  EXPECT_TRUE(labels(*pane, "advanced.recoveryRow").isEmpty());
  EXPECT_EQ(labels(*pane, "advanced.lastBackup"), QStringList{"None yet"});
  EXPECT_TRUE(
      showsText(*pane, "Kivo Notes only reads from Bear, using Bear’s own command line tool."));
  EXPECT_TRUE(showsText(
      *pane,
      "If the app crashes or stops responding, Kivo Notes keeps a technical report with the stack "
      "and the app version, never your notes, in a folder on this computer and sends nothing. You "
      "decide whether to share them."));
  // No controller in a test host: both diagnostics buttons are there and disabled.
  for (const char* title : {"Show Diagnostic Reports in Files", "Copy Diagnostics Summary"}) {
    bool found = false;
    for (auto* button : pane->findChildren<QPushButton*>()) {
      if (button->text() == title) {
        found = true;
        EXPECT_FALSE(button->isEnabled()) << title;
      }
    }
    EXPECT_TRUE(found) << title;
  }

  // Bear's tool has no fixed place on Linux: no path and no warning until the user gives one.
  auto* path = pane->findChild<QLineEdit*>("advanced.bearcli");
  ASSERT_NE(path, nullptr);
  EXPECT_EQ(app().settings().snapshot().bearCLIPath, "");
  EXPECT_EQ(path->text(), "");
  EXPECT_EQ(path->placeholderText(), "None");
  EXPECT_TRUE(labels(*pane, "advanced.bearWarning").isEmpty());
  // A path is stored as typed and tested without expanding "~"; clearing it again is no fault.
  struct Typed {
    const char* text;
    QStringList warning;
  };
  const Typed typed[] = {{"~/bearcli", {"No bearcli at this path."}}, {"", {}}};
  for (const Typed& t : typed) {
    path->setText(t.text);
    emit path->textEdited(t.text);
    settle();
    EXPECT_EQ(app().settings().snapshot().bearCLIPath, t.text);
    EXPECT_EQ(labels(*pane, "advanced.bearWarning"), t.warning) << t.text;
  }
  EXPECT_FALSE(AdvancedSettings::isExecutableFile("/bin"));
  EXPECT_TRUE(AdvancedSettings::isExecutableFile("/bin/sh"));

  // A journal left unreplayed is listed by its exact name on the next appearance.
  const std::string name = "4C0FFEE0-0000-4000-8000-000000000001.jsonl.unreplayed";
  std::ofstream(environment().paths().journalURL() / name) << "{}\n";
  pane->reload();
  settle();
  EXPECT_TRUE(labels(*pane, "advanced.recoveryEmpty").isEmpty());
  EXPECT_EQ(labels(*pane, "advanced.recoveryRow"), QStringList{QString::fromStdString(name)});
  screenshot("settings-advanced");
}

// Recovery that waits for the notes key offers the Note Password sheet; closing it leaves the
// vault as it was.
TEST_F(SettingsWindowTest, RecoveryWaitingForTheKeyAsksForTheNotePassword) {
  const std::string noteId = "4C0FFEE0-0000-4000-8000-000000000002";
  JournalVariantRecovery::Marker marker;
  marker.noteId = noteId;
  marker.stateKey = JournalVariantRecovery::stateKey(noteId);
  marker.isProtected = true;
  std::ofstream(
      JournalVariantRecovery::confirmationMarkerURL(noteId, environment().paths().journalURL()))
      << marker.encode();
  auto* pane = showPane<AdvancedSettingsPane>(SettingsTab::advanced);
  ASSERT_NE(pane, nullptr);
  pane->reload();
  settle();
  QPushButton* unlock = nullptr;
  for (auto* button : pane->findChildren<QPushButton*>())
    if (button->text() == "Unlock Notes…") unlock = button;
  ASSERT_NE(unlock, nullptr);
  EXPECT_TRUE(unlock->isEnabled());

  const auto depth = environment().vault().authenticationDepth();
  unlock->click();
  settle();
  auto sheets = pane->window()->findChildren<PasswordSheetView*>();
  ASSERT_EQ(sheets.size(), 1);
  EXPECT_TRUE(sheets.front()->model()->kind() ==
              PasswordSheetModel::Kind::unlock(PasswordSheetModel::Purpose::recoverJournals));
  EXPECT_TRUE(sheets.front()->isVisible());
  sheets.front()->reject();
  settle();
  EXPECT_EQ(environment().vault().authenticationDepth(), depth);
  for (auto* sheet : pane->window()->findChildren<PasswordSheetView*>())
    EXPECT_FALSE(sheet->isVisible());
}

}  // namespace
}  // namespace kivo::test
