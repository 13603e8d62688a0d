/*
 * Drives note locking end to end through a main window. A test seeds notes and vault state, opens
 * the window, triggers a menu item or a controller call, and reads the outcome from the sheet, the
 * vault, the isLocked column and the banner. The controller holds the sheet's model while a
 * presenter under the window holds its view, so both are checked when a sheet should be gone.
 * Results are read after pump(), because the work is spread over a manual queue and Qt's event
 * loop. openWindow() must run before the helpers that go through window_.
 */
#include <QApplication>
#include <QLabel>
#include <QPushButton>
#include <QTest>
#include <memory>
#include <set>
#include <string>

#include "app/notewindows/fixture.h"
#include "app/privacy/privacy_fixture.h"
#include "appmodel/main_window_host.h"
#include "commands/privacy_commands.h"
#include "crypto/crypto_envelope.h"
#include "library/library_model.h"
#include "mainwindow/editor_pane.h"
#include "mainwindow/main_window.h"
#include "notelist/note_list_texts.h"
#include "notelist/note_list_view.h"
#include "privacyui/locked_note_pane.h"
#include "privacyui/note_privacy_controller.h"
#include "privacyui/note_privacy_presenter.h"
#include "privacyui/password_sheet_view.h"
#include "privacyui/password_text_field.h"
#include "vault/note_vault.h"

namespace kivo::test {
namespace {

// The application with one main window over a library, as a person uses it.
class PrivacyAppTest : public NoteWindowsTest {
 protected:
  // Only forgets the pointer: the window came from scenes() and is not deleted by this fixture.
  ~PrivacyAppTest() override { window_ = nullptr; }

  // The size is set before the loops run, so the first layout and any screenshot already use 1100
  // by 700.
  MainWindowHost& openWindow() {
    window_ = scenes().openMainWindow();
    window_->resize(1100, 700);
    settle();
    pump();
    return *window_;
  }
  MainWindowState& state() { return *window_->state(); }
  LibraryModel& library() { return state().model(); }
  NoteVault& vault() { return app().environment().vault(); }
  NotePrivacyController& controller() { return *notePrivacyController(state()); }
  // Null means either that the window has no presenter or that the presenter shows no sheet; tests
  // read both as "nothing on screen".
  PasswordSheetView* sheetView() {
    auto* presenter = window_->findChild<NotePrivacyPresenter*>();
    return presenter ? presenter->sheetView() : nullptr;
  }

  // Work finished on one loop can queue work on the other, so a single pass is not enough. Four
  // rounds carry a chain that crosses between them several times, and the fixed count keeps the
  // helper from hanging.
  void pump() {
    for (int i = 0; i < 4; ++i) {
      runUntilIdle();
      settle();
    }
  }
  // Runs both loops until `done` holds, or for 30 seconds: the editor page loads in real time.
  bool pumpUntil(const std::function<bool()>& done) {
    // A steady clock keeps the limit at 30 seconds even if the system time is changed during the
    // run.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
      runUntilIdle();
      QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
      if (done()) return true;
    }
    // A last look after the deadline, so a condition that became true at the very end still
    // counts.
    return done();
  }
  // The refresh comes before the selection so that notes written since the model last read the
  // library are known to it when their ids are selected.
  void select(const std::set<std::string>& ids) {
    library().refresh();
    library().selectNotes(ids);
    pump();
  }
  QAction* noteMenuItem(const QString& title) {
    QMenuBar* bar = window_->findChild<QMenuBar*>();
    return itemTitled(*menuTitled(*bar, "Note"), title);
  }
  // Creates "pw" and leaves the vault open, so a test that wants to be asked for the password must
  // relock afterwards. The outer optional tells whether the callback ran at all; the exception
  // pointer inside is null on success. The callback writes to a local, so it has to run within
  // this pump().
  void setPassword() {
    std::optional<std::exception_ptr> made;
    vault().createPassword("pw", [&](std::exception_ptr error) { made = error; });
    pump();
    ASSERT_TRUE(made.has_value());
    ASSERT_EQ(*made, nullptr);
  }
  // Reads the column itself rather than the model. The result is dereferenced unchecked, so the id
  // must belong to an existing row.
  std::int64_t isLocked(const std::string& id) {
    return *scalar<std::int64_t>(app().environment().database(),
                                 "SELECT isLocked FROM note WHERE id=?", id);
  }
  static void type(QLineEdit* field, const QString& text) { QTest::keyClicks(field, text); }

