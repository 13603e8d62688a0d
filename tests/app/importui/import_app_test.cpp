#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QPushButton>
#include <condition_variable>
#include <fstream>
#include <mutex>

#include "importui/import_commands.h"
#include "importui/import_panel.h"
#include "importui/import_presentation.h"
#include "importui/import_sheets.h"
#include "mainwindow/main_window_test_support.h"
#include "settings/settings_model.h"
#include "store/settings.h"

namespace kivo::test {
namespace {

namespace fs = std::filesystem;

// The real importers over the application's library; each progress step waits until the test
// lets that many notes through, so the test can look at a run and cancel it half way.
class SlowedService final : public ImportService {
 public:
  SlowedService(NoteStore store, AppPaths paths) : live_(std::move(store), std::move(paths)) {}

  void allow(std::int64_t notes) {
    std::lock_guard lock(mutex_);
    allowed_ = notes;
    wake_.notify_all();
  }

  BearLibraryPreview bearPreview(const fs::path& tool) override { return live_.bearPreview(tool); }
  AppleNotesPreview appleNotesPreview() override { return live_.appleNotesPreview(); }
  ImportSummary importFromBear(const fs::path& tool, bool pull, const Progress& progress,
                               const CancelCheck& isCancelled) override {
    return live_.importFromBear(tool, pull, progress, isCancelled);
  }
  ImportSummary importFromAppleNotes(const Progress& progress,
                                     const CancelCheck& isCancelled) override {
    return live_.importFromAppleNotes(progress, isCancelled);
  }
  ImportSummary importFiles(const std::vector<fs::path>& urls, const FileImportOptions& options,
                            FileImportMode mode, const Progress& progress,
                            const CancelCheck& isCancelled) override {
    const auto slowed = [&](std::int64_t done, std::int64_t total) {
      progress(done, total);
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [&] { return allowed_ > done; });
    };
    return live_.importFiles(urls, options, mode, slowed, isCancelled);
  }
  FileImportReport importFileReport(const std::vector<fs::path>& urls,
                                    const FileImportOptions& options,
                                    const CancelCheck& isCancelled) override {
    return live_.importFileReport(urls, options, isCancelled);
  }

 private:
  LiveImportService live_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::int64_t allowed_ = 0;
};

// The real application: File ▸ "Import Notes…" and "Import From", the panels and the sheets.
class ImportAppTest : public MainWindowAppTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(launch());
    host().resize(1000, 640);
    host().activateWindow();
    pumpUntil([this] { return QApplication::activeWindow() == &host(); });
  }

  QAction* item(const char* name) {
    QAction* found = nullptr;
    for (QAction* action : host().findChildren<QAction*>(name)) found = action;
    return found;
  }
  QMenu* fileMenu() {
    for (QMenu* menu : host().findChildren<QMenu*>())
      if (menu->actions().contains(item("importNotes"))) return menu;
    return nullptr;
  }
  // Opens File and its submenu so that the items are evaluated, as a person would.
  std::vector<bool> enabledItems() {
    emit fileMenu()->aboutToShow();
    emit item("importFrom")->menu()->aboutToShow();
    std::vector<bool> enabled;
    for (const char* name :
         {"importNotes", "importBear", "importAppleNotes", "importAppleNotesExport",
          "importEvernote", "importNotion", "pullFromBear"})
      enabled.push_back(item(name)->isEnabled());
    emit item("importFrom")->menu()->aboutToHide();
    emit fileMenu()->aboutToHide();
    return enabled;
  }

  ImportFileDialog* panel() { return host().findChild<ImportFileDialog*>("importPanel"); }
  ImportSheetDialog* sheet() {
    for (ImportSheetDialog* dialog : host().findChildren<ImportSheetDialog*>("importSheet"))
      if (dialog->isVisible()) return dialog;
    return nullptr;
  }
  ImportModel& importer() { return *state().importer(); }

  std::vector<fs::path> files(const std::string& folderName, int count) {
    const fs::path folder = temp_.path() / folderName;
    fs::create_directories(folder);
    std::vector<fs::path> urls;
    for (int i = 0; i < count; ++i) {
      urls.push_back(folder / (std::string(1, static_cast<char>('a' + i)) + ".md"));
      std::ofstream(urls.back()) << "# Picked " << i << "\n\nText " << i << "\n";
    }
    return urls;
  }
  // Answers the open panel as a person types `names` of `folder` and presses Choose.
  void answer(const fs::path& folder, const QStringList& names) {
    ASSERT_TRUE(pumpUntil([this] { return panel() != nullptr; }));
    panel()->setDirectory(QString::fromStdString(folder.string()));
    QStringList quoted;
    for (const QString& name : names) quoted << '"' + name + '"';
    auto* typed = panel()->findChild<QLineEdit*>("fileNameEdit");
    ASSERT_NE(typed, nullptr);
    typed->setText(names.size() == 1 ? names.front() : quoted.join(' '));
    QMetaObject::invokeMethod(panel(), "accept");
  }
  bool pumpUntilFinished(ImportModel& model) {
    return pumpUntil([&] { return model.phase().kind == ImportPhase::Kind::finished; });
  }
  static QPushButton* button(ImportSheetView* view, const QString& title) {
    for (QPushButton* each : view->buttons()->buttons())
      if (each->text() == title) return each;
    return nullptr;
  }
};

