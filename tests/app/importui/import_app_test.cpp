#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QFileSystemModel>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QPushButton>
#include <QTimer>
#include <QTreeView>
#include <QtTest/QTest>
#include <atomic>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <thread>

#include "commands/import_commands.h"
#include "common/panel_directory.h"
#include "exporting/export_panel_view.h"
#include "importui/import_panel.h"
#include "importui/import_presentation.h"
#include "importui/import_sheets.h"
#include "mainwindow/main_window_test_support.h"
#include "menus/menu_mnemonics.h"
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

  std::atomic<std::thread::id> ranOn{};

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
    ranOn = std::this_thread::get_id();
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
  // Opens File and its submenu so that the items are evaluated, as a person would; whether each
  // item offered on this computer is enabled, in menu order (a hidden item is never enabled).
  std::vector<bool> enabledItems() {
    emit fileMenu()->aboutToShow();
    emit item("importFrom")->menu()->aboutToShow();
    std::vector<bool> enabled;
    for (const char* name :
         {"importNotes", "importBear", "importAppleNotes", "importAppleNotesExport",
          "importEvernote", "importNotion", "pullFromBear"})
      if (item(name)->isVisible()) enabled.push_back(item(name)->isEnabled());
    emit item("importFrom")->menu()->aboutToHide();
    emit fileMenu()->aboutToHide();
    return enabled;
  }

  // A bearcli that runs, at the path of the settings: Bear's items are offered.
  void installBearCLI() {
    const fs::path tool = temp_.path() / "bearcli";
    std::ofstream(tool) << "#!/bin/sh\nexit 1\n";
    fs::permissions(tool, fs::perms::owner_all);
    app().settings().set(SettingKeys::bearCLIPath, tool.string());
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
      if (MenuMnemonics::plain(each->text()) == title) return each;
    return nullptr;
  }
};

TEST_F(ImportAppTest, FileHoldsTheImportItemsAfterItsNewItems) {
  QMenu* file = fileMenu();
  ASSERT_NE(file, nullptr);
  QStringList titles;
  for (QAction* action : file->actions())
    if (!action->isSeparator()) titles << MenuMnemonics::plain(action->text());
  const auto at = titles.indexOf("Import Notes…");
  ASSERT_GE(at, 0);
  EXPECT_EQ(titles[at + 1], "Import From");
  EXPECT_LT(titles.indexOf("New Note"), at);
  EXPECT_EQ(item("importNotes")->shortcut(), QKeySequence("Ctrl+Shift+O"));

  QStringList submenu;
  for (QAction* action : item("importFrom")->menu()->actions())
    submenu << (action->isSeparator() ? QString("—") : MenuMnemonics::plain(action->text()));
  EXPECT_EQ(submenu, (QStringList{"Bear…", "Apple Notes…", "Apple Notes Export…", "Evernote…",
                                  "Notion…", "—", "Pull from Bear"}));
  EXPECT_EQ(item("pullFromBear")->shortcut(), QKeySequence("Ctrl+Alt+Shift+B"));
}

