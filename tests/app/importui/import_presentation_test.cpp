/*
 * Puts an import model into one state after another and checks which sheet, progress indicator or
 * alert the presentation shows on the window. Each test builds its own presentation on the
 * fixture's model and window, sets the model and reads the widgets back at once, so the
 * presentation has to react within the setter call. User actions run the other way: clicks, Escape
 * and close go to the widgets, and the model is checked afterwards. The model has no import
 * service, so the tests set each phase by hand. Event passes in between give deferred deletes and
 * fades time to finish.
 */
#include "importui/import_presentation.h"

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <chrono>
#include <thread>

#include "foundation/main_executor.h"
#include "importui/import_sheets.h"

namespace kivo {
namespace {

// Lets deferred deletes and animations run.
void settle(int milliseconds = 0) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
  // The body runs before the time is checked, so the default of 0 still makes one full pass, while
  // settle(250) repeats passes until 250 ms have gone by.
  do {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    // processEvents() leaves DeferredDelete events in the queue, so objects given to deleteLater()
    // would live on without this call. The null receiver means the events of every object.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  } while (std::chrono::steady_clock::now() < until);
}

// Sorted, so a comparison does not depend on the order in which the message box lists its buttons.
// The expected lists must be sorted too: "OK" comes before "Show Details…".
QStringList buttonTitles(const QMessageBox& box) {
  QStringList titles;
  for (QAbstractButton* button : box.buttons()) titles << button->text();
  titles.sort();
  return titles;
}

// Makes the summary of a pull over four notes, in which each note not updated counts as unchanged:
// updated = 1 leaves 3 unchanged. Keep updated between 0 and 4, or one of the counts turns
// negative.
ImportSummary pullReport(std::int64_t updated, std::vector<std::string> warnings) {
  BearImportReport report;
  report.total = 4;
  report.updated = updated;
  report.unchanged = 4 - updated;
  report.warnings = std::move(warnings);
  return ImportSummary::bear(report, true);
}

// State is set on the model directly: the presentation only follows it.
class ImportPresentationTest : public ::testing::Test {
 protected:
  // The window is shown before a test adds a presentation, because a child widget such as the
  // indicator counts as visible only when its parents are.
  ImportPresentationTest()
      : model_(main_, nullptr, [] { return std::string("/bin/bearcli"); }, {}, {}) {
    window_.resize(700, 500);
    window_.show();
  }