TEST_F(ImportAppTest, FileHoldsTheImportItemsAfterItsNewItems) {
  QMenu* file = fileMenu();
  ASSERT_NE(file, nullptr);
  QStringList titles;
  for (QAction* action : file->actions())
    if (!action->isSeparator()) titles << action->text();
  const auto at = titles.indexOf("Import Notes…");
  ASSERT_GE(at, 0);
  EXPECT_EQ(titles[at + 1], "Import From");
  EXPECT_LT(titles.indexOf("New Note"), at);
  EXPECT_EQ(item("importNotes")->shortcut(), QKeySequence("Ctrl+Shift+O"));

  QStringList submenu;
  for (QAction* action : item("importFrom")->menu()->actions())
    submenu << (action->isSeparator() ? QString("—") : action->text());
  EXPECT_EQ(submenu, (QStringList{"Bear…", "Apple Notes…", "Apple Notes Export…", "Evernote…",
                                  "Notion…", "—", "Pull from Bear"}));
  EXPECT_EQ(item("pullFromBear")->shortcut(), QKeySequence("Ctrl+Alt+Shift+B"));
}

TEST_F(ImportAppTest, EveryImportItemWaitsForRunsAndLibraryWideOperations) {
  const std::vector<bool> all(7, true), none(7, false);
  EXPECT_EQ(enabledItems(), all);
  // Another window's restore holds the gate.
  environment().operations().begin();
  EXPECT_EQ(enabledItems(), none);
  environment().operations().end();
  EXPECT_EQ(enabledItems(), all);

  // While File is open the items follow the gate.
  emit fileMenu()->aboutToShow();
  environment().operations().begin();
  EXPECT_FALSE(item("importNotes")->isEnabled());
  environment().operations().end();
  EXPECT_TRUE(item("importNotes")->isEnabled());
  emit fileMenu()->aboutToHide();

  // The window's own run.
  importer().setKind(ImportKind::files);
  importer().setPhase(ImportPhase::running(1, 2, false));
  EXPECT_EQ(enabledItems(), none);
  // Disabled at the moment of the action, the panel does not open.
  ImportCommands{&state()}.choose(ImportPanel::Source::notes);
  settle();
  EXPECT_EQ(panel(), nullptr);
  importer().setPhase(ImportPhase::idle());
  importer().setKind(std::nullopt);
  EXPECT_EQ(enabledItems(), all);
}

