/*
 * Runs the application model, its lock and the scenes that make the windows together, and checks
 * what opens, waits or is dropped as requests, locks and closes follow one another. A request goes
 * to AppModel, which passes it to the installed opener or queues it until there is one; a shown
 * window hands over an opener of its own. Host windows exist apart from their state, which they
 * get only once the app is unlocked. Results often need a push before they can be read: settle()
 * runs queued Qt work, and main_.runUntilIdle() runs what was posted to the main queue.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QDialog>
#include <QListView>
#include <QSignalSpy>
#include <QPointer>
#include <QScrollBar>
#include <QScreen>
#include <QTest>
#include <QTimer>
#include <QWindow>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/app_test_support.h"
#include "app/notes_password.h"
#include "app/qt_test_application.h"
#include "appmodel/app_model.h"
#include "applock/app_lock_gate.h"
#include "appmodel/main_window_host.h"
#include "common/window_placement.h"
#include "mainwindow/main_window_state.h"
#include "foundation/log.h"
#include "scenes/kivo_notes_app.h"
#include "shell/app_delegate.h"
#include "common/app_display_name.h"

namespace kivo::test {
namespace {

namespace fs = std::filesystem;

// Lets queued Qt work run: deferred closes, deletions, activation.
void settle() {
  // processEvents() leaves deleteLater() deletions to a running event loop, so they are sent by
  // hand. One round can post work for the next, such as a close that leads to a deletion, hence
  // several rounds.
  for (int i = 0; i < 5; ++i) {
    QCoreApplication::processEvents();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  }
}

// Makes the window the focus window, as a click on it would.
void activate(QWidget* window) {
  window->activateWindow();
  window->windowHandle()->requestActivate();
  for (int i = 0; i < 50 && QGuiApplication::focusWindow() != window->windowHandle(); ++i) {
    QCoreApplication::processEvents();
  }
  ASSERT_EQ(QGuiApplication::focusWindow(), window->windowHandle());
}

// The application model over a library of its own, with a lock that opens when asked, and the
// scenes that make its windows.
class WindowsTest : public EnvironmentTest {
 protected:
  // temp_ belongs to the base class and so exists before defaults_ is made under it. The model and
  // the capture settings share these defaults, so a value a test writes there is seen by windows
  // made later.
  WindowsTest() : defaults_(temp_.path() / "defaults", "test") {
    AppEnvironment::Inputs in = inputs();
    in.authenticator = std::make_shared<YesAuthenticator>();
    app_ = std::make_unique<AppModel>(std::make_unique<AppEnvironment>(std::move(in)), defaults_,
                                      true);
    captureSettings_ = std::make_unique<CaptureSettings>(defaults_, false);
  }
  ~WindowsTest() override {
    // The scenes hold a pointer to the model and go first. Both go while the fixture is still
    // whole, because the opener installed by recordRequests() writes to requests_, which is
    // declared after the model and would otherwise be destroyed before it.
    scenes_.reset();
    app_.reset();
  }

 public:
  // Public because the lambdas in the test cases take a WindowsTest&, and a derived test class may
  // not reach protected members through a reference to its base.
  AppModel& app() { return *app_; }
  AppLock& lock() { return app_->environment().appLock(); }
  KivoNotesApp& scenes() {
    // Made on the first call, so a test can queue requests, lock the app or write defaults before
    // there are any scenes.
    if (!scenes_) {
      scenes_ = std::make_unique<KivoNotesApp>(app_.get(), std::nullopt, *captureSettings_,
                                               [this] { ++captures_; });
    }
    return *scenes_;
  }
  // An opener that only records what it was asked for.
  void recordRequests() {
    // Installing an opener also passes it the queued requests, oldest first, and replaces the
    // opener a window has handed over. Tests therefore call this again after they have opened a
    // window.
    app().installWindowOpener([this](const WindowRequest& r) { requests_.push_back(r); });
  }

  void lockApp() {
    // Enabling completes through the main queue, so the queue has to run before isEnabled() is
    // true. Locking itself has taken effect when lockNow() returns, and a later call finds the
    // lock enabled and goes straight to it.
    if (!lock().isEnabled()) {
      lock().setEnabled(true, [](AppLock::EnableResult) {});
      main_.runUntilIdle();
      ASSERT_TRUE(lock().isEnabled());
    }
    lock().lockNow();
    ASSERT_TRUE(lock().isLocked());
  }
  void unlockApp() {
    lock().unlock();
    main_.runUntilIdle();
    ASSERT_FALSE(lock().isLocked());
  }

 protected:
  std::string newNoteId() { return app_->environment().store().createNote("# A", clock_.now()).id; }
  std::int64_t noteCount() {
    return *scalar<std::int64_t>(app_->environment().database(), "SELECT count(*) FROM note");
  }

  UserDefaults defaults_;
  // Declared before the model and the scenes so that the QApplication outlives them: Qt allows no
  // widget without one.
  QtApplication qt_;
  std::unique_ptr<AppModel> app_;
  std::unique_ptr<CaptureSettings> captureSettings_;
  std::unique_ptr<KivoNotesApp> scenes_;
  std::vector<WindowRequest> requests_;
  int captures_ = 0;
};

TEST(AppWindowsLaunchTest, TheRealApplicationOpensItsMainWindowAndNoteWindowsOnRequest) {
  TempDir temp;
  confineToFolder(temp.path());
  QtApplication qt;
  const fs::path library = temp.path() / "library";
  fs::create_directory(library);
  AppDelegate delegate({"kivonotes-app", "--data-dir", library.string()});
  ASSERT_NE(delegate.app(), nullptr);
  delegate.openScenes();
  delegate.applicationDidFinishLaunching();
  AppModel& app = *delegate.app();

  ASSERT_EQ(delegate.scenes()->mainWindows().size(), 1u);
  MainWindowHost* main = delegate.mainWindow();
  // 1100 by 700, or less on a smaller screen, where its frame fits the screen's room.
  const QMargins frame = main->windowHandle()->frameMargins();
  // boundedTo() takes the smaller value for each side separately: with room for 1024 by 768 the
  // window would be 1024 by 700.
  EXPECT_EQ(main->size(),
            QSize(1100, 700).boundedTo(main->screen()->availableGeometry().size().shrunkBy(frame)));
  // The content's minimum, with the menu bar above it in the window.
  EXPECT_EQ(main->gate()->minimumSize(), QSize(760, 420));
  EXPECT_EQ(main->minimumSize(), main->layout()->totalMinimumSize());
  ASSERT_NE(main->state(), nullptr);
  EXPECT_EQ(app.liveMainWindows(), std::vector<MainWindowState*>{main->state()});
  EXPECT_EQ(main->state()->hostWindow(), main);
  EXPECT_TRUE(app.hasWindowOpener());
  EXPECT_TRUE(delegate.scenes()->noteWindows().empty()) << "note windows open only on request";
  EXPECT_EQ(QGuiApplication::applicationDisplayName().toStdString(), appDisplayName());

  const std::string id = app.environment().store().createNote("# Hello", {}).id;
  ASSERT_TRUE(app.openNoteWindow(id));
  ASSERT_EQ(delegate.scenes()->noteWindows().size(), 1u);
  NoteWindowHost* note = delegate.scenes()->noteWindows().front();
  EXPECT_EQ(note->noteId(), id);
  EXPECT_EQ(note->size(), QSize(640, 720));
  EXPECT_EQ(note->gate()->minimumSize(), QSize(360, 240));
  EXPECT_EQ(note->minimumSize(), note->layout()->totalMinimumSize());
  ASSERT_NE(note->state(), nullptr);
  EXPECT_EQ(note->state()->noteId(), id);
  EXPECT_FALSE(app.noteRequestGenerations().contains(id)) << "the window used its request";

  // A test host is given no window at all.
  KivoNotesApp testHost(&app, std::nullopt, delegate.captureSettings(), {});
  testHost.launch(/*testHost=*/true);
  EXPECT_TRUE(testHost.mainWindows().empty());
  // Both sets of scenes share one model, so an unchanged count here shows that the test host did
  // not open a window through the model either.
  EXPECT_EQ(delegate.scenes()->mainWindows().size(), 1u);
}