  MainWindowHost* window_ = nullptr;
  LogCapture log_;
};

// With no password yet, Lock Note has to ask for one and then carry on with the waiting notes.
// Creating the password leaves the vault open, which is why no unlock sheet may follow.
TEST_F(PrivacyAppTest,
       LockNoteWithoutAPasswordCreatesOneThenLocksThePlainNotesWithoutASecondSheet) {
  const std::string first = newNote("# First\none");
  const std::string second = newNote("# Second\ntwo");
  const std::string third = newNote("# Third\nthree");
  // Marked locked already, as a note locked under a password since reset would be.
  exec(app().environment().database(), "UPDATE note SET isLocked = 1 WHERE id = ?", second);
  openWindow();
  select({first, second, third});
  ASSERT_FALSE(vault().hasPassword());

  QAction* lock = noteMenuItem("Lock Note");
  ASSERT_NE(lock, nullptr);
  ASSERT_TRUE(lock->isEnabled());
  lock->trigger();
  pump();
  PasswordSheetView* sheet = sheetView();
  ASSERT_NE(sheet, nullptr);
  EXPECT_TRUE(sheet->isVisible());
  EXPECT_EQ(sheet->windowTitle(), "Create a Note Password");
  // Window modality together with this parent blocks the one main window and leaves other windows
  // usable.
  EXPECT_EQ(sheet->windowModality(), Qt::WindowModal);
  EXPECT_EQ(sheet->parentWidget(), window_);
  ASSERT_EQ(sheet->fields().size(), 2u);

  type(sheet->fields()[0], "new secret");
  // The entries differ in the last letter only, so one Backspace and a "t" further down turn "new
  // secrex" into a match and must re-enable the button.
  type(sheet->fields()[1], "new secrex");
  EXPECT_EQ(sheet->mismatchLabel()->text(), "The two passwords do not match.");
  EXPECT_TRUE(sheet->mismatchLabel()->isVisible());
  EXPECT_FALSE(sheet->primaryButton()->isEnabled());
  EXPECT_EQ(sheet->primaryButton()->text(), "Create Password");
  saveScreenshot(sheet->grab(), "lock-note-create-sheet.png");
  QTest::keyClick(sheet->fields()[1], Qt::Key_Backspace);
  type(sheet->fields()[1], "t");
  ASSERT_TRUE(sheet->primaryButton()->isEnabled());
  sheet->primaryButton()->click();
  pump();

  EXPECT_TRUE(vault().hasPassword());
  EXPECT_EQ(isLocked(first), 1);
  EXPECT_EQ(isLocked(third), 1);
  // Checked on the controller and on the presenter: a model without a view, or a view without a
  // model, would also be a leftover.
  EXPECT_EQ(controller().sheet(), nullptr) << "a second sheet was asked for";
  EXPECT_EQ(sheetView(), nullptr);
  EXPECT_FALSE(controller().isChangingLocks());
  EXPECT_EQ(library().banner(), std::nullopt);
}

// The password exists but the vault is relocked, so Lock Note needs an unlock sheet. The note must
// stay plain through both the failed attempt and the cancel.
TEST_F(PrivacyAppTest, AWrongPasswordKeepsTheUnlockSheetOpenAndCancelGivesEverythingBack) {
  setPassword();
  vault().relock();
  const std::string note = newNote("# Plain\ntext");
  openWindow();
  select({note});
  // Taken before the sheet appears. The sheet adds one unit to this depth while it is open, and
  // the tests compare against the starting value rather than assume zero.
  const auto depth = vault().authenticationDepth();

  noteMenuItem("Lock Note")->trigger();
  pump();
  PasswordSheetView* sheet = sheetView();
  ASSERT_NE(sheet, nullptr);
  EXPECT_EQ(sheet->windowTitle(), "Unlock Notes");
  EXPECT_EQ(vault().authenticationDepth(), depth + 1);
  // The pointer is used again after the failure, which relies on the sheet clearing its field in
  // place instead of building a new one.
  QLineEdit* field = sheet->fields()[0];
  type(field, "wrong");
  QTest::keyClick(field, Qt::Key_Z, Qt::ControlModifier);
  EXPECT_EQ(field->text(), "wrong") << "undo changed the field";
  QTest::keyClick(field, Qt::Key_Return);
  pump();
  EXPECT_EQ(sheet->errorLabel()->text(), "That password is not right.");
  EXPECT_EQ(field->text(), "");
  EXPECT_TRUE(sheet->isVisible());
  EXPECT_TRUE(log_.contains("password sheet failed: wrongPassword"));
  EXPECT_EQ(isLocked(note), 0);

  // Return with nothing typed does nothing.
  QTest::keyClick(field, Qt::Key_Return);
  EXPECT_FALSE(sheet->model()->isWorking());

  // Held weakly so that the test does not itself keep the model alive; a shared pointer would make
  // the expiry check below fail.
  std::weak_ptr<PasswordSheetModel> model = sheet->model();
  sheet->cancelButton()->click();
  pump();
  EXPECT_EQ(sheetView(), nullptr);
  EXPECT_EQ(controller().sheet(), nullptr);
  EXPECT_TRUE(model.expired()) << "the dismissed sheet was kept";
  EXPECT_EQ(vault().authenticationDepth(), depth);
  EXPECT_EQ(isLocked(note), 0);
  // Nothing was locked, so there must be no step to undo either.
  EXPECT_FALSE(state().undoManager()->canUndo());
}

// One trashed note and two busy ones give two clauses, the first in the singular and the second in
// the plural, joined by a semicolon.
TEST_F(PrivacyAppTest, NotesLeftOutOfALockAreNamedInTheBanner) {
  setPassword();
  AppEnvironment& environment = app().environment();
  const std::string trashed = newNote("# Old");
  environment.store().trash({trashed}, clock_.now());
  const std::string busyOne = newNote("# Busy one");
  const std::string busyTwo = newNote("# Busy two");
  // Retained as an open session retains them: their edits count as pending.
  environment.store().retention().retain(busyOne);
  environment.store().retention().retain(busyTwo);
  openWindow();

  // Calls the controller with explicit ids, so the trashed note is included without having to be
  // selectable in the current list.
  controller().lockNotes({trashed, busyOne, busyTwo});
  pump();
  ASSERT_TRUE(library().banner().has_value());
  EXPECT_EQ(bannerMessage(*library().banner()),
            "1 note in the Trash was not locked; 2 notes could not be locked right now");
  EXPECT_FALSE(controller().isChangingLocks());
  // Balances the two retain() calls, so no note still counts as open when the fixture is torn
  // down.
  environment.store().retention().release(busyOne);
  environment.store().retention().release(busyTwo);
}

// The two halves differ in the selection alone: two notes make the command do nothing, even though
// one of them is locked, while that locked note by itself is unlocked at once.
TEST_F(PrivacyAppTest, RemovingALockNeedsExactlyOneLockedNoteAndAsksNothingWhileUnlocked) {
  setPassword();
  const std::string locked = newNote("# Locked\nsecret");
  const std::string other = newNote("# Other");
  // access() is usable because setPassword() left the vault open, and it stays open, so removing
  // the lock needs no sheet.
  vault().access()->lockNote(locked);
  openWindow();

  select({locked, other});
  controller().removeLockFromSelection();
  pump();
  EXPECT_EQ(isLocked(locked), 1) << "two notes were selected";
  EXPECT_EQ(sheetView(), nullptr);

  select({locked});
  QAction* remove = noteMenuItem("Remove Lock from Note");
  ASSERT_TRUE(remove->isEnabled());
  remove->trigger();
  pump();
  EXPECT_EQ(sheetView(), nullptr);
  EXPECT_EQ(isLocked(locked), 0);
}

TEST_F(PrivacyAppTest, ANewSheetReplacesTheShownOneAndClearsWhatWasTypedInIt) {
  const std::string note = newNote("# Plain");
  openWindow();
  select({note});
  controller().changePassword();
  EXPECT_EQ(controller().sheet(), nullptr) << "Change Password… without a password";

  controller().lockSelection();
  pump();
  // Keeps the first model reachable after the controller has moved on, so its cleared text and
  // closed scope can still be read.
  auto first = controller().sheet();
  ASSERT_NE(first, nullptr);
  type(sheetView()->fields()[0], "typed");
  EXPECT_EQ(first->password(), "typed");

  // The password is made directly in the vault while the create sheet is still up. That makes
  // Change Password possible and lets its sheet push out the one already shown.
  setPassword();
  vault().relock();
  pump();
  controller().changePassword();
  pump();
  EXPECT_EQ(first->password(), "") << "the replaced sheet kept its password";
  EXPECT_FALSE(first->scopeIsOpen());
  ASSERT_NE(sheetView(), nullptr);
  EXPECT_EQ(sheetView()->windowTitle(), "Change Note Password");
  EXPECT_EQ(sheetView()->fields().size(), 3u);
  controller().dismissSheet();
  pump();
}

// The menu is built for an id the test never selects; triggering its item must still leave exactly
// that note selected.
TEST_F(PrivacyAppTest, TheNoteListsLockItemsActThroughTheWindowsController) {
  const std::string plain = newNote("# Plain");
  openWindow();
  auto* list = window_->findChild<NoteListView*>();
  ASSERT_NE(list, nullptr);
  library().refresh();
  // The caller owns the returned menu, so it is held here until the test ends.
  std::unique_ptr<QMenu> menu(list->contextMenu({plain}));
  ASSERT_NE(menu, nullptr);
  QAction* lock = itemTitled(*menu, "Lock Note");
  ASSERT_NE(lock, nullptr);
  EXPECT_TRUE(lock->isEnabled());
  EXPECT_FALSE(itemTitled(*menu, "Remove Lock from Note")->isEnabled());
  EXPECT_FALSE(itemTitled(*menu, "Change Password…")->isEnabled()) << "no password yet";
  lock->trigger();
  pump();
  ASSERT_NE(sheetView(), nullptr);
  EXPECT_EQ(sheetView()->windowTitle(), "Create a Note Password");
  EXPECT_EQ(library().selectedNoteIDs(), std::set<std::string>{plain});
  controller().dismissSheet();
  pump();
}

// The vault is relocked before the window opens, so the pane has to find the title "Journal"
// without access to the locked text.
TEST_F(PrivacyAppTest, TheEditorAreaOfTheApplicationShowsTheLockedNotePane) {
  setPassword();
  const std::string locked = newNote("# Journal\nprivate words");
  vault().access()->lockNote(locked);
  vault().relock();
  openWindow();
  // The factory is a static hook on EditorPane. It must already be filled once the application
  // runs, and it is called directly here, without opening the note in the editor.
  ASSERT_TRUE(EditorPane::lockedPaneFactory());
  std::unique_ptr<QWidget> made(EditorPane::lockedPaneFactory()(app().environment(), locked));
  auto* pane = qobject_cast<LockedNotePane*>(made.get());
  ASSERT_NE(pane, nullptr) << "the application still shows the stand-in";
  EXPECT_EQ(pane->view()->titleLabel()->text(), "Journal");
  EXPECT_EQ(pane->model()->noteId(), locked);
}

}  // namespace
}  // namespace kivo::test
