/*
 * Checks the three import sheets as widgets on a model: the text they show, which buttons are
 * enabled and what they write back. A test sets a preview, phase or option on the model and reads
 * the sheet straight away. Clicks go through the sheet into the model, which starts a run on a
 * service that imports nothing and only counts. The outcome reaches the model through the main
 * executor, which moves only when settle() runs it, so checks on a finished run have to come after
 * that call.
 */
#include "importui/import_sheets.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QKeyEvent>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <atomic>
#include <chrono>
#include <thread>

#include "foundation/main_executor.h"

namespace kivo {
namespace {
namespace fs = std::filesystem;
namespace text = importSheetText;

// Counts the runs it is asked for; each ends at once with one created note.
class CountingService final : public ImportService {
 public:
  // Atomic, so that a run on another thread may count while the test reads.
  std::atomic<int> fileRuns = 0;
  std::atomic<int> bearRuns = 0;

  BearLibraryPreview bearPreview(const fs::path&) override { return {0, 0}; }
  AppleNotesPreview appleNotesPreview() override { return {}; }
  ImportSummary importFromBear(const fs::path&, bool, const Progress&,
                               const CancelCheck&) override {
    ++bearRuns;
    // An empty report, so a Bear run finishes without a single note; only the file run below
    // reports one as created.
    return ImportSummary::bear(BearImportReport{}, false);
  }
  ImportSummary importFromAppleNotes(const Progress&, const CancelCheck&) override {
    return ImportSummary::appleNotes(AppleNotesImportReport{});
  }
  ImportSummary importFiles(const std::vector<fs::path>&, const FileImportOptions&, FileImportMode,
                            const Progress&, const CancelCheck&) override {
    ++fileRuns;
    FileImportReport report;
    report.created = 1;
    return ImportSummary::files(report);
  }
  FileImportReport importFileReport(const std::vector<fs::path>&, const FileImportOptions&,
                                    const CancelCheck&) override {
    return {};
  }
};

class ImportSheetsTest : public ::testing::Test {
 protected:
  ImportSheetsTest()
      : service_(std::make_shared<CountingService>()),
        model_(main_, service_, [] { return std::string("/opt/bear/bin/bearcli"); }, {}, {}) {}
  // Waits for a run still under way before the model is destroyed. A phase set to running by hand
  // has nothing to end it and would hold this up for the full ten seconds, so such a test must set
  // the phase back to idle.
  ~ImportSheetsTest() override { settle(); }

  void settle() {
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // One pass always happens, even with no run. Each pass delivers what waits on the executor,
    // then the Qt events, then sleeps 1 ms so that other threads get on. A run that never ends is
    // given up after ten seconds, without a failure reported here.
    do {
      main_.runUntilIdle();
      QCoreApplication::processEvents();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    } while (model_.phase().isRunning() && std::chrono::steady_clock::now() < limit);
  }
  static void pressReturn(QWidget* target) {
    QKeyEvent press(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier);
    QApplication::sendEvent(target, &press);
  }
  // False both when the sheet has no start button and when the button is disabled, so the cases
  // need not tell the two apart.
  static bool startEnabled(const ImportSheetView& sheet) {
    return sheet.startButton() && sheet.startButton()->isEnabled();
  }
  // Every folder gets a count of 1 whatever the total is: notes(4, 0, 2) has a total of 4 but two
  // folders of one note each. The summary line takes its number from total.
  static AppleNotesPreview notes(std::int64_t total, std::int64_t locked, int folders) {
    AppleNotesPreview preview;
    preview.total = total;
    preview.accounts = 1;
    preview.passwordProtected = locked;
    for (int i = 0; i < folders; ++i) preview.folders.push_back({"Folder " + std::to_string(i), 1});
    return preview;
  }