TEST_F(WindowsTest, ANoteWindowIsGivenItsStateOnlyForARequestOfTheCurrentLock) {
  // ready has its state after the first settle(). The two waiting outcomes stay covered and
  // without state until the unlock, which either gives them the state or closes them. dismissed is
  // already gone after the first settle().
  enum class Outcome { ready, waitsThenReady, waitsThenDismissed, dismissed };
  struct Case {
    const char* name;
    std::function<void(WindowsTest&, const std::string&)> before;  // before the window shows
    std::function<void(WindowsTest&)> whileShown;                  // after it was shown
    Outcome outcome;
  };
  const auto request = [](WindowsTest& t, const std::string& id) {
    ASSERT_TRUE(t.app().openNoteWindow(id));
  };
  // What decides is whether the app was locked after the request was made. In the second and
  // fourth cases it was, so the request is out of date and the window goes. In the third the
  // request came after the lock, so it still holds at the unlock.
  const Case cases[] = {
      {"requested and shown", request, {}, Outcome::ready},
      {"locked and unlocked before it appeared",
       [request](WindowsTest& t, const std::string& id) {
         request(t, id);
         t.lockApp();
         t.unlockApp();
       },
       {},
       Outcome::dismissed},
      {"shown while locked, asked for after the lock",
       [](WindowsTest& t, const std::string& id) {
         t.lockApp();
         // openNoteWindow() refuses while the app is locked, so this case asks through
         // requestWindow(), which still records the request.
         t.app().requestWindow(WindowRequest::note(id));
       },
       [](WindowsTest& t) { t.unlockApp(); }, Outcome::waitsThenReady},
      {"shown while locked, asked for before the lock",
       [request](WindowsTest& t, const std::string& id) {
         request(t, id);
         t.lockApp();
       },
       [](WindowsTest& t) { t.unlockApp(); }, Outcome::waitsThenDismissed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The window of the previous round left its own opener with the model. Without the recorder
    // back in place, the request below would open a window by itself.
    recordRequests();
    const std::string id = newNoteId();
    c.before(*this, id);
    // A dismissed window is deleted in settle(); the QPointer turns null then, where a plain
    // pointer would dangle.
    QPointer<NoteWindowHost> window = scenes().openNoteWindow(id);
    settle();
    if (c.whileShown) {
      ASSERT_FALSE(window.isNull());
      EXPECT_EQ(window->state(), nullptr) << "nothing of the note shows under the lock";
      EXPECT_TRUE(window->gate()->isCovered());
      c.whileShown(*this);
      settle();
    }
    if (c.outcome == Outcome::ready || c.outcome == Outcome::waitsThenReady) {
      ASSERT_FALSE(window.isNull());
      ASSERT_NE(window->state(), nullptr);
      EXPECT_EQ(window->state()->noteId(), id);
      EXPECT_FALSE(window->gate()->isCovered());
      window->close();
    } else {
      EXPECT_TRUE(window.isNull()) << "the window was dismissed";
    }
    // A request is used up either way, whether the window got its state or was dismissed.
    EXPECT_FALSE(app().noteRequestGenerations().contains(id));
    settle();
  }
}

TEST_F(WindowsTest, AMainWindowShownWhileLockedOpensWaitingRequestsAndMakesItsStateAtUnlock) {
  // Asked for before any window could open, then the lock engages.
  EXPECT_TRUE(app().requestWindow(WindowRequest::main()));
  lockApp();
  ASSERT_EQ(app().queuedWindowRequests().size(), 1u) << "main window requests survive a lock";

  // Showing this window gives the model its first opener, and the queued request goes to it at
  // once, lock or no lock. That makes two windows, both covered and without state.
  MainWindowHost* first = scenes().openMainWindow();
  settle();
  EXPECT_TRUE(app().hasWindowOpener());
  EXPECT_TRUE(app().queuedWindowRequests().empty());
  const auto windows = scenes().mainWindows();
  ASSERT_EQ(windows.size(), 2u) << "the waiting request opened at once";
  for (MainWindowHost* window : windows) {
    EXPECT_EQ(window->state(), nullptr);
    EXPECT_TRUE(window->gate()->isCovered());
  }
  // The model counts states, not host windows, so two visible but covered windows still make none.
  EXPECT_TRUE(app().liveMainWindows().empty());

  unlockApp();
  for (MainWindowHost* window : windows) {
    ASSERT_NE(window->state(), nullptr);
    EXPECT_FALSE(window->gate()->isCovered());
  }
  EXPECT_EQ(app().liveMainWindows().size(), 2u);
  EXPECT_TRUE(app().madeMainWindow());

  // Shown again, the same window keeps its one state.
  MainWindowState* state = first->state();
  first->hide();
  first->show();
  EXPECT_EQ(first->state(), state);
  EXPECT_EQ(app().liveMainWindows().size(), 2u);

  // Closing forgets the window at once.
  first->close();
  settle();
  EXPECT_EQ(app().liveMainWindows().size(), 1u);
}

// The list's dates are relative to now: as the clock moves, each row's date and spoken label
// are read anew, without any change to the notes.
TEST_F(WindowsTest, TheNoteListsRelativeDatesMoveWithTheClock) {
  newNoteId();
  MainWindowHost* main = scenes().openMainWindow();
  ASSERT_NE(main, nullptr);
  auto* list = main->findChild<QListView*>();
  ASSERT_NE(list, nullptr);
  QAbstractItemModel* rows = list->model();
  const auto label = [&] { return rows->index(0, 0).data(Qt::AccessibleTextRole).toString(); };
  // The rows arrive through both the main queue and Qt's events, so each round runs both, up to 50
  // times, until the one row has a label.
  for (int i = 0; i < 50 && (rows->rowCount() != 1 || label().isEmpty()); ++i) {
    main_.runUntilIdle();
    settle();
  }
  ASSERT_EQ(rows->rowCount(), 1);
  const QString before = label();
  ASSERT_FALSE(before.isEmpty());
  // Set up only after the rows have loaded, so the changes it counts come after the loading.
  QSignalSpy changed(rows, &QAbstractItemModel::dataChanged);
  clock_.advance(std::chrono::hours(2));
  main_.runUntilIdle();
  settle();
  EXPECT_GE(changed.count(), 1) << "nothing drew the rows anew";
  EXPECT_NE(label(), before);
  // The note was created at clock_.now() and the clock has moved by two hours since, which fixes
  // the wording.
  EXPECT_TRUE(label().contains(QStringLiteral("2 hours ago"))) << label().toStdString();
}

// A relaunched window restores the note it showed and scrolls it into view only once the list
// has its height: a note near the top leaves the list at its top, with the newest note shown.
TEST_F(WindowsTest, ARelaunchedWindowShowsItsRestoredNoteAndTheNotesAboveIt) {
  std::vector<std::string> newestFirst;
  for (int i = 0; i < 40; ++i) {
    // A minute between notes gives each its own date, so the order is definite. Inserting at the
    // front makes an index in newestFirst equal to the row in the list.
    clock_.advance(std::chrono::minutes(1));
    newestFirst.insert(newestFirst.begin(), newNoteId());
  }
  struct Case {
    int row;
    bool atTop;
  };
  // Rows 1 and 0 are in view with the list at its top, so it must not scroll at all. Row 30 has to
  // be scrolled to, so only its visibility is checked.
  for (const Case c : {Case{1, true}, Case{0, true}, Case{30, false}}) {
    SCOPED_TRACE(c.row);
    // What the last run of the window left for the next launch.
    defaults_.set(MainWindowState::noteKey, newestFirst[c.row]);
    MainWindowHost* main = scenes().openMainWindow();
    ASSERT_NE(main, nullptr);
    auto* list = main->findChild<QListView*>();
    ASSERT_NE(list, nullptr);
    for (int i = 0; i < 50 && list->model()->rowCount() != 40; ++i) {
      main_.runUntilIdle();
      settle();
    }
    ASSERT_EQ(list->model()->rowCount(), 40);
    ASSERT_EQ(list->currentIndex().row(), c.row) << "the restored note, newest first";
    const QRect viewport = list->viewport()->rect();
    EXPECT_TRUE(viewport.contains(list->visualRect(list->currentIndex())))
        << "the restored note is out of view";
    // With nothing to scroll, the checks on the position would pass whatever the window did.
    ASSERT_GT(list->verticalScrollBar()->maximum(), 0) << "the rows fit without scrolling";
    if (c.atTop) {
      EXPECT_EQ(list->verticalScrollBar()->value(), 0);
      EXPECT_TRUE(viewport.contains(list->visualRect(list->model()->index(0, 0))))
          << "the newest note is hidden above the restored one";
    }
    // Saves a picture of each window only when the variable names a folder; the checks do not
    // depend on it.
    if (const char* dir = std::getenv("KIVO_SCREENSHOT_DIR")) {
      main->grab().save(QString::fromUtf8(dir) +
                        QStringLiteral("/relaunched-main-window-row-%1.png").arg(c.row));
    }
    main->close();
    settle();
  }
}

// Main and note windows read what they show, then the application's name; under the
// application lock the name alone; and the same again after the unlock.
TEST_F(WindowsTest, EveryWindowTitleHasOneFormAcrossScopesLockedNotesAndTheAppLock) {
  const QString name = QString::fromStdString(appDisplayName());
  const auto shows = [&](const char* shown) { return QString::fromUtf8(shown) + " \u2014 " + name; };
  AppEnvironment& env = app().environment();
  test::storeNotesPassword(env.database());
  // The optional tells "not called yet" from "called": an empty optional means the unlock has not
  // finished, a null exception pointer inside it means it succeeded.
  std::optional<std::exception_ptr> unlocked;
  env.vault().unlock("pw", [&](std::exception_ptr error) { unlocked = error; });
  runUntilIdle();
  ASSERT_TRUE(unlocked.has_value());
  ASSERT_EQ(*unlocked, nullptr);
  const std::string secret = env.store().createNote("# Secret plans", clock_.now()).id;
  // Locking a note needs the access that the unlocked vault gives. This is a different lock from
  // the app's: with the vault open a locked note's window may show its title, under the app lock
  // it may not.
  env.vault().access()->lockNote(secret);

  MainWindowHost* main = scenes().openMainWindow();
  settle();
  EXPECT_EQ(main->windowTitle(), shows("Notes"));
  LibraryModel& model = main->state()->model();
  // Notes comes last on purpose, because the title after the unlock is expected to be that of the
  // scope left open here.
  for (const auto& [scope, title] :
       {std::pair{SidebarScope::inbox(), "Inbox"}, std::pair{SidebarScope::locked(), "Locked"},
        std::pair{SidebarScope::notes(), "Notes"}}) {
    model.openScope(scope);
    main_.runUntilIdle();
    settle();
    EXPECT_EQ(main->windowTitle(), shows(title));
  }
  ASSERT_TRUE(app().openNoteWindow(secret));
  settle();
  ASSERT_EQ(scenes().noteWindows().size(), 1u);
  NoteWindowHost* note = scenes().noteWindows().front();
  EXPECT_EQ(note->windowTitle(), shows("Secret plans")) << "a locked note's window";

  lockApp();
  settle();
  EXPECT_EQ(main->windowTitle(), name);
  EXPECT_EQ(note->windowTitle(), name);
  unlockApp();
  settle();
  EXPECT_EQ(main->windowTitle(), shows("Notes"));
  EXPECT_EQ(note->windowTitle(), shows("Secret plans"));
}

TEST_F(WindowsTest, LockingPutsAwayDialogsAndToolWindowsAndHidesEveryTitleUntilUnlock) {
  MainWindowHost* main = scenes().openMainWindow();
  auto* sheet = new QDialog(main);
  sheet->setWindowTitle("Rename Tag");
  sheet->open();
  // A sheet opened by a view inside the window rather than by the window itself.
  auto* viewSheet = new QDialog(main->gate()->content());
  viewSheet->open();
  // Has no parent, so the lock cannot find it by way of the main window; it is a top-level window
  // of its own.
  auto tool = std::make_unique<QWidget>(nullptr, Qt::Tool);
  tool->setWindowTitle("Inspector");
  tool->setWindowIconText("Inspector");
  tool->show();
  auto* gone = new QWidget;
  gone->setWindowTitle("Closed While Locked");
  gone->show();
  settle();
  ASSERT_TRUE(sheet->isVisible());

  // An application-modal dialog is running when the lock engages.
  QDialog modal;
  modal.setWindowTitle("Delete Permanently?");
  modal.setWindowModality(Qt::ApplicationModal);
  // It has a window's sheet over it, so it is not the topmost modal widget.
  QPointer<QDialog> over;
  // exec() blocks in an event loop of its own, so the lock has to engage from inside it. A timer
  // of zero fires as soon as that loop runs.
  QTimer::singleShot(0, &modal, [this, main, &over, &modal] {
    over = new QDialog(main);
    over->open();
    EXPECT_EQ(QApplication::activeModalWidget(), over.data());
    lockApp();
    EXPECT_FALSE(modal.isVisible()) << "the lock ends the application-modal dialog";
    modal.reject();  // so a failure above cannot leave the test waiting
  });
  EXPECT_EQ(modal.exec(), QDialog::Rejected);

  // The lock rejects and hides the dialogs but does not delete them. over belongs to the main
  // window and is still there to be asked for its result.
  ASSERT_FALSE(over.isNull());
  EXPECT_EQ(over->result(), QDialog::Rejected);
  EXPECT_FALSE(over->isVisible());
  EXPECT_EQ(viewSheet->result(), QDialog::Rejected);
  EXPECT_FALSE(viewSheet->isVisible());
  EXPECT_EQ(sheet->result(), QDialog::Rejected);
  EXPECT_FALSE(sheet->isVisible());
  EXPECT_FALSE(tool->isVisible());
  EXPECT_TRUE(main->gate()->isCovered());
  EXPECT_FALSE(main->gate()->content()->isVisible()) << "the cover hides the content entirely";
  const QString name = QString::fromStdString(appDisplayName());
  // The tool window and the sheet are hidden by now, and their titles are replaced all the same.
  for (QWidget* window : {static_cast<QWidget*>(main), tool.get(), static_cast<QWidget*>(sheet)}) {
    EXPECT_EQ(window->windowTitle(), name);
    EXPECT_EQ(window->windowIconText(), name);
  }

  // Nothing opens while locked, and nothing waits for later.
  const std::string id = newNoteId();
  const std::size_t windowsBefore = scenes().noteWindows().size();
  // The refusal has to leave no trace: neither the request, the heading 2 nor the caret 5 may turn
  // up after the unlock.
  EXPECT_FALSE(app().openNoteWindow(id, 2, 5));
  EXPECT_EQ(scenes().noteWindows().size(), windowsBefore);
  EXPECT_FALSE(app().noteRequestGenerations().contains(id));
  EXPECT_TRUE(app().pendingCarets().empty());
  EXPECT_TRUE(app().pendingHeadings().empty());
  const std::int64_t notes = noteCount();
  app().newNote();
  // The window was made before the lock and keeps its state under the cover, so there is a state
  // here that could wrongly be asked to create a note.
  app().newNoteInNewWindow(main->state());
  EXPECT_EQ(noteCount(), notes);
  EXPECT_EQ(main->state()->createNoteRequests(), 0);

  delete gone;  // nothing is put back into a window that is gone
  unlockApp();
  EXPECT_EQ(main->windowTitle(), "Notes \u2014 " + name) << "the title of the scope it shows";
  // These two have no scope to make a title from, so the texts they had before the lock are put
  // back.
  EXPECT_EQ(tool->windowTitle(), "Inspector");
  EXPECT_EQ(tool->windowIconText(), "Inspector");
  EXPECT_EQ(sheet->windowTitle(), "Rename Tag");
  EXPECT_FALSE(main->gate()->isCovered());
}

TEST_F(WindowsTest, ALockDropsTheWorkWaitingForWindowsButKeepsMainWindowRequests) {
  const std::string a = newNoteId();
  app().requestWindow(WindowRequest::main());
  // The second argument is the heading and the third the caret, so this request leaves one entry
  // in each pending map besides the queued window.
  ASSERT_TRUE(app().openNoteWindow(a, 2, 5));
  OpenNoteRequest open;
  open.noteId = a;
  app().pendingNoteOpens()[a] = open;
  ASSERT_TRUE(app().showTagInMainWindow("work/today"));
  int ran = 0;
  ASSERT_TRUE(app().withMainWindow([&](MainWindowState&) { ++ran; }));
  // The tag link and the waiting work add one main window request between them, the last in the
  // queue.
  ASSERT_EQ(app().queuedWindowRequests(),
            (std::vector<WindowRequest>{WindowRequest::main(), WindowRequest::note(a),
                                        WindowRequest::main()}));

  lockApp();
  // The note request goes, and with it the caret, the heading and the open request kept for the
  // note. Both main window requests stay, but the tag and the work that were waiting for such a
  // window do not.
  EXPECT_EQ(app().queuedWindowRequests(),
            (std::vector<WindowRequest>{WindowRequest::main(), WindowRequest::main()}));
  EXPECT_TRUE(app().pendingCarets().empty());
  EXPECT_TRUE(app().pendingHeadings().empty());
  EXPECT_TRUE(app().pendingNoteOpens().empty());
  EXPECT_FALSE(app().pendingTagSelection());
  EXPECT_EQ(app().pendingMainActionCount(), 0u);

  unlockApp();
  // Waiting work runs when a main window gets its state, so only opening one can show that the
  // dropped work does not come back.
  MainWindowHost* main = scenes().openMainWindow();
  ASSERT_NE(main->state(), nullptr);
  EXPECT_EQ(ran, 0);
  EXPECT_FALSE(main->state()->selectedTag());
}

TEST_F(WindowsTest, SixteenRequestsWaitForTheFirstOpenerAndTheSeventeenthIsRefused) {
  const std::string a = newNoteId();
  std::vector<WindowRequest> asked;
  for (int i = 0; i < 16; ++i) {
    // Picks the note for i = 1, 4, 7, 10 and 13, five of the sixteen. The refused note request
    // below is recorded too, which makes the six generations expected there.
    asked.push_back(i % 3 == 1 ? WindowRequest::note(a) : WindowRequest::main());
    ASSERT_TRUE(app().requestWindow(asked.back()));
  }
  EXPECT_FALSE(app().requestWindow(WindowRequest::main()));
  EXPECT_FALSE(app().requestWindow(WindowRequest::note(a)));
  EXPECT_EQ(app().noteRequestGenerations().at(a).size(), 6u)
      << "a refused note request stays recorded";

  // A refused window forgets the heading it carried and the caret it brought, not an older one.
  EXPECT_FALSE(app().openNoteWindow(a, 1, std::nullopt));
  EXPECT_FALSE(app().pendingHeadings().contains(a));
  EXPECT_FALSE(app().openNoteWindow(a, std::nullopt, 7));
  EXPECT_FALSE(app().pendingCarets().contains(a));

  recordRequests();
  // The new opener receives the sixteen accepted requests in the order they were made and none of
  // the refused ones. The request after that goes straight to it as the seventeenth.
  EXPECT_EQ(requests_, asked);
  EXPECT_TRUE(app().queuedWindowRequests().empty());
  EXPECT_TRUE(app().requestWindow(WindowRequest::main())) << "with an opener nothing waits";
  EXPECT_EQ(requests_.size(), 17u);
}

TEST_F(WindowsTest, ANoteWindowStartsWhereItsLastRequestsLeftIt) {
  recordRequests();
  const std::string id = newNoteId();
  ASSERT_TRUE(app().openNoteWindow(id, std::nullopt, 10));
  ASSERT_TRUE(app().openNoteWindow(id, 3, std::nullopt));
  // The second request brought no caret, and the 10 from the first stays. A heading behaves
  // differently: a request without one clears it, as is checked further down.
  EXPECT_EQ(app().pendingCarets().at(id), 10);
  EXPECT_EQ(app().pendingHeadings().at(id), 3);
  OpenNoteRequest open;
  open.noteId = id;
  open.floating = true;
  open.find = "needle";
  open.edit = true;
  app().pendingNoteOpens()[id] = open;

  NoteWindowHost* window = scenes().openNoteWindow(id);
  ASSERT_NE(window->state(), nullptr);
  NoteWindowState& state = *window->state();
  recordRequests();  // the window handed over its own opener
  EXPECT_EQ(state.caret(), 10);
  EXPECT_EQ(state.headingIndex(), 3);
  EXPECT_TRUE(state.isFloating());
  // The edit flag and the search text of the open request reach the editor together as one
  // request.
  EXPECT_EQ(state.editorRequest(), (NoteEditorRequest{true, std::nullopt, "needle"}));
  EXPECT_TRUE(app().pendingCarets().empty());
  EXPECT_TRUE(app().pendingHeadings().empty());
  EXPECT_TRUE(app().pendingNoteOpens().empty());

  // Asked again, the heading goes when none is given.
  ASSERT_TRUE(app().openNoteWindow(id, 4, std::nullopt));
  ASSERT_TRUE(app().openNoteWindow(id));
  EXPECT_FALSE(app().pendingHeadings().contains(id));

  // The window follows the note it moves to, and its links open windows through the model.
  const std::string other = newNoteId();
  state.showNote(other);
  // The host reads its note from the state, so a move within the window changes the answer here
  // too.
  EXPECT_EQ(window->noteId(), other);
  requests_.clear();
  // Links go through the model and so to the recorder, with heading 1 kept aside for the window to
  // pick up.
  state.links.openNoteInNewWindow(id, 1);
  EXPECT_EQ(state.links.selectTag("work"), true) << "a tag link waits for a main window";
  EXPECT_EQ(app().pendingTagSelection(), "work");
  EXPECT_EQ(requests_,
            (std::vector<WindowRequest>{WindowRequest::note(id), WindowRequest::main()}));
  EXPECT_EQ(app().pendingHeadings().at(id), 1);

  // A second and a third window of the same note are accepted; a window without a note closes.
  const std::size_t before = app().liveNoteWindows().size();
  scenes().openNoteWindow(id);
  scenes().openNoteWindow(id);
  EXPECT_EQ(app().liveNoteWindows().size(), before + 2);
  QPointer<NoteWindowHost> empty = scenes().openNoteWindow(std::nullopt);
  // The close is deferred, so the window still exists when openNoteWindow() returns and is gone
  // only after this.
  settle();
  EXPECT_TRUE(empty.isNull());
}

TEST_F(WindowsTest, NewNoteNeedsAMainWindowAndNewNoteInNewWindowOpensTheNoteItMade) {
  recordRequests();
  const std::int64_t notes = noteCount();
  app().newNote();
  EXPECT_EQ(requests_, std::vector<WindowRequest>{WindowRequest::main()});
  EXPECT_EQ(noteCount(), notes) << "no note without a main window";

  requests_.clear();
  // No main window is given, and none is needed: the note is made first and its own window is then
  // requested, with the caret at 0 in the empty text.
  app().newNoteInNewWindow(nullptr);
  EXPECT_EQ(noteCount(), notes + 1);
  ASSERT_EQ(requests_.size(), 1u);
  ASSERT_EQ(requests_[0].kind, WindowRequest::Kind::note);
  EXPECT_EQ(app().pendingCarets().at(requests_[0].noteId), 0);
  EXPECT_EQ(app().environment().store().note(requests_[0].noteId)->text, "");

  // A state made directly has no host window. newNote() passes its request on to the state and
  // still asks for a window to show it in.
  auto state = app().makeMainWindowState();
  requests_.clear();
  app().newNote();
  EXPECT_EQ(state->createNoteRequests(), 1);
  EXPECT_EQ(requests_, std::vector<WindowRequest>{WindowRequest::main()})
      << "a main window without a window of its own asks for one";
}

TEST_F(WindowsTest, TheFrontMainWindowIsTheOneActivatedLastElseTheNewest) {
  {
    // Neither has a window, so neither was ever activated.
    auto older = app().makeMainWindowState();
    auto newer = app().makeMainWindowState();
    EXPECT_EQ(app().frontMainWindow(), newer.get());
    newer.reset();
    EXPECT_EQ(app().frontMainWindow(), older.get()) << "a window that is gone is skipped";
  }
  EXPECT_EQ(app().frontMainWindow(), nullptr);

  MainWindowHost* older = scenes().openMainWindow();
  MainWindowHost* newer = scenes().openMainWindow();
  activate(newer);
  // The older window is activated last, so the order of creation and the order of activation
  // disagree and the check can tell which one counts.
  activate(older);
  EXPECT_EQ(app().frontMainWindow(), older->state());
  activate(newer);
  EXPECT_EQ(app().frontMainWindow(), newer->state());

  // Work needing a main window runs at once in the front one.
  MainWindowState* got = nullptr;
  EXPECT_TRUE(app().withMainWindow([&](MainWindowState& s) { got = &s; }));
  EXPECT_EQ(got, newer->state());
}

TEST_F(WindowsTest, TagLinksSelectInTheFrontMainWindowOrWaitForTheNextOne) {
  // A tag link can only select a tag that exists in the library, so a note has to carry both tags.
  app().environment().store().createNote("# Tags\n#work #home/garden", clock_.now());
  recordRequests();
  EXPECT_TRUE(app().showTagInMainWindow("work"));
  EXPECT_TRUE(app().showTagInMainWindow("home/garden"));
  // Each link asks for a window, although only the last tag is kept.
  EXPECT_EQ(requests_, (std::vector<WindowRequest>{WindowRequest::main(), WindowRequest::main()}));
  EXPECT_EQ(app().pendingTagSelection(), "home/garden") << "the later link replaces the earlier";

  // Work that needs a main window waits for it too, at most sixteen, asking for one window.
  requests_.clear();
  std::vector<int> order;
  for (int i = 0; i < 16; ++i) {
    // All sixteen pieces of work share the single window request made for them. The seventeenth is
    // refused, as with queued window requests.
    ASSERT_TRUE(app().withMainWindow([&order, i](MainWindowState&) { order.push_back(i); }));
  }
  EXPECT_FALSE(app().withMainWindow([](MainWindowState&) {}));
  EXPECT_EQ(requests_, std::vector<WindowRequest>{WindowRequest::main()});

  MainWindowHost* main = scenes().openMainWindow();
  ASSERT_NE(main->state(), nullptr);
  EXPECT_EQ(main->state()->selectedTag(), "home/garden");
  EXPECT_FALSE(app().pendingTagSelection());
  EXPECT_EQ(order.size(), 16u);
  // Each action adds its own number, so sixteen sorted entries mean that all of them ran in the
  // order they were asked for.
  EXPECT_TRUE(std::is_sorted(order.begin(), order.end()));

  EXPECT_TRUE(app().showTagInMainWindow("work"));
  EXPECT_EQ(main->state()->selectedTag(), "work");
  // With a main window open, the tag is looked up at once and the caller hears that it is missing.
  // Without one, the link is accepted and the lookup waits for the window, as the last part of
  // this test shows.
  EXPECT_FALSE(app().showTagInMainWindow("nowhere")) << "a tag the library lacks";
  EXPECT_EQ(main->state()->selectedTag(), "work");

  // A missing tag that waited for a new main window is only logged.
  main->close();
  settle();
  ASSERT_TRUE(app().liveMainWindows().empty());
  ScopedLogCapture log;
  // The main window opened above replaced the recorder with its own opener, and that opener
  // outlives the window. The request therefore opens a real window here.
  EXPECT_TRUE(app().showTagInMainWindow("nowhere"));  // the window opens at once
  ASSERT_EQ(app().liveMainWindows().size(), 1u);
  EXPECT_FALSE(app().liveMainWindows().front()->selectedTag());
  const auto entries = log.entries();
  EXPECT_TRUE(std::any_of(entries.begin(), entries.end(), [](const auto& entry) {
    return entry.message == "tag link: no such tag in the sidebar";
  }));
}

TEST_F(WindowsTest, TheTrayItemFollowsTheSettingAndItsActionsFollowTheLock) {
  captureSettings_->setShowInMenuBar(false);
  EXPECT_EQ(scenes().trayItem(), nullptr);
  captureSettings_->setShowInMenuBar(true);
  // The item is made and removed as the setting changes, with the same scenes throughout.
  ASSERT_NE(scenes().trayItem(), nullptr);
  auto* menu = qobject_cast<CaptureMenuBarMenu*>(scenes().trayItem()->contextMenu());
  ASSERT_NE(menu, nullptr);

  const CaptureMenuBarActions& actions = menu->actions();
  actions.capture();
  EXPECT_EQ(captures_, 1);
  EXPECT_FALSE(actions.voiceNoteDisabled());
  EXPECT_FALSE(actions.nextUpDisabled());
  lockApp();
  // The actions ask the lock each time they are called, so the same object answers differently
  // before and after it engages.
  EXPECT_TRUE(actions.voiceNoteDisabled());
  EXPECT_TRUE(actions.nextUpDisabled());
  unlockApp();

  // Without a main window, opening the app asks for one.
  recordRequests();
  actions.openApp();
  EXPECT_EQ(requests_, std::vector<WindowRequest>{WindowRequest::main()});

  captureSettings_->setShowInMenuBar(false);
  EXPECT_EQ(scenes().trayItem(), nullptr);
}

TEST_F(WindowsTest, AboutAcknowledgementsAndSettingsAreSingleWindowsOpenedOnRequest) {
  struct Case {
    const char* title;
    QWidget* (KivoNotesApp::*open)();
    // Without a value the case leaves the size unchecked.
    std::optional<QSize> size;
  };
  const Case cases[] = {{"About Kivo Notes", &KivoNotesApp::openAbout, std::nullopt},
                        {"Acknowledgements", &KivoNotesApp::openAcknowledgements, QSize(820, 560)},
                        {"Settings", &KivoNotesApp::openSettings, std::nullopt}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.title);
    QWidget* window = (scenes().*c.open)();
    EXPECT_EQ(window->windowTitle(), c.title);
    EXPECT_TRUE(window->isVisible());
    if (c.size) {
      // No larger than the screen it opens on, with its frame.
      const QMargins frame = window->windowHandle()->frameMargins();
      EXPECT_EQ(window->size(),
                c.size->boundedTo(
                    QGuiApplication::primaryScreen()->availableGeometry().size().shrunkBy(frame)));
    }
    EXPECT_EQ((scenes().*c.open)(), window) << "asked again, the same window comes forward";
  }
}