TEST_F(ImportAppTest, EveryImportItemWaitsForRunsAndLibraryWideOperations) {
  // Every item but the live Apple Notes, which cannot run here.
  installBearCLI();
  const std::vector<bool> all(6, true), none(6, false);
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
  QTest::keyClick(&host(), Qt::Key_O, Qt::ControlModifier | Qt::ShiftModifier);
  ASSERT_TRUE(pumpUntil([this] { return panel() != nullptr; }));
  EXPECT_EQ(panel()->windowTitle(), "Import Notes");
  EXPECT_EQ(panel()->labelText(QFileDialog::Accept), "Choose");
  EXPECT_EQ(panel()->fileMode(), QFileDialog::ExistingFiles);
  EXPECT_TRUE(panel()->allowsFolders());
  EXPECT_EQ(panel()->nameFilters(),
            QStringList{"Notes (*.md *.markdown *.txt *.textpack *.bear2bk *.zip *.html *.htm "
                        "*.rtf *.bear *.bearnote *.panda *.enex *.textbundle *.rtfd)"});
  auto* message = panel()->findChild<QLabel*>("importPanelMessage");
  ASSERT_NE(message, nullptr);
  EXPECT_EQ(message->text(),
            QString::fromStdString(ImportPanel::message(ImportPanel::Source::notes)));
  panel()->setDirectory(QString::fromStdString(urls.front().parent_path().string()));
  settle();
  panel()->grab().save(QString(KIVO_TEST_OUTPUT) + "/app-import-panel.png");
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

// What the application lock's handler does to a window's import (its wiring to the lock is
// tested with a lock that opens when asked): the sheet goes at once, the run stops, its end
// still refreshes the list, and nothing of it shows afterwards.
TEST_F(ImportAppTest, ADismissedRunTakesTheSheetAwayAtOnce) {
  importer().presentFiles(files("locked", 20), FileImportMode::files);
  ASSERT_TRUE(pumpUntil([this] { return sheet() != nullptr; }));
  sheet()->sheet()->startButton()->click();
  ASSERT_TRUE(importer().phase().isRunning());
  importer().dismiss();
  EXPECT_EQ(sheet(), nullptr) << "gone at once";
  EXPECT_FALSE(importer().sheet());
  ASSERT_TRUE(pumpUntil([this] { return !importer().phase().isRunning(); }));
  EXPECT_EQ(importer().phase(), ImportPhase::idle());
  EXPECT_FALSE(importer().kind());
  EXPECT_EQ(sheet(), nullptr) << "nothing of the run shows";
  const std::int64_t notes = count("SELECT count(*) FROM note");
  EXPECT_LE(notes, 20);
  EXPECT_TRUE(
      pumpUntil([&] { return static_cast<std::int64_t>(model().items().size()) == notes; }));
  EXPECT_EQ(enabledItems(), std::vector<bool>(4, true)) << "the items of exported files";
}

// A zip of 4 GiB, all but its ends a hole, whose one entry claims to unpack to almost 4 GiB.
void writeHugeZip(const fs::path& path) {
  const std::uint64_t size = 4ull << 30;
  { std::ofstream(path, std::ios::binary); }
  fs::resize_file(path, size);
  std::string tail;
  const auto u16 = [&](std::uint16_t v) { tail.append({char(v & 0xFF), char(v >> 8)}); };
  const auto u32 = [&](std::uint32_t v) {
    for (int i = 0; i < 4; ++i) tail.push_back(char((v >> (8 * i)) & 0xFF));
  };
  const std::string name = "a.md";
  const std::uint32_t directoryAt = static_cast<std::uint32_t>(size - 46 - name.size() - 22);
  // The entry's bytes fill the hole up to the directory.
  const std::uint32_t stored = directoryAt - static_cast<std::uint32_t>(30 + name.size());
  u32(0x02014b50);  // central directory header
  u16(20), u16(20), u16(0), u16(8), u16(0), u16(0);
  u32(0), u32(stored), u32(0xFFFFFFF0);
  u16(static_cast<std::uint16_t>(name.size())), u16(0), u16(0), u16(0), u16(0);
  u32(0), u32(0);
  tail += name;
  u32(0x06054b50);  // end of central directory
  u16(0), u16(0), u16(1), u16(1);
  u32(static_cast<std::uint32_t>(46 + name.size())), u32(directoryAt);
  u16(0);
  std::fstream file(path, std::ios::binary | std::ios::in | std::ios::out);
  file.seekp(static_cast<std::streamoff>(directoryAt));
  file.write(tail.data(), static_cast<std::streamsize>(tail.size()));
  tail.clear();
  u32(0x04034b50);  // its local header, at the start
  u16(20), u16(0), u16(8), u16(0), u16(0);
  u32(0), u32(stored), u32(0xFFFFFFF0);
  u16(static_cast<std::uint16_t>(name.size())), u16(0);
  tail += name;
  file.seekp(0);
  file.write(tail.data(), static_cast<std::streamsize>(tail.size()));
}

TEST_F(ImportAppTest, OutsideInputEndsInReportErrorsOffTheMainThread) {
  const fs::path picked = temp_.path() / "outside";
  fs::create_directories(picked);
  std::ofstream(picked / "kept.md") << "# Kept\n";
  fs::create_directory_symlink(picked, picked / "loop");
  std::ofstream(picked / std::string("bad\xff\xfe.md")) << "# Bad name\n";
  writeHugeZip(temp_.path() / "huge.zip");

  auto service = std::make_shared<SlowedService>(environment().store(), environment().paths());
  service->allow(1'000'000);
  ImportModel importer(
      environment().main(), service, [] { return std::string(); }, {},
      [this] { model().refresh(); });
  ImportPresentation presentation(importer, &host());
  importer.presentFiles({picked, temp_.path() / "huge.zip"}, FileImportMode::files);
  ASSERT_NE(presentation.sheet(), nullptr);
  int ticks = 0;
  QTimer ticking;
  QObject::connect(&ticking, &QTimer::timeout, [&] { ++ticks; });
  ticking.start(0);
  presentation.sheet()->sheet()->startButton()->click();
  ASSERT_TRUE(pumpUntilFinished(importer));
  ticking.stop();
  EXPECT_NE(service->ranOn.load(), std::this_thread::get_id());
  EXPECT_GT(ticks, 0);
  // The archive is refused, the loop is not followed, and the rest comes in.
  const ImportSummary& summary = *importer.phase().summary;
  ASSERT_EQ(summary.errors.size(), 1) << summary.headline;
  EXPECT_EQ(summary.errors[0].rfind("huge.zip: archive refused: ", 0), 0) << summary.errors[0];
  EXPECT_EQ(summary.headline, "2 created, 1 error.");
  EXPECT_EQ(count("SELECT count(*) FROM note"), 2);
  ASSERT_TRUE(pumpUntil([this] { return model().items().size() == 2; }));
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

  // A pull whose bearcli went away once offered announces its failure in an alert with only OK.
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

TEST_F(ImportAppTest, ImportFromOffersOnlyTheSourcesThatCanWorkOnThisComputer) {
  // The submenu's items a person sees once File and the submenu open.
  const auto offered = [this] {
    emit fileMenu()->aboutToShow();
    QMenu* from = item("importFrom")->menu();
    emit from->aboutToShow();
    QStringList titles;
    for (QAction* action : from->actions())
      if (action->isVisible())
        titles << (action->isSeparator() ? QString("—") : MenuMnemonics::plain(action->text()));
    emit from->aboutToHide();
    emit fileMenu()->aboutToHide();
    return titles;
  };
  const QStringList exported{"Apple Notes Export…", "Evernote…", "Notion…"};
  // No bearcli at the path of the settings and no Apple Notes here: the exported files only.
  app().settings().set(SettingKeys::bearCLIPath, (temp_.path() / "no-bearcli").string());
  EXPECT_EQ(offered(), exported);
  // Nor does Bear's shortcut pull.
  host().activateWindow();
  ASSERT_TRUE(pumpUntil([this] { return QApplication::activeWindow() == &host(); }));
  QTest::keyClick(&host(), Qt::Key_B, Qt::ControlModifier | Qt::AltModifier | Qt::ShiftModifier);
  EXPECT_NE(importer().kind(), ImportKind::bearPull);

  // A file that cannot run is no tool; once it can, Bear is offered with its pull.
  const fs::path tool = temp_.path() / "bearcli";
  std::ofstream(tool) << "#!/bin/sh\nexit 1\n";
  app().settings().set(SettingKeys::bearCLIPath, tool.string());
  EXPECT_EQ(offered(), exported);
  fs::permissions(tool, fs::perms::owner_all);
  EXPECT_EQ(offered(), (QStringList{"Bear…", "Apple Notes Export…", "Evernote…", "Notion…", "—",
                                    "Pull from Bear"}));
  QTest::keyClick(&host(), Qt::Key_B, Qt::ControlModifier | Qt::AltModifier | Qt::ShiftModifier);
  EXPECT_EQ(importer().kind(), ImportKind::bearPull) << "with its tool the shortcut pulls";
  ASSERT_TRUE(pumpUntil([this] { return importer().pullAlert().has_value(); }));
  settle();
  auto* alert = host().findChild<QMessageBox*>("pullAlert");
  ASSERT_NE(alert, nullptr);
  EXPECT_EQ(alert->text(), "Pull from Bear failed");
  alert->buttons()[0]->click();

  // The menus as a person sees them now.
  QMenu* file = fileMenu();
  file->popup(host().mapToGlobal(QPoint(10, 30)));
  settle();
  QMenu* from = item("importFrom")->menu();
  from->popup(file->geometry().topRight());
  settle();
  EXPECT_TRUE(from->grab().save(QString(KIVO_TEST_OUTPUT) + "/import-from-menu.png"));
  from->hide();
  file->hide();
  settle();
}

// Each panel opens where it was last confirmed in this session, else where every panel opens;
// only a panel that takes files and folders at once, or options of ours, is Qt's own dialog.
TEST_F(ImportAppTest, EachFilePanelOpensWhereItWasLastChosen) {
  using Source = ImportPanel::Source;
  const QString start = panelDirectory();
  const auto picked = files("picked", 1);
  const QString pickedFolder = QString::fromStdString(picked.front().parent_path().string());
  const QString elsewhere = QString::fromStdString(temp_.path().string());
  for (const Source source :
       {Source::notes, Source::evernote, Source::notion, Source::appleNotesExport}) {
    ImportFileDialog* panel = ImportPanel::makePanel(source, &host());
    SCOPED_TRACE(ImportPanel::title(source));
    EXPECT_EQ(panel->testOption(QFileDialog::DontUseNativeDialog), panel->allowsFolders());
    EXPECT_EQ(source == Source::evernote, !panel->allowsFolders());
    delete panel;
  }
  const auto chooseIn = [&](QFileDialog* panel, const QString& folder, const QString& name) {
    panel->setDirectory(folder);
    if (!name.isEmpty()) panel->findChild<QLineEdit*>("fileNameEdit")->setText(name);
    QMetaObject::invokeMethod(panel, "accept");
    settle();
  };
  const auto importPanel = [&](Source source, std::vector<fs::path>* chosen) {
    return ImportPanel::present(
        source, [chosen](std::vector<fs::path> paths) { *chosen = std::move(paths); }, &host());
  };

  std::vector<fs::path> chosen;
  ImportFileDialog* panel = importPanel(Source::notes, &chosen);
  EXPECT_EQ(panel->directory().absolutePath(), start);
  chooseIn(panel, pickedFolder, "a.md");
  ASSERT_EQ(chosen, picked);
  panel = importPanel(Source::notes, &chosen);
  EXPECT_EQ(panel->directory().absolutePath(), pickedFolder);
  // A panel cancelled elsewhere remembers nothing.
  panel->setDirectory(elsewhere);
  panel->reject();
  settle();
  panel = importPanel(Source::notes, &chosen);
  EXPECT_EQ(panel->directory().absolutePath(), pickedFolder);
  panel->reject();
  // Another source's panel keeps its own.
  panel = importPanel(Source::evernote, &chosen);
  EXPECT_EQ(panel->directory().absolutePath(), start);
  panel->reject();
  settle();

  std::optional<fs::path> exportedTo;
  const auto exportPanel = [&] {
    return showExportPanel(
        &host(), "Export 1 Note", {ExportFormat::markdown, false, false, false, {}}, "Red",
        [&](const fs::path& folder, const ExportSettings&) { exportedTo = folder; }, [] {});
  };
  QFileDialog* folders = exportPanel();
  EXPECT_EQ(folders->directory().absolutePath(), start);
  chooseIn(folders, elsewhere, {});
  ASSERT_EQ(exportedTo, fs::path(elsewhere.toStdString()));
  folders = exportPanel();
  EXPECT_EQ(folders->directory().absolutePath(), elsewhere);
  folders->reject();
  settle();
  panel = importPanel(Source::notes, &chosen);
  EXPECT_EQ(panel->directory().absolutePath(), pickedFolder) << "the export's folder is its own";
  panel->reject();
  settle();
}

// A person picks the folder to export into in the list of the folder the panel shows: the next
// export opens in the folder exported into, not the one that showed it.
TEST_F(ImportAppTest, TheExportPanelReopensInTheFolderExportedInto) {
  const fs::path shown = temp_.path() / "shown";
  const fs::path into = shown / "Exports";
  fs::create_directories(into);
  std::optional<fs::path> exportedTo;
  const auto exportPanel = [&] {
    return showExportPanel(
        &host(), "Export 1 Note", {ExportFormat::markdown, false, false, false, {}}, "Red",
        [&](const fs::path& folder, const ExportSettings&) { exportedTo = folder; }, [] {});
  };
  QFileDialog* panel = exportPanel();
  panel->setDirectory(QString::fromStdString(shown.string()));
  settle();
  // A click on the folder in the panel's list (its detailed view) picks it.
  auto* view = panel->findChild<QTreeView*>("treeView");
  ASSERT_NE(view, nullptr);
  ASSERT_TRUE(view->isVisible());
  auto* files = qobject_cast<QFileSystemModel*>(view->model());
  ASSERT_NE(files, nullptr);
  const QModelIndex folder = files->index(QString::fromStdString(into.string()));
  ASSERT_TRUE(pumpUntil([&] { return view->visualRect(folder).isValid(); }));
  QTest::mouseClick(view->viewport(), Qt::LeftButton, {}, view->visualRect(folder).center());
  settle();
  ASSERT_EQ(panel->findChild<QLineEdit*>("fileNameEdit")->text(), "Exports");
  QMetaObject::invokeMethod(panel, "accept");
  settle();
  ASSERT_EQ(exportedTo, into);
  panel = exportPanel();
  EXPECT_EQ(panel->directory().absolutePath().toStdString(), into.string());
  panel->reject();
  settle();
}

}  // namespace
}  // namespace kivo::test
