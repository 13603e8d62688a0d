/*
 * Exercises the password field, the password sheet and the locked-note pane as separate widgets,
 * without a main window. Keys typed into a field reach the model through callbacks, the model
 * starts work in the vault, and pump() lets the result come back to the widgets. The fixture
 * starts with the password "pw" stored and the vault locked. A shown sheet or pane holds one unit
 * of the vault's authentication depth, and several tests check when it is taken and given back.
 */
#include <QApplication>
#include <QContextMenuEvent>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QTest>
#include <QVBoxLayout>
#include <filesystem>
#include <memory>
#include <string>

#include "common/accessible_alert.h"
#include "app/privacy/privacy_fixture.h"
#include "app/qt_test_application.h"
#include "privacyui/locked_note_pane.h"
#include "privacyui/password_sheet_view.h"
#include "privacyui/password_text_field.h"
#include "vault/note_vault.h"

namespace kivo::test {
namespace {

using Kind = PasswordSheetModel::Kind;
using Purpose = PasswordSheetModel::Purpose;

// Turns Qt's loop only. It is enough for focus, which a field asks for in a later turn, and it
// also carries out deferred deletions, which processEvents() alone would leave waiting.
void settle() {
  for (int i = 0; i < 5; ++i) {
    QCoreApplication::processEvents();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  }
}

void saveScreenshot(QWidget& widget, const std::string& name) {
  const std::filesystem::path folder = KIVO_SCREENSHOTS;
  std::filesystem::create_directories(folder);
  ASSERT_TRUE(widget.grab().save(QString::fromStdString((folder / name).string())));
}

class PrivacyViewsTest : public PrivacyUITest {
 protected:
  // The body runs after the members are built, so qt_ already exists when the environment opens.
  PrivacyViewsTest() { makeLibrary(true); }
  // Runs the library's work and Qt's until both are idle.
  void pump() {
    // The second run picks up library work that Qt's events queued in between.
    runUntilIdle();
    settle();
    runUntilIdle();
  }
  QtApplication qt_;
};

// The field is tested alone, with plain callbacks in place of a sheet model, so what it reports
// can be compared with what it shows.
TEST_F(PrivacyViewsTest, APasswordFieldSubmitsOnReturnAndKeepsNothingToUndo) {
  QWidget window;
  auto* layout = new QVBoxLayout(&window);
  // The second argument makes the field ask for the keyboard once it appears; the window owns the
  // field and deletes it.
  auto* field = new PasswordTextField("Note Password", true, &window);
  layout->addWidget(field);
  int submits = 0;
  std::string seen;
  field->onSubmit = [&] { ++submits; };
  field->onTextChanged = [&](const std::string& text) { seen = text; };
  window.show();
  settle();
  EXPECT_TRUE(field->hasFocus()) << "asked for the keyboard as it appeared in its window";
  EXPECT_EQ(field->placeholderText(), "Note Password");
  EXPECT_EQ(field->accessibleName(), "Note Password");
  EXPECT_EQ(field->height(), 22);
  EXPECT_EQ(field->echoMode(), QLineEdit::Password);

  QTest::keyClicks(field, "secret");
  EXPECT_EQ(seen, "secret");
  QTest::keyClick(field, Qt::Key_Return);
  EXPECT_EQ(submits, 1);
  EXPECT_EQ(field->text(), "secret") << "Return inserted something";

  // Backspace gives undo something to restore: an ordinary line edit would return to "secret" on
  // Ctrl+Z. Both the text and the last reported value must stay at "secre".
  QTest::keyClick(field, Qt::Key_Backspace);
  QTest::keyClick(field, Qt::Key_Z, Qt::ControlModifier);
  QTest::keyClick(field, Qt::Key_Z, Qt::ControlModifier | Qt::ShiftModifier);
  EXPECT_EQ(field->text(), "secre") << "undo or redo changed the field";
  EXPECT_EQ(seen, "secre");

  // The context menu offers neither undo nor copy.
  QContextMenuEvent menuEvent(QContextMenuEvent::Mouse, QPoint(4, 4),
                              field->mapToGlobal(QPoint(4, 4)));
  QApplication::sendEvent(field, &menuEvent);
  settle();
  // The menu is a top-level widget of its own and not a child that the test can ask the field for,
  // so it is searched for among the visible windows.
  QMenu* menu = nullptr;
  for (QWidget* top : QApplication::topLevelWidgets())
    if (auto* m = qobject_cast<QMenu*>(top); m && m->isVisible()) menu = m;
  ASSERT_NE(menu, nullptr);
  for (QAction* action : menu->actions()) {
    EXPECT_FALSE(action->text().contains("Undo")) << action->text().toStdString();
    EXPECT_FALSE(action->text().contains("Redo")) << action->text().toStdString();
    EXPECT_FALSE(action->text().contains("Copy")) << action->text().toStdString();
    EXPECT_FALSE(action->text().contains("Cut")) << action->text().toStdString();
  }
  menu->close();

  // The model clearing its text empties the field; a disabled field keeps its text.
  field->update("", true);
  EXPECT_EQ(field->text(), "");
  // The second argument is the enabled state. Text can still be set while it is false.
  field->update("kept", false);
  EXPECT_FALSE(field->isEnabled());
  EXPECT_EQ(field->text(), "kept");
}

// Covers a focus request that is still queued when its field is destroyed, and one for a field
// that never appears in a window.
TEST_F(PrivacyViewsTest, AFieldWhoseWindowClosedBeforeItsFocusTurnDoesNothing) {
  auto window = std::make_unique<QWidget>();
  auto* field = new PasswordTextField("Password", true, window.get());
  (void)field;
  // Deletes the field along with its parent while the focus request is still waiting.
  window.reset();
  settle();  // the focus turn finds the field gone
  // Has no parent, so the test deletes it itself.
  auto* unshown = new PasswordTextField("Password", true);
  settle();
  EXPECT_FALSE(unshown->hasFocus());
  delete unshown;
}

TEST_F(PrivacyViewsTest, TheCreateSheetShowsAMismatchAndOnlySubmitsMatchingPasswords) {
  // The sheet is made for creation although the library already has a password; nothing is
  // submitted, so the two never meet.
  auto model = PasswordSheetModel::make(Kind::create(), vault());
  PasswordSheetView view(model);
  view.show();
  settle();
  ASSERT_EQ(view.fields().size(), 2u);
  EXPECT_EQ(view.windowTitle(), "Create a Note Password");
  EXPECT_EQ(view.width(), 400);
  EXPECT_EQ(view.fields()[0]->placeholderText(), "Password");
  EXPECT_EQ(view.fields()[1]->placeholderText(), "Confirm Password");
  EXPECT_EQ(view.primaryButton()->text(), "Create Password");
  EXPECT_EQ(view.keyringButton(), nullptr);
  // Focus and the open scope both come from showing the sheet, which is why they are checked after
  // settle().
  EXPECT_TRUE(view.fields()[0]->hasFocus());
  EXPECT_TRUE(model->scopeIsOpen());

  QTest::keyClicks(view.fields()[0], "one");
  QTest::keyClicks(view.fields()[1], "two");
  EXPECT_TRUE(view.mismatchLabel()->isVisible());
  EXPECT_EQ(view.mismatchLabel()->text(), "The two passwords do not match.");
  EXPECT_FALSE(view.primaryButton()->isEnabled());
  saveScreenshot(view, "create-sheet-mismatch.png");

  // Return while the sheet cannot submit does nothing.
  QTest::keyClick(view.fields()[1], Qt::Key_Return);
  EXPECT_FALSE(model->isWorking());
  // The library started with a password, so hasPassword() is true throughout and the check rests
  // on access() still being null.
  EXPECT_FALSE(vault().hasPassword() && vault().access());

  // Undo in the confirmation brings nothing back.
  QTest::keyClick(view.fields()[1], Qt::Key_Z, Qt::ControlModifier);
  EXPECT_EQ(model->confirmation(), "two");
  // Three Backspaces empty "two" before the matching "one" is typed.
  for (int i = 0; i < 3; ++i) QTest::keyClick(view.fields()[1], Qt::Key_Backspace);
  QTest::keyClicks(view.fields()[1], "one");
  EXPECT_FALSE(view.mismatchLabel()->isVisible());
  EXPECT_TRUE(view.primaryButton()->isEnabled());
  saveScreenshot(view, "create-sheet.png");
}

// One sheet goes through a failure, a retry and a cancel, so the test also shows that a failed
// attempt leaves it usable.
TEST_F(PrivacyViewsTest, AWrongPasswordInAnUnlockSheetShowsWhyAndEmptiesTheField) {
  auto model = PasswordSheetModel::make(Kind::unlock(Purpose::lockNotes), vault());
  int cancels = 0;
  model->onCancel = [&] { ++cancels; };
  PasswordSheetView view(model);
  view.show();
  settle();
  EXPECT_EQ(view.windowTitle(), "Unlock Notes");
  ASSERT_EQ(view.fields().size(), 1u);
  EXPECT_EQ(view.fields()[0]->placeholderText(), "Note Password");
  EXPECT_FALSE(view.primaryButton()->isEnabled());
  QTest::keyClicks(view.fields()[0], "wrong");
  const int alerts = assistiveAlertsSent();
  QTest::keyClick(view.fields()[0], Qt::Key_Return);
  // Read before pump(): the work has started but its result has not arrived, which is the only
  // moment the field is disabled.
  EXPECT_FALSE(view.fields()[0]->isEnabled()) << "the field stays open to typing while working";
  pump();
  EXPECT_EQ(view.errorLabel()->text(), "That password is not right.");
  EXPECT_EQ(assistiveAlertsSent(), alerts + 1) << "the reason is read out";
  EXPECT_TRUE(view.errorLabel()->isVisible());
  EXPECT_EQ(view.fields()[0]->text(), "");
  EXPECT_TRUE(view.fields()[0]->isEnabled());
  // An alert alone is never heard: the keyboard is on the reason, and a retry is typed at once.
  EXPECT_TRUE(view.errorLabel()->hasFocus());
  // The keys go to the error label, not to the field. The label must pass them on without losing
  // the first one, so the model holds "ab", and the focus moves back to the field.
  QTest::keyClicks(view.errorLabel(), "ab");
  EXPECT_EQ(model->password(), "ab");
  EXPECT_TRUE(view.fields()[0]->hasFocus());
  for (int i = 0; i < 2; ++i) QTest::keyClick(view.fields()[0], Qt::Key_Backspace);
  EXPECT_TRUE(view.isVisible());
  EXPECT_TRUE(log_.contains("password sheet failed: wrongPassword"));
  saveScreenshot(view, "unlock-sheet-wrong-password.png");

  // Escape with text in the field must call onCancel once and also wipe the typed password from
  // the model.
  QTest::keyClicks(view.fields()[0], "typed");
  QTest::keyClick(view.fields()[0], Qt::Key_Escape);
  EXPECT_EQ(cancels, 1);
  EXPECT_EQ(model->password(), "");
}

TEST_F(PrivacyViewsTest, TheLockedNotePaneNamesTheNoteAndUnlocksEveryLockedNote) {
  // The helper opens the vault to lock the note and closes it again, so the pane starts against a
  // locked vault.
  const std::string id = lockedNote("# Diary\nsecret");
  // Taken before the pane exists, so it is the value to which every hide and the final deletion
  // must return.
  const auto start = vault().authenticationDepth();
  QWidget window;
  auto* layout = new QVBoxLayout(&window);
  auto* pane = new LockedNotePane(env(), id, &window);
  layout->addWidget(pane);
  window.resize(700, 500);
  window.show();
  settle();
  LockedNoteView& view = *pane->view();
  EXPECT_EQ(view.accessibleName(), "Locked note");
  EXPECT_EQ(view.titleLabel()->text(), "Diary");
  bool lockedText = false;
  for (QLabel* label : view.findChildren<QLabel*>())
    lockedText = lockedText || label->text() == "This note is locked.";
  EXPECT_TRUE(lockedText);
  EXPECT_EQ(vault().authenticationDepth(), start + 1);
  EXPECT_TRUE(view.passwordField()->hasFocus());
  EXPECT_FALSE(view.unlockButton()->isEnabled());
  EXPECT_FALSE(view.keyringButton()->isVisible()) << "no key is kept in the keyring";
  saveScreenshot(window, "locked-note-pane.png");

  // Empty: Return does nothing.
  QTest::keyClick(view.passwordField(), Qt::Key_Return);
  EXPECT_FALSE(view.model()->isWorking());
  QTest::keyClicks(view.passwordField(), "nope");
  EXPECT_TRUE(view.unlockButton()->isEnabled());
  const int alerts = assistiveAlertsSent();
  QTest::keyClick(view.passwordField(), Qt::Key_Return);
  pump();
  EXPECT_EQ(view.errorLabel()->text(), "That password is not right.");
  EXPECT_EQ(assistiveAlertsSent(), alerts + 1) << "the reason is read out";
  EXPECT_EQ(view.passwordField()->text(), "");
  EXPECT_TRUE(view.passwordField()->isEnabled());
  // An alert alone is never heard: the keyboard is on the reason, and a retry is typed at once.
  EXPECT_TRUE(view.errorLabel()->hasFocus());
  // A single key typed on the error label lands in the field and brings the focus along, as it
  // does in the sheet.
  QTest::keyClicks(view.errorLabel(), "x");
  EXPECT_EQ(view.passwordField()->text(), "x");
  EXPECT_TRUE(view.passwordField()->hasFocus());
  QTest::keyClick(view.passwordField(), Qt::Key_Backspace);
  saveScreenshot(window, "locked-note-pane-wrong-password.png");

  // Showing and hiding gives the unit back each time.
  for (int i = 0; i < 3; ++i) {
    // The depth is read with no loop turned in between, so the unit has to be given back and taken
    // within hide() and show() themselves. Three rounds would expose a unit that piles up or is
    // returned twice.
    pane->hide();
    EXPECT_EQ(vault().authenticationDepth(), start);
    pane->show();
    EXPECT_EQ(vault().authenticationDepth(), start + 1);
  }
  pane->hide();
  EXPECT_EQ(vault().authenticationDepth(), start);

  pane->show();
  // The pane still works after being hidden and shown several times, and the right password opens
  // the vault for all locked notes.
  QTest::keyClicks(view.passwordField(), "pw");
  view.unlockButton()->click();
  pump();
  EXPECT_NE(vault().access(), nullptr);
  EXPECT_EQ(view.errorLabel()->isVisible(), false);
  // Deleted without being hidden first, which tests the release on destruction. The view reference
  // is not used after this point.
  delete pane;
  EXPECT_EQ(vault().authenticationDepth(), start) << "a pane gone while shown kept its unit";
}

// No row has this id, so the title lookup finds nothing and the pane must fall back to a default
// instead of failing.
TEST_F(PrivacyViewsTest, ANoteGoneBeforeItsPaneWasMadeShowsAsUntitled) {
  LockedNotePane pane(env(), "0000-gone");
  EXPECT_EQ(pane.view()->titleLabel()->text(), "Untitled");
}

}  // namespace
}  // namespace kivo::test