// The single windows close with Escape as with Ctrl+W, and every window opens within the
// available area of its screen, however large its content would make it.
TEST_F(WindowsTest, SingleWindowsCloseWithEscapeAndEveryWindowOpensOnItsScreen) {
  const QRect available = QGuiApplication::primaryScreen()->availableGeometry();
  struct Frame {
    QRect frame;
    QRect area;
    bool centre;
    QRect placed;
  };
  // Centred, the first frame starts at (1600 - 400) / 2 = 600 and (1000 - 300) / 2 = 350. The
  // second is larger than the area and is cut to it. The third is pushed back to 1600 - 400 = 1200
  // and 1000 - 300 = 700, and the fourth moves to the area's own corner.
  const Frame frames[] = {
      {{0, 0, 400, 300}, {0, 0, 1600, 1000}, true, {600, 350, 400, 300}},
      {{0, 0, 2200, 1400}, {0, 0, 1600, 1000}, true, {0, 0, 1600, 1000}},
      {{1500, 900, 400, 300}, {0, 0, 1600, 1000}, false, {1200, 700, 400, 300}},
      {{-50, -20, 400, 300}, {100, 30, 1600, 1000}, false, {100, 30, 400, 300}},
  };
  for (const Frame& f : frames) EXPECT_EQ(placedFrame(f.frame, f.area, f.centre), f.placed);

  MainWindowHost* main = scenes().openMainWindow();
  settle();
  EXPECT_TRUE(available.contains(main->frameGeometry().topLeft()));
  EXPECT_LE(main->width(), available.width());
  EXPECT_LE(main->height(), available.height());
  for (QWidget* (KivoNotesApp::*open)() :
       {&KivoNotesApp::openAbout, &KivoNotesApp::openAcknowledgements,
        &KivoNotesApp::openSettings}) {
    // Closing may delete the window or only hide it; the QPointer lets the last check accept both.
    QPointer<QWidget> window = (scenes().*open)();
    settle();
    SCOPED_TRACE(window->windowTitle().toStdString());
    EXPECT_TRUE(available.contains(window->geometry().topLeft()))
        << "within the screen: " << window->geometry().x() << "," << window->geometry().y() << " "
        << window->width() << "x" << window->height();
    EXPECT_LE(window->width(), available.width());
    // The centres are whole pixels and geometry() leaves out the window frame, so a difference of
    // up to two pixels passes.
    EXPECT_LE(std::abs(window->geometry().center().x() - available.center().x()), 2)
        << "and centred on it";
    activate(window);
    QTest::keyClick(window, Qt::Key_Escape);
    settle();
    EXPECT_TRUE(window.isNull() || !window->isVisible()) << "Escape closes it";
  }
}

