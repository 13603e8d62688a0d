/*
 * Builds the smaller import widgets from fixed values and reads their captions, bars, groups and
 * buttons back. Most of them take a finished value such as a count, a phase or a summary, so a
 * test makes a new widget for each state instead of changing one. The button row is the exception:
 * it works on a model, reads its phase and acts on it when clicked.
 */
#include "importui/import_views.h"

#include <gtest/gtest.h>

#include <QLabel>
#include <QLocale>
#include <QPixmap>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QToolButton>

#include "foundation/main_executor.h"
#include "importui/file_list_text.h"

namespace kivo {
namespace {

// Collects labels at any depth and skips empty ones. The report test relies on the order, since it
// expects the cancellation notice as the first text.
QStringList texts(const QWidget& widget) {
  QStringList all;
  for (const QLabel* label : widget.findChildren<QLabel*>())
    if (!label->text().isEmpty()) all << label->text();
  return all;
}

TEST(ImportViewsTest, ProgressCaptionsFollowTheRun) {
  struct Case {
    std::int64_t done, total;
    bool cancelling;
    std::string caption;
    int maximum;  // 0: the bar does not know how far
  };
  // In a QProgressBar a maximum of 0, with the minimum at 0 too, shows a busy bar without an end.
  // Once the total is known the maximum is 1000, for 10 notes as for 15000, so it does not grow
  // with the import.
  for (const Case& c :
       {Case{0, 0, false, "Reading notes\u2026", 0}, Case{3, 10, false, "3 of 10 notes", 1000},
        Case{3, 10, true, "Cancelling\u2026", 1000},
        Case{12000, 15000, false, "12000 of 15000 notes", 1000}}) {
    SCOPED_TRACE(c.caption);
    const ImportProgressView view(c.done, c.total, c.cancelling);
    EXPECT_EQ(view.caption()->text().toStdString(), c.caption);
    EXPECT_EQ(view.bar()->maximum(), c.maximum);
  }
}

TEST(ImportViewsTest, ReportsShowCountsAndClosedGroupsOfLines) {
  // Set before the view is built, because the grouping in "1,234" depends on the locale. The
  // default applies to the whole process and stays in force for tests that run later.
  QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
  FileImportReport report;
  report.created = 1234;
  report.wasCancelled = true;
  report.warnings = {"a.md: one", "b.md: two"};
  const ImportReportView view(ImportSummary::files(report));
  const QStringList shown = texts(view);
  EXPECT_EQ(shown.first(), "Cancelled. Notes imported before cancelling were kept.");
  EXPECT_TRUE(shown.contains("1,234"));
  EXPECT_TRUE(shown.contains("Attachments copied"));

  std::vector<ReportLines*> groups;
  for (QWidget* child : view.findChildren<QWidget*>())
    if (auto* lines = dynamic_cast<ReportLines*>(child)) groups.push_back(lines);
  ASSERT_EQ(groups.size(), 2);
  EXPECT_FALSE(groups[0]->disclosure()) << "no errors, no group";
  ASSERT_TRUE(groups[1]->disclosure());
  EXPECT_EQ(groups[1]->disclosure()->text(), "Warnings (2)");
  // isHidden() reports the widget's own setting. The view is never shown here, so isVisible()
  // would be false even for an open group.
  EXPECT_TRUE(groups[1]->text()->isHidden());
  groups[1]->disclosure()->click();
  EXPECT_FALSE(groups[1]->text()->isHidden());
  EXPECT_EQ(groups[1]->text()->toPlainText(), "a.md: one\nb.md: two");

  report.wasCancelled = false;
  EXPECT_FALSE(texts(ImportReportView(ImportSummary::files(report)))
                   .contains("Cancelled. Notes imported before cancelling were kept."));
}

TEST(ImportViewsTest, SheetButtonsFollowThePhase) {
  ManualMainExecutor main;
  // Without a service or a path function the model cannot run an import, and none is needed: the
  // phases are set by hand and the start callback only counts.
  ImportModel model(main, nullptr, {}, {}, {});
  int started = 0;
  // Each call builds a new row for the phase the model has at that moment. The row is gone on
  // return, so titles and states are copied out first.
  auto titles = [&](bool canStart) {
    const ImportSheetButtons row(model, "Import", canStart, [&] { ++started; });
    std::vector<std::pair<std::string, bool>> all;
    for (QPushButton* button : row.buttons())
      all.emplace_back(button->text().toStdString(), button->isEnabled());
    return all;
  };
  using Buttons = std::vector<std::pair<std::string, bool>>;
  EXPECT_EQ(titles(false), (Buttons{{"Cancel", true}, {"Import", false}}));
  model.setPhase(ImportPhase::running(3, 10, false));
  EXPECT_EQ(titles(true), (Buttons{{"Cancel", true}}));
  model.setPhase(ImportPhase::running(3, 10, true));
  EXPECT_EQ(titles(true), (Buttons{{"Cancel", false}}));
  model.setPhase(ImportPhase::failed("disk full"));
  EXPECT_EQ(titles(true), (Buttons{{"Done", true}}));

  // The phase is still failed here, so the first button is Done, and clicking it puts the model
  // back to idle. The next row then has Cancel at 0 and Import at 1. Nothing was clicked in
  // titles(), so that one click brings started to 1.
  const ImportSheetButtons done(model, "Import", true, [] {});
  done.buttons()[0]->click();
  EXPECT_EQ(model.phase(), ImportPhase::idle());
  const ImportSheetButtons idle(model, "Import", true, [&] { ++started; });
  idle.buttons()[1]->click();
  EXPECT_EQ(started, 1);
}

TEST(ImportViewsTest, PickedFilesAreNamedUpToThree) {
  struct Case {
    std::vector<std::filesystem::path> urls;
    std::string text;
  };
  // Three names are written out and the rest are counted: five files give three names and "2
  // more". For the bundle's path, which ends in a slash, path::filename() is empty, so the name
  // must come from the part before it.
  for (const Case& c :
       {Case{{}, ""}, Case{{"/in/a.md"}, "a.md"},
        Case{{"/in/a.md", "/in/b.md", "/in/c.md", "/in/d.md"}, "a.md, b.md, c.md and 1 more"},
        Case{{"/in/a.md", "/in/b.md", "/in/c.md", "/in/d.md", "/in/e.md"},
             "a.md, b.md, c.md and 2 more"},
        Case{{"/in/Notes.textbundle/"}, "Notes.textbundle"}}) {
    EXPECT_EQ(importFileList(c.urls), c.text);
  }
}

// For a person to look at: a running import and a finished report.
TEST(ImportViewsTest, ScreenshotsOfARunAndItsReport) {
  FileImportReport report;
  report.created = 2;
  report.skipped = 1;
  report.errors = {"c.md: the file is not valid UTF-8"};
  report.warnings = {"a.md: image.png is missing"};
  struct Shot {
    ImportPhase phase;
    const char* name;
  };
  for (const Shot& shot :
       {Shot{ImportPhase::running(3, 10, false), "import-running.png"},
        Shot{ImportPhase::finished(ImportSummary::files(report)), "import-report.png"}}) {
    ImportPhaseView view(shot.phase);
    // The width is fixed at 420 and the height is what the view asks for, so each picture fits its
    // own phase.
    view.resize(420, view.sizeHint().height());
    view.show();
    const QString path = QString(KIVO_TEST_OUTPUT) + "/" + shot.name;
    EXPECT_TRUE(view.grab().save(path)) << path.toStdString();
  }
}

}  // namespace
}  // namespace kivo