TEST_F(ImportAppTest, FivePickedFilesComeInFromTheMenu) {
  const auto urls = files("picked", 5);
  item("importNotes")->trigger();
  ASSERT_TRUE(pumpUntil([this] { return panel() != nullptr; }));
  EXPECT_EQ(panel()->windowTitle(), "Import Notes");
  EXPECT_EQ(panel()->labelText(QFileDialog::Accept), "Choose");
  EXPECT_EQ(panel()->fileMode(), QFileDialog::ExistingFiles);
  EXPECT_TRUE(panel()->allowsFolders());
  auto* message = panel()->findChild<QLabel*>("importPanelMessage");
  ASSERT_NE(message, nullptr);
  EXPECT_EQ(message->text(),
            QString::fromStdString(ImportPanel::message(ImportPanel::Source::notes)));
  ASSERT_NO_FATAL_FAILURE(
      answer(urls.front().parent_path(), {"a.md", "b.md", "c.md", "d.md", "e.md"}));

  ASSERT_TRUE(pumpUntil([this] { return sheet() != nullptr; }));
  auto* files = dynamic_cast<FileImportSheet*>(sheet()->sheet());
  ASSERT_NE(files, nullptr);
  EXPECT_EQ(files->titleLabel()->text(), "Import Notes");
  EXPECT_EQ(files->fileListLabel()->text(), "a.md, b.md, c.md and 2 more");
  EXPECT_FALSE(files->hintLabel()->isVisibleTo(files));
  EXPECT_EQ(sheet()->windowModality(), Qt::WindowModal);
  sheet()->grab().save(QString(KIVO_TEST_OUTPUT) + "/app-import-sheet.png");

  files->startButton()->click();
  ASSERT_TRUE(pumpUntilFinished(importer()));
  EXPECT_EQ(importer().phase().summary->headline, "5 created.");
  EXPECT_EQ(count("SELECT count(*) FROM note"), 5);
  ASSERT_NE(sheet(), nullptr);
  settle();
  EXPECT_TRUE(files->shownTexts().contains("Created"));
  EXPECT_TRUE(files->shownTexts().contains("5"));
  sheet()->grab().save(QString(KIVO_TEST_OUTPUT) + "/app-import-report.png");
  ASSERT_TRUE(pumpUntil([this] { return model().items().size() == 5; })) << "the list refreshed";

  button(files, "Done")->click();
  ASSERT_TRUE(pumpUntil([this] { return sheet() == nullptr; }));
  EXPECT_EQ(importer().phase(), ImportPhase::idle());
  EXPECT_FALSE(importer().sheet());
}

