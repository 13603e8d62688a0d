#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <chrono>
#include <thread>

#include "app/backupui/backup_fixture.h"
#include "app/notewindows/fixture.h"
#include "appmodel/main_window_host.h"
#include "backupui/restore_sheet.h"
#include "commands/backup_commands_app.h"
#include "importui/import_panel.h"
#include "mainwindow/main_window_state.h"

namespace kivo::test {
namespace {
namespace fs = std::filesystem;
using Kind = BackupModel::Phase::Kind;

// 09:05 on 2 March 2026 in UTC.
const Timestamp kMarch2 = Timestamp(std::chrono::seconds(1'772'442'300));

class BackupWindowTest : public NoteWindowsTest {
 protected:
  BackupWindowTest() {
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    clock_.setWallTime(kMarch2);
  }

  QAction* fileItem(MainWindowHost& window, const QString& title) {
    QMenuBar* bar = window.findChild<QMenuBar*>();
    if (!bar) return nullptr;
    QMenu* file = menuTitled(*bar, "File");
    return file ? itemTitled(*file, title) : nullptr;
  }
  // The file dialog the model put up.
  QFileDialog* panel() {
    for (QWidget* widget : QApplication::topLevelWidgets())
      if (auto* dialog = qobject_cast<QFileDialog*>(widget); dialog && dialog->isVisible())
        return dialog;
    return nullptr;
  }
  bool pumpUntil(const std::function<bool()>& done) {
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!done()) {
      if (std::chrono::steady_clock::now() > limit) return false;
      main_.runUntilIdle();
      settle(1);
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    settle();
    return true;
  }
  static QString labelText(QWidget& sheet, const char* name) {
    auto* label = sheet.findChild<QLabel*>(QString::fromLatin1(name));
    return label ? label->text() : QString();
  }
  static QPushButton* button(QWidget& sheet, const QString& title) {
    for (QPushButton* b : sheet.findChildren<QPushButton*>())
      if (b->text() == title && b->isVisible()) return b;
    return nullptr;
  }
};

TEST_F(BackupWindowTest, BackupNotesSuggestsTheDatedNameSavesAndKeepsOtherWindowsWaiting) {
  newNote("First\n");
  newNote("Second\n");
  MainWindowHost* window = scenes().openMainWindow();
  MainWindowHost* other = scenes().openMainWindow();
  settle();
  ASSERT_NE(window->state(), nullptr);
  QAction* backupItem = fileItem(*window, BackupCommands::backupTitle);
  ASSERT_NE(backupItem, nullptr);
  ASSERT_TRUE(backupItem->isEnabled());
  EXPECT_TRUE(backupItem->shortcut().isEmpty());
  ASSERT_NE(fileItem(*window, BackupCommands::restoreTitle), nullptr);
  // Without a focused main window (a note window, the settings) neither item acts.
  EXPECT_TRUE(BackupCommands::isDisabled(nullptr));

  backupItem->trigger();
  settle();
  QFileDialog* dialog = panel();
  ASSERT_NE(dialog, nullptr);
  EXPECT_EQ(dialog->windowTitle(), "Backup Notes");
  EXPECT_EQ(dialog->labelText(QFileDialog::Accept), "Save Backup");
  ASSERT_EQ(dialog->selectedFiles().size(), 1);
  EXPECT_EQ(QFileInfo(dialog->selectedFiles().first()).fileName(),
            "Kivo Notes Backup 2026-03-02 09.05.kivonotes-backup");
  // While the panel is up the other window cannot start one.
  EXPECT_FALSE(fileItem(*other, BackupCommands::backupTitle)->isEnabled());

  const fs::path folder = temp_.path() / "Saved";
  fs::create_directories(folder);
  dialog->setDirectory(QString::fromStdString(folder.string()));
  dialog->selectFile(QStringLiteral("Kivo Notes Backup 2026-03-02 09.05.kivonotes-backup"));
  static_cast<QDialog*>(dialog)->accept();  // as the accept button does
  BackupModel& backup = window->state()->backup();
  ASSERT_TRUE(pumpUntil([&] { return backup.phase().kind == Kind::backedUp; }))
      << backup.phase().message;
  const fs::path saved = folder / "Kivo Notes Backup 2026-03-02 09.05.kivonotes-backup";
  EXPECT_TRUE(fs::is_regular_file(saved));
  for (const auto& entry : fs::directory_iterator(folder))
    EXPECT_NE(entry.path().extension(), ".partial") << entry.path();

  RestoreSheet* sheet = window->findChild<RestoreSheet*>();
  ASSERT_NE(sheet, nullptr);
  ASSERT_TRUE(sheet->isVisible());
  EXPECT_EQ(sheet->titleLabel()->text(), "Backup Saved");
  EXPECT_EQ(labelText(*sheet, "resultText"),
            "Your notes were saved to “Kivo Notes Backup 2026-03-02 09.05.kivonotes-backup”.");
  ASSERT_NE(button(*sheet, "Show in Files"), nullptr);
  saveScreenshot(sheet->grab(), "backup-saved.png");
  // Until the sheet is dismissed, no window starts another.
  EXPECT_FALSE(fileItem(*other, BackupCommands::backupTitle)->isEnabled());
  EXPECT_FALSE(fileItem(*window, BackupCommands::restoreTitle)->isEnabled());

  button(*sheet, "Done")->click();
  settle();
  EXPECT_EQ(backup.phase().kind, Kind::idle);
  EXPECT_EQ(app().environment().operations().active(), 0);
  EXPECT_TRUE(fileItem(*other, BackupCommands::backupTitle)->isEnabled());
  EXPECT_EQ(window->findChild<RestoreSheet*>(), nullptr);
}

// File panels open in the documents folder, or in the home folder when there is none; never in
// the folder the application happened to be started from.
TEST_F(BackupWindowTest, FilePanelsOpenInTheDocumentsFolderOrElseHome) {
  const fs::path home = temp_.path() / "home";
  fs::create_directories(home);
  ::setenv("HOME", home.c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (temp_.path() / "config").c_str(), 1);  // no folder settings
  MainWindowHost* window = scenes().openMainWindow();
  settle();
  ASSERT_NE(window->state(), nullptr);
  for (const bool withDocuments : {false, true}) {
    if (withDocuments) fs::create_directories(home / "Documents");
    const std::string expected = (withDocuments ? home / "Documents" : home).string();
    for (const char* title : {BackupCommands::backupTitle, BackupCommands::restoreTitle}) {
      fileItem(*window, title)->trigger();
      settle();
      QFileDialog* dialog = panel();
      ASSERT_NE(dialog, nullptr) << title;
      EXPECT_EQ(dialog->directory().absolutePath().toStdString(), expected)
          << title << (withDocuments ? " with" : " without") << " Documents";
      dialog->reject();
      ASSERT_TRUE(pumpUntil([&] { return window->state()->backup().phase().kind == Kind::idle; }));
    }
    ImportFileDialog* importPanel = ImportPanel::makePanel(ImportPanel::Source::notes, nullptr);
    EXPECT_EQ(importPanel->directory().absolutePath().toStdString(), expected);
    delete importPanel;
  }
}

TEST_F(BackupWindowTest, RestoreReviewConfirmsAReplacementAndReportsIt) {
  newNote("The only note\n");
  BackupSource source(temp_.path() / "Source");
  for (int n = 1; n <= 5; ++n) source.insert(noteId(n), "Backed up " + std::to_string(n) + "\n");
  const fs::path file = source.write(temp_.path() / "five.kivonotes-backup");

  MainWindowHost* window = scenes().openMainWindow();
  settle();
  fileItem(*window, BackupCommands::restoreTitle)->trigger();
  settle();
  QFileDialog* dialog = panel();
  ASSERT_NE(dialog, nullptr);
  EXPECT_EQ(dialog->windowTitle(), "Restore Backup");
  EXPECT_EQ(dialog->labelText(QFileDialog::Accept), "Choose");
  // Typed, as the dialog lists a folder only once its file watcher has read it.
  auto* name = dialog->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
  ASSERT_NE(name, nullptr);
  name->setText(QString::fromStdString(file.string()));
  static_cast<QDialog*>(dialog)->accept();  // as the accept button does

  BackupModel& backup = window->state()->backup();
  ASSERT_TRUE(pumpUntil([&] { return backup.phase().kind == Kind::review; }))
      << backup.phase().message;
  RestoreSheet* sheet = window->findChild<RestoreSheet*>();
  ASSERT_NE(sheet, nullptr);
  EXPECT_EQ(sheet->titleLabel()->text(), "Restore Backup");
  EXPECT_TRUE(labelText(*sheet, "summaryText").startsWith("5 notes, 0 attachments, made "));
  EXPECT_EQ(labelText(*sheet, "modeText"), "Add notes that are missing; keep everything you have");
  saveScreenshot(sheet->grab(), "restore-review.png");

  sheet->findChild<QRadioButton*>("modeReplaceAll")->click();
  settle();
  EXPECT_EQ(labelText(*sheet, "modeText"),
            "Delete every note here, including the Trash, and use the backup’s notes");
  button(*sheet, "Restore")->click();
  settle();
  QMessageBox* alert = sheet->confirmationAlert();
  ASSERT_NE(alert, nullptr);
  EXPECT_EQ(alert->text(), "Replace all notes?");
  EXPECT_EQ(alert->informativeText(),
            "All 1 note in this library, including the Trash, will be deleted and replaced with "
            "the 5 notes in the backup. A safety backup of your current notes is saved to the "
            "Backups folder first.");
  saveScreenshot(alert->grab(), "restore-confirmation.png");
  QPushButton* replace = nullptr;
  for (QAbstractButton* b : alert->buttons())
    if (b->text() == "Replace All") replace = static_cast<QPushButton*>(b);
  ASSERT_NE(replace, nullptr);
  replace->click();
  ASSERT_TRUE(pumpUntil([&] { return backup.phase().kind == Kind::restored; }))
      << backup.phase().message;
  sheet = window->findChild<RestoreSheet*>();
  ASSERT_NE(sheet, nullptr);
  EXPECT_EQ(sheet->titleLabel()->text(), "Restore Finished");
  EXPECT_EQ(labelText(*sheet, "resultText"), "Replaced the library with 5 notes from the backup.");
  EXPECT_EQ(labelText(*sheet, "safetyNote"),
            "A safety backup of your previous notes is in the Backups folder.");
  EXPECT_NE(button(*sheet, "Show Safety Backup"), nullptr);
  EXPECT_TRUE(fs::exists(*backup.phase().report->safetyBackup));
  saveScreenshot(sheet->grab(), "restore-finished.png");
  EXPECT_EQ(count("SELECT count(*) FROM note"), 5);
  // The window's list shows the restored notes.
  EXPECT_EQ(window->state()->model().items().size(), 5u);

  button(*sheet, "Done")->click();
  settle();
  EXPECT_EQ(backup.phase().kind, Kind::idle);
}

}  // namespace
}  // namespace kivo::test
