#include <QDialogButtonBox>
#include <QMessageBox>

#include "mainwindow/main_window_test_support.h"
#include "privacyui/locked_note_pane.h"

namespace kivo::test {
namespace {

QAbstractButton* buttonNamed(QMessageBox* box, const QString& text) {
  for (QAbstractButton* button : box->findChild<QDialogButtonBox*>()->buttons())
    if (button->text() == text) return button;
  return nullptr;
}

TEST_F(MainWindowAppTest, WithoutAFocusedNoteThePaneSaysSoAndTheWebViewTakesNothing) {
  launch();
  model().selectNotes({});
  model().setFocusedNoteID(std::nullopt);
  ASSERT_FALSE(model().focusedNoteID());
  EXPECT_FALSE(pane().isWebViewVisible());
  EXPECT_TRUE(pane().placeholder()->isVisible());
  EXPECT_EQ(pane().placeholder()->text(), "No Note Selected");
  // Inert but never taken out of the window.
  ASSERT_NE(state().editor->webView(), nullptr);
  EXPECT_FALSE(state().editor->webView()->isVisible());
  EXPECT_TRUE(pane().isAncestorOf(state().editor->webView()));
  EXPECT_FALSE(state().editor->session()) << "the shown note was closed";
  EXPECT_TRUE(host().grab().save(QString(KIVO_TEST_OUTPUT) + "/main_window_no_note.png"));

  const std::string id = create("# Now one");
  model().selectNotes({id});
  EXPECT_TRUE(pumpUntil(
      [&] { return state().editor->session() && state().editor->session()->noteId() == id; }));
  EXPECT_TRUE(pane().isWebViewVisible());
  EXPECT_TRUE(state().editor->webView()->isVisible());
  EXPECT_FALSE(pane().placeholder()->isVisible());
}

TEST_F(MainWindowAppTest, ALockedNoteShowsAPaneOfItsOwnAndNothingOfTheNote) {
  launch();
  const std::string id = create("# Visible");
  model().selectNotes({id});
  // The status below stands for what the editor reports once it shows a locked note.
  ASSERT_TRUE(pumpUntil(
      [&] { return state().editor->session() && state().editor->session()->noteId() == id; }));
  EditorStatus& status = state().editor->status();
  status.setLockedNoteId("locked-one");
  QWidget* first = pane().lockedPane();
  ASSERT_NE(first, nullptr);
  // The application puts the privacy UI's pane there.
  ASSERT_NE(qobject_cast<LockedNotePane*>(first), nullptr);
  EXPECT_EQ(qobject_cast<LockedNotePane*>(first)->model()->noteId(), "locked-one");
  EXPECT_FALSE(pane().isWebViewVisible());
  EXPECT_FALSE(state().editor->webView()->isVisible());
  EXPECT_FALSE(pane().placeholder()->isVisible());

  QPointer<QWidget> before = first;
  status.setLockedNoteId("locked-two");
  settle();
  EXPECT_TRUE(before.isNull()) << "another locked note gets a fresh pane";
  ASSERT_NE(pane().lockedPane(), nullptr);
  ASSERT_NE(qobject_cast<LockedNotePane*>(pane().lockedPane()), nullptr);
  EXPECT_EQ(qobject_cast<LockedNotePane*>(pane().lockedPane())->model()->noteId(), "locked-two");

  status.setLockedNoteId(std::nullopt);
  settle();
  EXPECT_EQ(pane().lockedPane(), nullptr);
  EXPECT_TRUE(pane().isWebViewVisible());
}

// While the page still hands over the note switched away from, the pane covers it and says it is
// saving, the page staying in the window so that the keys on their way to it still reach it.
TEST_F(MainWindowAppTest, APageHandingOverIsCoveredAndSaysItIsSaving) {
  launch();
  const std::string id = create("# Handed over");
  model().selectNotes({id});
  ASSERT_TRUE(pumpUntil(
      [&] { return state().editor->session() && state().editor->session()->noteId() == id; }));
  QWidget* view = state().editor->webView();
  view->setFocus();
  settle();
  EditorStatus& status = state().editor->status();
  status.setHandsOver(true);
  settle();
  QWidget* cover = pane().findChild<QWidget*>("EditorPlaceholder");
  ASSERT_NE(cover, nullptr);
  EXPECT_TRUE(cover->isVisible());
  EXPECT_TRUE(view->isVisible());
  EXPECT_TRUE(pane().isWebViewVisible());
  EXPECT_TRUE(pane().placeholder()->isVisible());
  EXPECT_EQ(pane().placeholder()->text().toStdString(), "Saving\u2026");
  EXPECT_TRUE(host().grab().save(QString(KIVO_TEST_OUTPUT) + "/main_window_handing_over.png"));

  status.setHandsOver(false);
  settle();
  EXPECT_FALSE(cover->isVisible());
  EXPECT_FALSE(pane().placeholder()->isVisible());
  EXPECT_TRUE(view->isVisible());
}

TEST_F(MainWindowAppTest, TheRecoveryBannerShowsWhileTextIsAtRiskAndAsksBeforeDiscarding) {
  launch();
  const std::string id = create("# At risk");
  model().selectNotes({id});
  ASSERT_TRUE(pumpUntil([&] { return state().editor->session() != nullptr; }));
  EditorStatus& status = state().editor->status();
  EXPECT_FALSE(pane().recoveryBanner()->isVisible());

  status.setRecoveryError("The editor could not hand over its text.");
  EXPECT_TRUE(pane().recoveryBanner()->isVisible());
  EXPECT_TRUE(host().grab().save(QString(KIVO_TEST_OUTPUT) + "/main_window_recovery.png"));
  EXPECT_EQ(pane().recoveryText()->text(), "The editor could not hand over its text.");
  EXPECT_EQ(pane().retryButton()->text(), "Retry");
  EXPECT_EQ(pane().discardButton()->text(), "Discard Unsaved Text\u2026");

  pane().discardButton()->click();
  QMessageBox* alert = pane().discardAlert();
  ASSERT_NE(alert, nullptr);
  EXPECT_TRUE(pane().browserDiscardToken());
  EXPECT_EQ(alert->text(), "Discard unsaved text?");
  EXPECT_EQ(alert->informativeText(),
            "The unsaved text could not be saved. If you discard it, that text will be lost.");
  ASSERT_NE(buttonNamed(alert, "Discard Unsaved Text"), nullptr);
  ASSERT_NE(buttonNamed(alert, "Keep Note Open"), nullptr);
  buttonNamed(alert, "Keep Note Open")->click();
  EXPECT_TRUE(pumpUntil([&] { return pane().discardAlert() == nullptr; }));
  EXPECT_TRUE(pane().browserDiscardToken()) << "kept until the next request replaces it";

  // Once the error is gone there is nothing to ask about.
  status.setRecoveryError(std::nullopt);
  EXPECT_FALSE(pane().recoveryBanner()->isVisible());
  pane().discardButton()->click();
  EXPECT_EQ(pane().discardAlert(), nullptr);
  EXPECT_FALSE(pane().browserDiscardToken());
}

}  // namespace
}  // namespace kivo::test