TEST_F(ImportAppTest, EachPanelTakesWhatItsSourceWrites) {
  struct Case {
    const char* item;
    QString title;
    bool folders;
    QString filter;
  };
  const std::vector<Case> cases = {
      {"importEvernote", "Import From Evernote", false, "Evernote (*.enex)"},
      {"importNotion", "Import From Notion", true, "Notion (*.zip)"},
      {"importAppleNotesExport", "Import From Apple Notes Export", true,
       "Apple Notes Export (*.zip *.md *.markdown)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.item);
    item(c.item)->trigger();
    ASSERT_TRUE(pumpUntil([this] { return panel() != nullptr; }));
    EXPECT_EQ(panel()->windowTitle(), c.title);
    EXPECT_EQ(panel()->allowsFolders(), c.folders);
    EXPECT_EQ(panel()->nameFilters(), QStringList{c.filter});
    // Cancelling a panel changes nothing.
    panel()->reject();
    ASSERT_TRUE(pumpUntil([this] { return panel() == nullptr; }));
    EXPECT_FALSE(importer().sheet());
  }

  // A folder chosen in the Apple Notes Export panel: the sheet in that mode.
  const fs::path exported = temp_.path() / "Exported";
  fs::create_directories(exported / "Work");
  std::ofstream(exported / "Work" / "Plan.md") << "# Plan\n";
  item("importAppleNotesExport")->trigger();
  ASSERT_NO_FATAL_FAILURE(answer(temp_.path(), {"Exported"}));
  ASSERT_TRUE(pumpUntil([this] { return sheet() != nullptr; }));
  auto* files = dynamic_cast<FileImportSheet*>(sheet()->sheet());
  ASSERT_NE(files, nullptr);
  EXPECT_EQ(files->urls(), std::vector<fs::path>{exported});
  EXPECT_EQ(files->titleLabel()->text(), "Import Apple Notes Export");
  EXPECT_TRUE(files->hintLabel()->isVisibleTo(files));
  EXPECT_EQ(files->hintLabel()->text(), "Each folder becomes a tag.");
  sheet()->reject();
  ASSERT_TRUE(pumpUntil([this] { return sheet() == nullptr; }));

  // The Evernote panel does not take a folder: Choose opens it instead.
  item("importEvernote")->trigger();
  ASSERT_NO_FATAL_FAILURE(answer(temp_.path(), {"Exported"}));
  settle();
  ASSERT_NE(panel(), nullptr);
  EXPECT_EQ(panel()->directory().absolutePath().toStdString(), exported.string());
  panel()->reject();
  settle();
  EXPECT_FALSE(importer().sheet());
}

TEST_F(ImportAppTest, CancellingATenFileImportKeepsWhatCameIn) {
  auto service = std::make_shared<SlowedService>(environment().store(), environment().paths());
  ImportModel slowed(
      environment().main(), service, [] { return std::string(); }, {},
      [this] { model().refresh(); });
  ImportPresentation presentation(slowed, &host());
  slowed.presentFiles(files("ten", 10), FileImportMode::files);
  ASSERT_NE(presentation.sheet(), nullptr);
  ImportSheetView* view = presentation.sheet()->sheet();
  service->allow(3);
  view->startButton()->click();
  ASSERT_TRUE(pumpUntil([&] { return slowed.phase().done == 3; }));
  settle();
  EXPECT_TRUE(view->shownTexts().contains("3 of 10 notes"));
  presentation.sheet()->grab().save(QString(KIVO_TEST_OUTPUT) + "/app-import-running.png");

  button(view, "Cancel")->click();
  EXPECT_TRUE(view->shownTexts().contains("Cancelling…"));
  EXPECT_FALSE(button(view, "Cancel")->isEnabled());
  service->allow(1000);
  ASSERT_TRUE(pumpUntilFinished(slowed));
  settle();
  // The report starts with it.
  QStringList report;
  for (const QLabel* label : view->phaseView()->findChildren<QLabel*>())
    if (!label->text().isEmpty()) report << label->text();
  ASSERT_FALSE(report.isEmpty());
  EXPECT_EQ(report.front(), "Cancelled. Notes imported before cancelling were kept.");
  EXPECT_TRUE(slowed.phase().summary->wasCancelled);
  EXPECT_EQ(count("SELECT count(*) FROM note"), 3);
  presentation.sheet()->grab().save(QString(KIVO_TEST_OUTPUT) + "/app-import-cancelled.png");
  button(view, "Done")->click();
}

TEST_F(ImportAppTest, BearAndAppleNotesSheetsSayWhyTheyCannotImport) {
  app().settings().set(SettingKeys::bearCLIPath, (temp_.path() / "no-bearcli").string());
  item("importBear")->trigger();
  ASSERT_TRUE(pumpUntil([this] {
    return importer().preview().kind == BearPreviewState::Kind::failed && sheet() != nullptr;
  }));
  settle();
  ImportSheetView* bear = sheet()->sheet();
  ASSERT_NE(dynamic_cast<BearImportSheet*>(bear), nullptr);
  EXPECT_TRUE(bear->shownTexts().contains("bearcli is not installed or not executable"));
  EXPECT_TRUE(bear->shownTexts().contains("Check the bearcli path in Settings → Advanced."));
  EXPECT_FALSE(bear->startButton()->isEnabled());
  sheet()->grab().save(QString(KIVO_TEST_OUTPUT) + "/app-bear-sheet.png");
  sheet()->reject();
  ASSERT_TRUE(pumpUntil([this] { return sheet() == nullptr; }));

  item("importAppleNotes")->trigger();
  ASSERT_TRUE(pumpUntil([this] {
    return importer().appleNotesPreview().kind == AppleNotesPreviewState::Kind::failed &&
           sheet() != nullptr;
  }));
  settle();
  ImportSheetView* notes = sheet()->sheet();
  ASSERT_NE(dynamic_cast<AppleNotesImportSheet*>(notes), nullptr);
  EXPECT_TRUE(notes->shownTexts().contains("This program cannot run on this computer."))
      << notes->shownTexts().join(" | ").toStdString();
  EXPECT_FALSE(notes->startButton()->isEnabled());
  sheet()->reject();
  ASSERT_TRUE(pumpUntil([this] { return sheet() == nullptr; }));

  // Pull from Bear announces its failure in an alert, with only OK.
  item("pullFromBear")->trigger();
  ASSERT_TRUE(pumpUntil([this] { return importer().pullAlert().has_value(); }));
  settle();
  auto* alert = host().findChild<QMessageBox*>("pullAlert");
  ASSERT_NE(alert, nullptr);
  EXPECT_EQ(alert->text(), "Pull from Bear failed");
  EXPECT_EQ(alert->informativeText(), "bearcli is not installed or not executable");
  ASSERT_EQ(alert->buttons().size(), 1);
  alert->buttons()[0]->click();
  EXPECT_FALSE(importer().pullAlert());
}

}  // namespace
}  // namespace kivo::test