TEST(AppDisplayNameTest, TheInformationKeyNamesTheAppUnlessItIsBlank) {
  struct Case {
    std::optional<nlohmann::json> information;
    std::string production;
    std::string dev;
  };
  // Blanks count only when deciding whether there is a name: " \t " falls back to the default,
  // while "Notes " is kept with its trailing space. A value that is not a string, such as 7, falls
  // back as well. A name that is given applies to both identities, without the "Dev" suffix.
  const Case cases[] = {
      {std::nullopt, "Kivo Notes", "Kivo Notes Dev"},
      {nlohmann::json::object(), "Kivo Notes", "Kivo Notes Dev"},
      {nlohmann::json{{"KIVONOTES_DisplayName", ""}}, "Kivo Notes", "Kivo Notes Dev"},
      {nlohmann::json{{"KIVONOTES_DisplayName", " \t "}}, "Kivo Notes", "Kivo Notes Dev"},
      {nlohmann::json{{"KIVONOTES_DisplayName", 7}}, "Kivo Notes", "Kivo Notes Dev"},
      {nlohmann::json{{"KIVONOTES_DisplayName", "Notes "}}, "Notes ", "Notes "},
      {nlohmann::json{{"KIVONOTES_DisplayName", "\nNotes"}}, "\nNotes", "\nNotes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.information ? c.information->dump() : "no information file");
    EXPECT_EQ(appDisplayName(c.information, AppIdentity::production), c.production);
    EXPECT_EQ(appDisplayName(c.information, AppIdentity::dev), c.dev);
  }
}

}  // namespace
}  // namespace kivo::test