  // The model is handed both this executor and the service, so it is declared last and destroyed
  // first.
  ManualMainExecutor main_;
  std::shared_ptr<CountingService> service_;
  ImportModel model_;
};

TEST_F(ImportSheetsTest, TheAppleNotesSheetFollowsItsPreview) {
  AppleNotesImportSheet sheet(model_);
  const QStringList idle = sheet.shownTexts();
  ASSERT_GE(idle.size(), 2);
  EXPECT_EQ(idle[0], text::appleNotesTitle);
  EXPECT_EQ(idle[1], QString::fromUtf8(text::appleNotesExplanation));
  EXPECT_FALSE(startEnabled(sheet));

  struct Case {
    const char* name;
    AppleNotesPreviewState state;
    QString shown;
    bool folderList;
    bool canStart;
  };
  // Starting needs at least one note that is not locked: 5 of 5 locked cannot start, while 1 of 3
  // can. The folder list appears from two folders on. The case with two folders must stay last,
  // because the checks after the loop use the list it leaves behind.
  const std::vector<Case> cases = {
      {"loading", AppleNotesPreviewState::loading(), text::readingAppleNotes, false, false},
      {"failed", AppleNotesPreviewState::failed("This program cannot run on this computer."),
       "This program cannot run on this computer.", false, false},
      {"every note locked", AppleNotesPreviewState::loaded(notes(5, 5, 1)),
       "5 notes, 5 locked (skipped)", false, false},
      {"one folder", AppleNotesPreviewState::loaded(notes(3, 1, 1)), "3 notes, 1 locked (skipped)",
       false, true},
      {"two folders", AppleNotesPreviewState::loaded(notes(4, 0, 2)), "4 notes in 2 folders", true,
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    model_.setAppleNotesPreview(c.state);
    EXPECT_TRUE(sheet.shownTexts().contains(c.shown))
        << sheet.shownTexts().join(" | ").toStdString();
    EXPECT_EQ(sheet.folderList() != nullptr, c.folderList);
    EXPECT_EQ(startEnabled(sheet), c.canStart);
    EXPECT_EQ(sheet.shownTexts().contains(text::tryAgain),
              c.state.kind == AppleNotesPreviewState::Kind::failed);
  }
  ASSERT_NE(sheet.folderList(), nullptr);
  EXPECT_LE(sheet.folderList()->maximumHeight(), 140);
  // The list goes as soon as a run starts.
  model_.setPhase(ImportPhase::running(0, 0, false));
  EXPECT_EQ(sheet.folderList(), nullptr);
  EXPECT_TRUE(sheet.shownTexts().contains("Reading notes…"));
  model_.setPhase(ImportPhase::idle());  // no run of its own to wait for
}

TEST_F(ImportSheetsTest, TheBearSheetShowsItsToolAndWhatTheLibraryHolds) {
  BearImportSheet sheet(model_);
  const QStringList first = sheet.shownTexts();
  ASSERT_GE(first.size(), 2);
  EXPECT_EQ(first[0], text::bearTitle);
  EXPECT_EQ(first[1], QString::fromUtf8(text::bearExplanation));
  EXPECT_TRUE(first.contains("bearcli"));
  // The path comes from the function given to the model in the fixture, and the label shows it in
  // full.
  EXPECT_EQ(sheet.toolPath()->text(), "/opt/bear/bin/bearcli");
  EXPECT_EQ(sheet.toolPath()->toolTip(), QString::fromUtf8(text::bearToolTip));
  EXPECT_TRUE(sheet.toolPath()->textInteractionFlags() & Qt::TextSelectableByMouse);

  struct Case {
    const char* name;
    BearPreviewState state;
    QStringList shown;
    bool canStart;
  };
  // Each listed text must appear somewhere in the sheet, and others may stand beside it. A preview
  // that loaded is not enough to start: a library with 0 notes keeps the button off.
  const std::vector<Case> cases = {
      {"no preview asked for", BearPreviewState::idle(), {"Bear library", "\u2013"}, false},
      {"counting", BearPreviewState::loading(), {text::countingNotes}, false},
      {"no tool",
       BearPreviewState::failed("bearcli is not installed or not executable"),
       {"bearcli is not installed or not executable", QString::fromUtf8(text::bearPathHint),
        text::tryAgain},
       false},
      {"empty library", BearPreviewState::loaded({0, 0}), {"0 notes"}, false},
      {"a library", BearPreviewState::loaded({1200, 14}), {"1200 notes incl. 14 in trash"}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    model_.setPreview(c.state);
    const QStringList shown = sheet.shownTexts();
    for (const QString& expected : c.shown)
      EXPECT_TRUE(shown.contains(expected))
          << expected.toStdString() << " in " << shown.join(" | ").toStdString();
    EXPECT_EQ(startEnabled(sheet), c.canStart);
  }
}

TEST_F(ImportSheetsTest, TheFileSheetNamesThePickAndKeepsItsOptionsInTheModel) {
  const std::vector<fs::path> four = {"/in/a.md", "/in/b.md", "/in/c.md", "/in/d.md"};
  // Set before the sheet is built, so the boxes must take their first state from the model. The
  // two values differ, which would show up boxes wired the wrong way round.
  model_.setFileOptions({.keepDates = true, .titleFromFilename = false});
  FileImportSheet sheet(model_, four);
  EXPECT_EQ(sheet.titleLabel()->text(), text::filesTitle);
  EXPECT_EQ(sheet.fileListLabel()->text(), "a.md, b.md, c.md and 1 more");
  // isVisibleTo() asks whether the label would show if the sheet did. The sheet is never shown in
  // this test, so isVisible() would be false in either mode.
  EXPECT_FALSE(sheet.hintLabel()->isVisibleTo(&sheet));
  EXPECT_TRUE(sheet.keepDatesBox()->isChecked());
  EXPECT_FALSE(sheet.titleFromFilenameBox()->isChecked());
  EXPECT_EQ(sheet.keepDatesBox()->text(), text::keepDates);
  EXPECT_EQ(sheet.titleFromFilenameBox()->text(), text::titleFromFilename);

  sheet.titleFromFilenameBox()->click();
  EXPECT_TRUE(model_.fileOptions().titleFromFilename);
  // The sheet is already built here, so the title and the hint have to follow the change of mode
  // in place.
  model_.setFileImportMode(FileImportMode::appleNotesExport);
  EXPECT_EQ(sheet.titleLabel()->text(), text::appleNotesExportTitle);
  EXPECT_TRUE(sheet.hintLabel()->isVisibleTo(&sheet));
  EXPECT_EQ(sheet.hintLabel()->text(), "Each folder becomes a tag.");
  sheet.setURLs({"/in/only.md"});
  EXPECT_EQ(sheet.fileListLabel()->text(), "only.md");

  // Options stay off from the start of the run until the sheet is opened again.
  model_.setSheet(ImportSheet{ImportSheet::Kind::files, {"/in/only.md"}});
  sheet.startButton()->click();
  // Checked before settle(), so the boxes must be off from the click itself and not just once a
  // result has come in.
  EXPECT_FALSE(sheet.keepDatesBox()->isEnabled());
  settle();
  ASSERT_EQ(model_.phase().kind, ImportPhase::Kind::finished);
  EXPECT_FALSE(sheet.keepDatesBox()->isEnabled());
  EXPECT_EQ(sheet.buttons()->buttons().size(), 1);
  EXPECT_EQ(sheet.buttons()->buttons()[0]->text(), "Done");

  // Done takes the model back to idle, which is why the boxes of the next sheet are enabled again.
  // The title option was switched on by the click further up and is read back from the model.
  sheet.buttons()->buttons()[0]->click();
  FileImportSheet again(model_, four);
  EXPECT_TRUE(again.keepDatesBox()->isEnabled());
  EXPECT_TRUE(again.titleFromFilenameBox()->isChecked()) << "kept for the window's next import";
}

TEST_F(ImportSheetsTest, ReturnStartsOnlyWhenTheSheetCanStart) {
  BearImportSheet sheet(model_);
  sheet.show();
  model_.setPreview(BearPreviewState::loaded({0, 0}));
  // Return goes once to the first button of the row and once to the sheet itself. With an empty
  // library neither may start a run, so the count must still be 0 after settling.
  pressReturn(sheet.buttons()->buttons()[0]);
  pressReturn(&sheet);
  settle();
  EXPECT_EQ(service_->bearRuns, 0);
  EXPECT_EQ(model_.phase(), ImportPhase::idle());

  model_.setPreview(BearPreviewState::loaded({2, 0}));
  // Being the default button is what lets an enclosing QDialog turn Return into a click. This
  // sheet stands alone without a dialog, so the test clicks the button itself.
  ASSERT_TRUE(sheet.startButton()->isDefault());
  sheet.startButton()->click();
  settle();
  EXPECT_EQ(service_->bearRuns, 1);
  EXPECT_EQ(model_.kind(), ImportKind::bearImport);
}

// For a person to look at: each sheet as it first shows.
TEST_F(ImportSheetsTest, Screenshots) {
  // Made with no folders, because the four added below bring their own names and counts. Those add
  // up to the total: 120 + 9 + 88 + 123 = 340.
  AppleNotesPreview preview = notes(340, 3, 0);
  preview.accounts = 2;
  for (const auto& [path, count] : std::vector<std::pair<std::string, int>>{
           {"iCloud / Notes", 120},
           {"iCloud / Recipes / Baking with a very long folder name", 9},
           {"On My Mac / Work 2", 88},
           {"On My Mac / Work 10", 123}})
    preview.folders.push_back({path, count});
  model_.setAppleNotesPreview(AppleNotesPreviewState::loaded(preview));
  model_.setPreview(BearPreviewState::failed("bearcli is not installed or not executable"));
  model_.setFileImportMode(FileImportMode::appleNotesExport);
  AppleNotesImportSheet apple(model_);
  BearImportSheet bear(model_);
  FileImportSheet files(model_, {"/in/a.md", "/in/b.md", "/in/c.md", "/in/d.md", "/in/e.md"});
  for (const auto& [sheet, name] :
       std::vector<std::pair<QWidget*, const char*>>{{&apple, "sheet-apple-notes.png"},
                                                     {&bear, "sheet-bear.png"},
                                                     {&files, "sheet-files.png"}}) {
    sheet->show();
    // Sized after the sheet has been shown and its content is in place, so the picture takes in
    // the whole layout.
    sheet->adjustSize();
    const QString path = QString(KIVO_TEST_OUTPUT) + "/" + name;
    // save() returns false when the file cannot be written, for instance because the output folder
    // does not exist. This is the only check on the picture.
    EXPECT_TRUE(sheet->grab().save(path)) << path.toStdString();
  }
}

}  // namespace
}  // namespace kivo
