/*
 * Runs the reminder sheet inside a launched application: opening it at a caret, from the Note menu
 * or from the editor, saving, cancelling, and its life without a window. Results are read from the
 * sheet's model, its widgets and the note_ping table. Windows come and go through the event loop,
 * so the tests pump events until a condition holds before they go on. One fixture uses the usual
 * launch, while the other builds the application around a clock that can be destroyed while a
 * sheet still exists.
 */
#include "reminderui/reminder_sheet.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QDateTimeEdit>
#include <QKeyEvent>
#include <QLabel>
#include <QMenuBar>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <filesystem>

#include "commands/reminder_commands.h"
#include "editorhost/editor_context_menu.h"
#include "foundation/clock.h"
#include "mainwindow/main_window_test_support.h"
#include "menus/menu_mnemonics.h"

namespace kivo {
namespace {

// create_directories accepts a directory that is already there, so repeated calls are fine.
void saveScreenshot(QWidget& widget, const std::string& name) {
  std::filesystem::create_directories(KIVO_SCREENSHOTS);
  widget.grab().save(QString::fromStdString(std::string(KIVO_SCREENSHOTS) + "/" + name));
}

// The visibility check matters because a closed sheet stays among the top-level widgets until its
// deferred deletion has run. Null means none is shown, which makes this usable as a pumpUntil
// condition.
ReminderSheet* shownSheet() {
  for (QWidget* widget : QApplication::topLevelWidgets()) {
    auto* sheet = qobject_cast<ReminderSheet*>(widget);
    if (sheet && sheet->isVisible()) return sheet;
  }
  return nullptr;
}

QAction* noteMenuItem(QWidget& window, const QString& title) {
  QMenuBar* bar = window.findChild<QMenuBar*>();
  if (!bar) return nullptr;
  for (QAction* top : bar->actions()) {
    if (MenuMnemonics::plain(top->text()) != "Note" || !top->menu()) continue;
    // Emitted by hand because the menu is not opened here. Items built or updated on this signal
    // would otherwise be missing or out of date.
    emit top->menu()->aboutToShow();
    for (QAction* item : top->menu()->actions())
      if (MenuMnemonics::plain(item->text()) == title) return item;
  }
  return nullptr;
}

// Finds alerts that the application opened itself, to which a test holds no pointer.
QMessageBox* shownAlert() {
  for (QWidget* widget : QApplication::topLevelWidgets()) {
    auto* box = qobject_cast<QMessageBox*>(widget);
    if (box && box->isVisible()) return box;
  }
  return nullptr;
}

class ReminderSheetAppTest : public test::MainWindowAppTest {
 protected:
  void SetUp() override { launch(); }
  // Closes dialogs that a test left open, for example after a failed assertion, before the
  // application goes away.
  void TearDown() override {
    for (QWidget* widget : QApplication::topLevelWidgets()) {
      if (qobject_cast<QDialog*>(widget)) widget->close();
    }
    quit();
  }
  ReminderSheet* open(const std::string& id, std::int64_t caret, bool whole = false) {
    return showReminderSheet(app(), &window(), id, caret, whole);
  }
  // Offsets used below: 8 is the empty second line, 12 lies in the to-do line, and 28 starts the
  // line with a marker and no words.
  static constexpr const char* kText = "# Plans\n\n- [ ] book flights\n- \n";
};

TEST_F(ReminderSheetAppTest, ALineReminderIsSavedAndTheAlertSaysNotificationsAreOff) {
  const std::string id = create(kText);
  ReminderSheet* sheet = open(id, 12);
  ASSERT_NE(sheet, nullptr);
  ASSERT_TRUE(test::pumpUntil([&] { return sheet->isVisible(); }));
  EXPECT_EQ(sheet->windowTitle(), "Remind Me");
  EXPECT_EQ(sheet->windowModality(), Qt::WindowModal);
  EXPECT_FALSE(sheet->windowFlags() & Qt::WindowCloseButtonHint);
  EXPECT_FALSE(sheet->windowFlags() & Qt::WindowMaximizeButtonHint);
  ASSERT_TRUE(sheet->model().lineAnchor());
  EXPECT_EQ(sheet->model().lineAnchor()->line, 3);
  ASSERT_NE(sheet->preview(), nullptr);
  EXPECT_EQ(sheet->preview()->text(), "book flights");
  // This fixture does not set a clock, so the test accepts either day in the title.
  EXPECT_TRUE(sheet->nineButton()->text().startsWith("Today ") ||
              sheet->nineButton()->text().startsWith("Tomorrow "));

  // A time in the past cannot be chosen.
  sheet->picker()->setDateTime(QDateTime::currentDateTime().addDays(-1));
  EXPECT_FALSE(sheet->remindButton()->isEnabled());
  saveScreenshot(*sheet, "reminder-sheet-past.png");
  sheet->model().inOneHour();
  // The time was changed in the model and not through a widget, so this also shows that the button
  // follows the model.
  EXPECT_TRUE(sheet->remindButton()->isEnabled());
  saveScreenshot(*sheet, "reminder-sheet.png");

  // Return chooses "Remind Me".
  QKeyEvent enter(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier);
  // sendEvent delivers the key directly to the sheet, whatever has the keyboard focus. The alert
  // may need further turns of the event loop, hence the wait after it.
  QApplication::sendEvent(sheet, &enter);
  ASSERT_TRUE(test::pumpUntil([] { return shownAlert() != nullptr; }));
  QMessageBox* alert = shownAlert();
  EXPECT_EQ(alert->text(), "Notifications are off");
  // Nothing to turn on in the system settings: the desktop has no notification service.
  EXPECT_EQ(alert->informativeText(),
            "The reminder is saved. No desktop notification service is running, so nothing can "
            "tell you when it is due; reminders show again once one runs.");
  saveScreenshot(*alert, "notifications-off.png");
  // The row exists although notifications are off, and its anchorLine shows that the line was
  // saved along with the note.
  EXPECT_EQ(count("SELECT COUNT(*) FROM note_ping WHERE anchorLine = 3"), 1);
  alert->button(QMessageBox::Ok)->click();
}

TEST_F(ReminderSheetAppTest, TheCaretPicksTheLineOrTheWholeNote) {
  const std::string id = create(kText);
  struct Case {
    const char* name;
    std::int64_t caret;
    std::optional<std::int64_t> line;
  };
  for (const Case c : {Case{"a caret before the text", -5, 1}, Case{"an empty line", 8, {}},
                       Case{"a line of markers", 28, {}}}) {
    SCOPED_TRACE(c.name);
    ReminderSheet* sheet = open(id, c.caret);
    ASSERT_NE(sheet, nullptr);
    const auto& anchor = sheet->model().lineAnchor();
    EXPECT_EQ(anchor ? std::optional<std::int64_t>(anchor->line) : std::nullopt, c.line);
    // preview() is null when the sheet was opened for the whole note, since there is no line to
    // show.
    EXPECT_EQ(sheet->preview() != nullptr, c.line.has_value()) << "the About picker";
    QKeyEvent escape(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
    QApplication::sendEvent(sheet, &escape);
    // The pointer can still be used here: closing hides the sheet at once, while its deletion
    // waits for the event loop. settle then lets pending work finish before the next sheet opens.
    EXPECT_FALSE(sheet->isVisible()) << "Escape cancels";
    test::settle();
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM note_ping"), 0) << "cancelled sheets save nothing";
  EXPECT_EQ(open("no-such-note", 0), nullptr);
}

TEST_F(ReminderSheetAppTest, TheNoteMenuAndTheEditorOpenTheSheetForTheNoteShown) {
  const std::string id = create(kText);
  OpenNoteRequest request;
  request.noteId = id;
  ASSERT_TRUE(app().openNote(request));
  // The menu item works on the note in front, so the editor's session must have reached this note
  // before the menu is looked up.
  ASSERT_TRUE(test::pumpUntil([&] {
    const auto front = app().frontEditor();
    return front && front->session && front->session->noteId() == id;
  }));

  QAction* item = noteMenuItem(host(), "Remind Me\u2026");
  ASSERT_NE(item, nullptr);
  ASSERT_TRUE(item->isEnabled());
  item->trigger();
  ASSERT_TRUE(test::pumpUntil([] { return shownSheet() != nullptr; }));
  EXPECT_EQ(shownSheet()->model().noteId(), id);
  EXPECT_FALSE(shownSheet()->model().lineAnchor()) << "the menu item reminds of the whole note";
  shownSheet()->close();
  test::settle();

  // The editor's "Remind Me About This Line…" goes through the handler installed at launch.
  ASSERT_TRUE(editorReminderHandler().has_value());
  const auto editor = app().frontEditorController();
  ASSERT_NE(editor, nullptr);
  (*editorReminderHandler())(*editor, ReminderKind::line);
  // The first sheet is closed and hidden by now, so a sheet found here was opened by the handler.
  ASSERT_TRUE(test::pumpUntil([] { return shownSheet() != nullptr; }));
  EXPECT_EQ(shownSheet()->model().noteId(), id);
  shownSheet()->close();
}

// The application on a clock of the test's own, which can go before a sheet opened without a
// window does.
class ReminderSheetClockTest : public test::MainWindowAppTest {
 protected:
  // Builds the application itself instead of calling launch(), so that clock_ can be passed in.
  // The main window may appear later than these calls return, which is why it is waited for.
  void SetUp() override {
    delegate_ = std::make_unique<AppDelegate>(
        std::vector<std::string>{"kivonotes-app", "--data-dir", library_.string()}, nullptr,
        clock_.get());
    delegate_->openScenes();
    delegate_->applicationDidFinishLaunching();
    ASSERT_NE(delegate_->mainWindow(), nullptr);
    ASSERT_TRUE(
        test::pumpUntil([this] { return delegate_->mainWindow()->mainWindow() != nullptr; }));
    test::settle();
  }
  // The application holds a plain pointer to clock_ and has to be gone before it. This body runs
  // before the members of this class are destroyed; a base class destructor would run after them,
  // when the clock no longer exists.
  ~ReminderSheetClockTest() override { quit(); }
  // Held by pointer so that a test can destroy it ahead of the fixture.
  std::unique_ptr<SystemClock> clock_ = std::make_unique<SystemClock>();
};

TEST_F(ReminderSheetClockTest, ASheetWithoutAWindowOutlivesTheApplicationAndItsClock) {
  const std::string id = create("# Plans\n\n- [ ] book flights\n");
  // QPointer turns null when the sheet is deleted, so the checks after quit() can tell a hidden
  // sheet from a destroyed one.
  QPointer<ReminderSheet> sheet = showReminderSheet(app(), nullptr, id, 12, false);
  ASSERT_NE(sheet, nullptr);
  ASSERT_TRUE(test::pumpUntil([&] { return sheet->isVisible(); }));
  // Kept past its closing, so that it is there to be asked after everything else is gone.
  sheet->setAttribute(Qt::WA_DeleteOnClose, false);
  const Timestamp opened = sheet->model().now();

  // The order matters: the application uses the clock and must end first. From here on the sheet's
  // model has to answer without either of them.
  quit();
  clock_.reset();
  ASSERT_NE(sheet, nullptr);
  EXPECT_FALSE(sheet->isVisible()) << "the sheet goes with the application";
  // A time no earlier than the first reading shows that the model still has a working source of
  // time after clock_ is gone.
  EXPECT_GE(sheet->model().now(), opened);
  sheet->model().inOneHour();
  EXPECT_TRUE(sheet->model().canRemind());
  EXPECT_FALSE(sheet->model().nineButtonTitle().empty());
  // A tick of the sheet's own timer, if it still ran.
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(1200);
  while (std::chrono::steady_clock::now() < until) QCoreApplication::processEvents();
  // Deletion on close was turned off above, so the test has to delete the sheet itself.
  delete sheet.data();
}

TEST_F(ReminderSheetClockTest, ASheetWithoutAWindowBlocksTheAppWhileOneOnAWindowBlocksThatWindow) {
  const std::string id = create("# Plans\n\n- [ ] book flights\n");
  QWidget* window = delegate_->mainWindow()->mainWindow();
  struct Case {
    QWidget* parent;
    Qt::WindowModality modality;
  };
  // Without a parent there is no particular window to block, so the sheet blocks the whole
  // application. With one, other windows stay usable.
  for (const Case& c : {Case{nullptr, Qt::ApplicationModal}, Case{window, Qt::WindowModal}}) {
    QPointer<ReminderSheet> sheet = showReminderSheet(app(), c.parent, id, 12, false);
    ASSERT_NE(sheet, nullptr);
    ASSERT_TRUE(test::pumpUntil([&] { return sheet->isVisible(); }));
    EXPECT_EQ(sheet->windowModality(), c.modality) << (c.parent ? "on a window" : "alone");
    EXPECT_EQ(QApplication::activeModalWidget(), sheet.data());
    sheet->close();
    // Waits for the deferred deletion, so that the next round does not find this sheet still
    // around.
    ASSERT_TRUE(test::pumpUntil([&] { return sheet.isNull(); }));
  }
}

}  // namespace
}  // namespace kivo