  // Declared before the model, which is handed this executor: members are destroyed in reverse
  // order, so the model goes first. A presentation local to a test body is gone before all three.
  ManualMainExecutor main_;
  ImportModel model_;
  QWidget window_;
};

TEST_F(ImportPresentationTest, OneSheetFollowsTheModelsCase) {
  ImportPresentation presentation(model_, &window_);
  EXPECT_EQ(presentation.sheet(), nullptr);

  model_.setSheet(ImportSheet{ImportSheet::Kind::files, {"/in/a.md"}});
  ImportSheetDialog* files = presentation.sheet();
  ASSERT_NE(files, nullptr);
  EXPECT_TRUE(files->isVisible());
  EXPECT_EQ(files->windowModality(), Qt::WindowModal);
  EXPECT_EQ(files->parentWidget(), &window_);
  auto* fileSheet = dynamic_cast<FileImportSheet*>(files->sheet());
  ASSERT_NE(fileSheet, nullptr);

  // A new list keeps the file sheet; another case replaces it.
  model_.setSheet(ImportSheet{ImportSheet::Kind::files, {"/in/a.md", "/in/b.md"}});
  EXPECT_EQ(presentation.sheet(), files);
  EXPECT_EQ(fileSheet->fileListLabel()->text(), "a.md, b.md");
  // The dialog held in files is replaced from here on, so the later checks ask the presentation
  // for its current sheet instead of using the old pointers.
  model_.setSheet(ImportSheet{ImportSheet::Kind::bear, {}});
  ASSERT_NE(presentation.sheet(), nullptr);
  EXPECT_NE(dynamic_cast<BearImportSheet*>(presentation.sheet()->sheet()), nullptr);
  model_.setSheet(ImportSheet{ImportSheet::Kind::appleNotes, {}});
  ASSERT_NE(presentation.sheet(), nullptr);
  EXPECT_NE(dynamic_cast<AppleNotesImportSheet*>(presentation.sheet()->sheet()), nullptr);
  settle();

  // Escape in the idle sheet closes it and leaves the model idle.
  model_.setAppleNotesPreview(AppleNotesPreviewState::failed("no"));
  // reject() is the call QDialog makes for Escape. The failed preview set just before lets the
  // last checks tell a real reset from a preview that was idle all along.
  presentation.sheet()->reject();
  EXPECT_EQ(presentation.sheet(), nullptr);
  EXPECT_FALSE(model_.sheet());
  EXPECT_EQ(model_.phase(), ImportPhase::idle());
  EXPECT_EQ(model_.appleNotesPreview(), AppleNotesPreviewState::idle());
  EXPECT_EQ(model_.preview(), BearPreviewState::idle());
}

TEST_F(ImportPresentationTest, ARunningSheetCannotBeDismissed) {
  ImportPresentation presentation(model_, &window_);
  model_.setSheet(ImportSheet{ImportSheet::Kind::files, {"/in/a.md"}});
  model_.setKind(ImportKind::files);
  model_.setPhase(ImportPhase::running(3, 10, false));
  ImportSheetDialog* dialog = presentation.sheet();
  ASSERT_NE(dialog, nullptr);
  // Escape and close() are two separate ways to dismiss a dialog, and both must leave this same
  // dialog open during a run. sendEvent() delivers at once and does not take ownership, so the
  // event can live on the stack.
  QKeyEvent escape(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
  QApplication::sendEvent(dialog, &escape);
  dialog->close();
  settle();
  EXPECT_EQ(presentation.sheet(), dialog);
  EXPECT_TRUE(dialog->isVisible());
  EXPECT_TRUE(model_.phase().cancelling) << "Escape only asked the run to stop";
  EXPECT_TRUE(dialog->sheet()->shownTexts().contains("Cancelling…"));
  // Once cancelling has been asked for, the only button is a disabled Cancel: the run has not
  // ended, and asking again has no use.
  const auto buttons = dialog->sheet()->buttons()->buttons();
  ASSERT_EQ(buttons.size(), 1);
  EXPECT_EQ(buttons[0]->text(), "Cancel");
  EXPECT_FALSE(buttons[0]->isEnabled());
}

TEST_F(ImportPresentationTest, APullWithoutASheetShowsTheIndicator) {
  struct Case {
    std::int64_t done, total;
    bool cancelling;
    std::string caption;
  };
  // A total of 0 means the size is not known yet, so the caption has no counts. With 3 of 10 done
  // the counts appear, and cancelling replaces them even though they are known.
  for (const Case& c :
       {Case{0, 0, false, "Pulling from Bear…"}, Case{3, 10, false, "Pulling from Bear… 3 of 10"},
        Case{3, 10, true, "Cancelling…"}})
    EXPECT_EQ(PullProgressHUD::label(c.done, c.total, c.cancelling), c.caption);

  ImportPresentation presentation(model_, &window_);
  // The kind is in place before the phase, so the running phase arrives on a model that already
  // says Bear pull. With ImportKind::files a running phase shows no indicator, as the end of this
  // test checks.
  model_.setKind(ImportKind::bearPull);
  model_.setPhase(ImportPhase::running(0, 0, false));
  ASSERT_TRUE(presentation.isHUDShown());
  PullProgressHUD* hud = presentation.hud();
  ASSERT_NE(hud, nullptr);
  EXPECT_EQ(hud->parentWidget(), &window_);
  EXPECT_FALSE(hud->ring()->isDeterminate());
  EXPECT_EQ(hud->caption()->text(), "Pulling from Bear…");
  // At the foot of the window, 16 points above its edge.
  EXPECT_EQ(hud->geometry().bottom() + 1, window_.height() - 16);
  // QRect::bottom() is the last row inside the rectangle, hence the + 1 above: in a window 500
  // high it is 483, and 484 is 500 - 16. Centring may be off by rounding, so at a width of 700 any
  // centre from 348 to 352 passes.
  EXPECT_NEAR(hud->geometry().center().x(), window_.width() / 2, 2);

  model_.setPhase(ImportPhase::running(3, 10, false));
  EXPECT_TRUE(hud->ring()->isDeterminate());
  EXPECT_EQ(hud->caption()->text(), "Pulling from Bear… 3 of 10");
  settle(250);
  window_.grab().save(QString(KIVO_TEST_OUTPUT) + "/pull-hud.png");
  hud->cancelButton()->click();
  EXPECT_TRUE(model_.phase().cancelling);
  EXPECT_EQ(hud->caption()->text(), "Cancelling…");
  EXPECT_FALSE(hud->cancelButton()->isEnabled());

  // isHUDShown() turns false at once, while the widget itself may stay visible until its fade
  // ends. It is still read after that, so the presentation must hide the widget and not delete it.
  model_.setPhase(ImportPhase::finished(pullReport(1, {})));
  EXPECT_FALSE(presentation.isHUDShown());
  settle(400);
  EXPECT_FALSE(hud->isVisible()) << "faded out";
  EXPECT_EQ(presentation.sheet(), nullptr);

  // A sheet's own run never shows the indicator.
  model_.setKind(ImportKind::files);
  model_.setPhase(ImportPhase::running(1, 2, false));
  EXPECT_FALSE(presentation.isHUDShown());
}

TEST_F(ImportPresentationTest, ThePullAlertOffersDetailsOnlyForWarningsOrErrors) {
  ImportPresentation presentation(model_, &window_);
  model_.setKind(ImportKind::bearPull);

  struct Case {
    const char* name;
    ImportSummary summary;
    QStringList buttons;
  };
  // This summary has an error but no rows, and the error only repeats the headline. The alert
  // therefore offers just OK, although errors is not empty.
  ImportSummary failed;
  failed.title = "Pull from Bear failed";
  failed.headline = "bearcli is not installed or not executable";
  failed.errors = {failed.headline};
  // The case with warnings must stay last: its alert is left open by the loop and used by the
  // steps after it.
  const std::vector<Case> cases = {
      {"changes, nothing wrong", pullReport(1, {}), {"OK"}},
      {"a failure has no rows", failed, {"OK"}},
      {"warnings", pullReport(1, {"a: odd"}), {"OK", "Show Details…"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    model_.setPhase(ImportPhase::finished(c.summary));
    model_.setPullAlert(c.summary);
    QMessageBox* alert = presentation.alert();
    ASSERT_NE(alert, nullptr);
    EXPECT_TRUE(alert->isVisible());
    EXPECT_EQ(alert->text().toStdString(), c.summary.title);
    EXPECT_EQ(alert->informativeText().toStdString(), c.summary.headline);
    EXPECT_EQ(buttonTitles(*alert), c.buttons);
    if (c.buttons.size() == 1) {
      alert->buttons()[0]->click();
      EXPECT_FALSE(model_.pullAlert());
      EXPECT_FALSE(model_.sheet());
    }
  }
  // "Show Details…" opens the Bear sheet on the pull's report.
  QMessageBox* alert = presentation.alert();
  for (QAbstractButton* button : alert->buttons())
    if (button->text() == "Show Details…") button->click();
  EXPECT_FALSE(model_.pullAlert());
  ASSERT_NE(presentation.sheet(), nullptr);
  ImportSheetView* sheet = presentation.sheet()->sheet();
  ASSERT_NE(dynamic_cast<BearImportSheet*>(sheet), nullptr);
  // No preview was asked for in this test, so the sheet shows a dash where the library's counts
  // would stand.
  EXPECT_TRUE(sheet->shownTexts().contains("\u2013"));
  EXPECT_TRUE(sheet->shownTexts().contains("Warnings (1)"));
  ASSERT_EQ(sheet->buttons()->buttons().size(), 1);
  EXPECT_EQ(sheet->buttons()->buttons()[0]->text(), "Done");
  settle();
  presentation.sheet()->grab().save(QString(KIVO_TEST_OUTPUT) + "/sheet-bear-pull-report.png");
  sheet->buttons()->buttons()[0]->click();
  EXPECT_EQ(presentation.sheet(), nullptr);
  EXPECT_EQ(model_.phase(), ImportPhase::idle());

  // Taken back by the model (a lock): the alert goes without acting.
  model_.setPullAlert(pullReport(1, {"b: odd"}));
  ASSERT_NE(presentation.alert(), nullptr);
  // The alert on show has a warning and so offers details. That no sheet opens proves that
  // withdrawing the alert does not count as pressing that button.
  model_.dismiss();
  EXPECT_EQ(presentation.alert(), nullptr);
  EXPECT_FALSE(model_.sheet());
}

}  // namespace
}  // namespace kivo
