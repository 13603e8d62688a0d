// Note windows with the real editor page, offscreen: opening notes on request, following the
// library, the history and capture windows.
#include <gtest/gtest.h>

#include <QApplication>
#include <QEventLoop>
#include <QMenuBar>
#include <QPointer>
#include <QProcess>
#include <QTest>
#include <QWindow>
#include <chrono>
#include <functional>

#include "app/window_titles.h"
#include "app/notewindows/fixture.h"
#include "app/page_app_model.h"
#include "app/page_test_support.h"
#include "appmodel/app_model.h"
#include "appmodel/main_window_host.h"
#include "common/qt_main_executor.h"
#include "editorhost/qt_editor_bridge_controller.h"
#include "environment/capture_settings.h"
#include "mainwindow/main_window.h"
#include "menus/menu_mnemonics.h"
#include "notelist/note_list_view.h"
#include "notewindow/note_window.h"
#include "scenes/kivo_notes_app.h"
#include "shell/app_delegate.h"

namespace kivo {
namespace {

namespace fs = std::filesystem;

using test::itemTitled;
using test::shownTitle;
using test::spinFor;
using test::spinUntil;

// Looks only through the top-level menus and compares their text after taking out the mnemonic
// marks, so "File" matches whichever letter is marked. The first menu of that name decides the
// answer. The result is null when the window has no menu bar or no such menu, so callers that
// expect the item to exist assert on it first.
QAction* menuItem(QWidget& window, const QString& menu, const QString& title) {
  QMenuBar* bar = window.findChild<QMenuBar*>();
  if (bar == nullptr) return nullptr;
  for (QAction* action : bar->actions())
    if (MenuMnemonics::plain(action->text()) == menu && action->menu() != nullptr)
      return itemTitled(*action->menu(), title);
  return nullptr;
}

// The application model with the real editor in every window, on Qt's loop and real time, and
// the scenes that open its windows.
class NoteWindowPageTest : public test::EnvironmentTest {
 protected:
  // The executor and the defaults are members set up before the body runs, because the model built
  // there is given both. The scenes come last: they take a plain pointer to the model and a
  // reference to the capture settings, so both must exist before them and outlive them.
  NoteWindowPageTest()
      : qtMain_(QCoreApplication::instance()), defaults_(temp_.path() / "defaults", "test") {
    app_ = test::appModelWithPages(inputs(), qtMain_, threads_, defaults_);
    app_->beep = [this] { ++beeps_; };
    captureSettings_ = std::make_unique<CaptureSettings>(defaults_, false);
    scenes_ = std::make_unique<KivoNotesApp>(app_.get(), std::nullopt, *captureSettings_,
                                             std::function<void()>());
    // The windows the model asks for open through the scenes, as in the application.
    app_->installWindowOpener([this](const WindowRequest& request) { scenes_->open(request); });
  }
  // Takes things down by hand in the order of use: windows first, then the scenes that point to
  // the model, then the model. Left to the compiler, app_ would go last, being declared first,
  // after the executor, worker and defaults it was built with. The short spins let the event loop
  // handle what each step queued before the next one goes.
  ~NoteWindowPageTest() override {
    closeAll();
    scenes_.reset();
    spinFor(std::chrono::milliseconds(50));
    app_.reset();
    spinFor(std::chrono::milliseconds(50));
  }

  // Closing a window is not finished when close() returns, so this keeps the loop turning until no
  // note window is left and no capture close is still running. The wait ends after five seconds,
  // and its result is not checked: a window that stays open delays the teardown but does not fail
  // the test here.
  void closeAll() {
    if (!scenes_) return;
    for (NoteWindowHost* window : scenes_->noteWindows()) window->close();
    spinUntil([&] { return scenes_->noteWindows().empty() && app_->captureClosesRunning() == 0; },
              std::chrono::seconds(5));
  }

 public:
  // Public because the capture test's case table reaches the model through a NoteWindowPageTest
  // reference. A test class derived from the fixture may not use a protected member through a
  // reference to its base.
  std::unique_ptr<AppModel> app_;

 protected:
  // Writes straight to the store, without any window or list taking part, so a test decides itself
  // when the application is asked to show the note.
  std::string note(const std::string& text) {
    return app_->environment().store().createNote(text, app_->environment().now()).id;
  }
  std::string location(const std::string& id) {
    return test::scalar<std::string>(app_->environment().database(),
                                     "SELECT location FROM note WHERE id = ?", id)
        .value_or("<none>");
  }
  // The one note window showing the note, once its page shows it.
  NoteWindowHost* shownWindow(const std::string& id) {
    // Stays null if the wait runs out, which is why the result of spinUntil is not needed; callers
    // assert on the pointer.
    NoteWindowHost* found = nullptr;
    spinUntil([&] {
      for (NoteWindowHost* window : scenes_->noteWindows()) {
        NoteWindowState* state = window->state();
        if (state == nullptr || state->noteId() != id) continue;
        // A note that does not exist counts as shown at once, since its window puts an overlay in
        // place of the editor and there is no note for the page to report. For an existing note
        // both conditions are needed: a ready page and a status saying that it shows the note.
        if (!state->noteExists() ||
            (state->editor->isEditorReady() && state->editor->status().showsNote())) {
          found = window;
        }
      }
      return found != nullptr;
    });
    return found;
  }

  QtMainExecutor qtMain_;
  ThreadWorker threads_;
  UserDefaults defaults_;
  std::unique_ptr<CaptureSettings> captureSettings_;
  std::unique_ptr<KivoNotesApp> scenes_;
  int beeps_ = 0;
};

TEST_F(NoteWindowPageTest, ANoteOpenedInANewWindowGetsOneWindowTitledWithItsTitle) {
  const std::string id = note("# Groceries\n\n- apples\n- bread\n");
  // One request serves the whole test and is changed step by step, so a field keeps its value
  // until it is set again: newWindow stays true through the floating checks and is cleared only in
  // the locked part.
  OpenNoteRequest request;
  request.noteId = id;
  request.newWindow = true;
  request.find = "bread";
  ASSERT_TRUE(app_->openNote(request));
  NoteWindowHost* window = shownWindow(id);
  ASSERT_NE(window, nullptr);
  EXPECT_EQ(window->size(), QSize(640, 720));
  EXPECT_EQ(window->windowTitle(), shownTitle("Groceries"));
  ASSERT_NE(window->noteWindow(), nullptr);
  EXPECT_EQ(window->noteWindow()->titleView()->fullText(), "Groceries");
  EXPECT_EQ(window->noteWindow()->overlay(), nullptr);
  EXPECT_EQ(app_->environment().openNoteIds(), std::set<std::string>{id});

  // A second request for the note reuses the window and may make it float.
  request.floating = true;
  ASSERT_TRUE(app_->openNote(request));
  // Runs what the request left queued before the windows are counted, so that a second window
  // opened late would be seen.
  ASSERT_TRUE(test::runPostedTasks(qtMain_));
  EXPECT_EQ(scenes_->noteWindows().size(), 1u);
  EXPECT_TRUE(window->state()->isFloating());
  EXPECT_TRUE(window->windowFlags() & Qt::WindowStaysOnTopHint);
  request.floating = false;
  ASSERT_TRUE(app_->openNote(request));
  EXPECT_TRUE(window->state()->isFloating()) << "a request never takes floating away";

  // The menu shows and switches the window's floating.
  QAction* floatOnTop = menuItem(*window, "Window", "Float on Top");
  ASSERT_NE(floatOnTop, nullptr);
  EXPECT_TRUE(floatOnTop->isEnabled());
  EXPECT_TRUE(floatOnTop->isChecked());
  // The item was checked, so triggering it turns floating off. Both the state and the window flag
  // are checked, because the flag is what the window system goes by.
  floatOnTop->trigger();
  EXPECT_FALSE(window->state()->isFloating());
  EXPECT_FALSE(window->windowFlags() & Qt::WindowStaysOnTopHint);

  // The editor the automation reads is this window's.
  ASSERT_TRUE(app_->frontEditor().has_value());
  EXPECT_EQ(app_->frontEditor()->session->noteId(), id);

  // While locked nothing opens and nothing waits.
  AppLock& lock = app_->environment().appLock();
  // Enabling the lock takes a while, so the test waits for it before locking; the callback's
  // result is not needed, as isEnabled() is asked instead.
  lock.setEnabled(true, [](AppLock::EnableResult) {});
  ASSERT_TRUE(spinUntil([&] { return lock.isEnabled(); }));
  lock.lockNow();
  const std::string other = note("# Other");
  request.noteId = other;
  EXPECT_FALSE(app_->openNote(request));
  // The same request now aims at the main window instead of a new one. Both ways must be refused
  // outright: a request left in a queue would open the note after unlocking.
  request.newWindow = false;
  EXPECT_FALSE(app_->openNote(request));
  EXPECT_TRUE(app_->pendingNoteOpens().empty());
  EXPECT_EQ(app_->pendingMainActionCount(), 0u);
  lock.unlock();
  ASSERT_TRUE(spinUntil([&] { return !lock.isLocked(); }));

  window->show();
  spinFor(std::chrono::milliseconds(400));
  const fs::path folder = KIVO_SCREENSHOT_DIR;
  fs::create_directories(folder);
  EXPECT_TRUE(window->grab().save(QString::fromStdString((folder / "note-window.png").string())));
}

// Each window closes from its own File menu or with Ctrl+W, and only that window; the windows
// without a menu bar close with Ctrl+W too.
TEST_F(NoteWindowPageTest, CloseWindowClosesTheWindowItIsOn) {
  const std::string id = note("# Closing\n");
  OpenNoteRequest request;
  request.noteId = id;
  request.newWindow = true;
  ASSERT_TRUE(app_->openNote(request));
  // A QPointer turns null when its object is deleted, so the test can tell that the window was
  // destroyed and not just hidden, without touching a dangling pointer.
  QPointer<NoteWindowHost> window = shownWindow(id);
  ASSERT_NE(window, nullptr);
  const std::size_t mainWindows = scenes_->mainWindows().size();
  QAction* close = menuItem(*window, "File", "Close Window");
  ASSERT_NE(close, nullptr);
  EXPECT_EQ(close->shortcut(), QKeySequence("Ctrl+W"));
  close->trigger();
  EXPECT_TRUE(spinUntil([&] { return window.isNull() && scenes_->noteWindows().empty(); }));
  EXPECT_EQ(scenes_->mainWindows().size(), mainWindows) << "only the window the item is on";

  for (const char* single : {"settings", "about"}) {
    QPointer<QWidget> shown = scenes_->openWindow(single);
    ASSERT_NE(shown, nullptr) << single;
    QApplication::setActiveWindow(shown);
    QTest::keyClick(shown, Qt::Key_W, Qt::ControlModifier);
    // Passes whether the window is deleted on closing or only hidden; the null check has to come
    // first, since isVisible() may only be asked of a living window.
    EXPECT_TRUE(spinUntil([&] { return shown.isNull() || !shown->isVisible(); })) << single;
  }
}

TEST_F(NoteWindowPageTest, WithoutAMainWindowARequestWaitsForTheOneItAsksFor) {
  const std::string id = note("# Plans");
  OpenNoteRequest request;
  request.noteId = id;
  // The request is accepted although no main window exists. It waits in the model while the window
  // opener set by the fixture brings one up, and is carried out there: the note ends up focused
  // and the count of pending actions returns to zero.
  ASSERT_TRUE(app_->openNote(request));
  ASSERT_TRUE(spinUntil([&] { return !scenes_->mainWindows().empty(); }));
  MainWindowHost* main = scenes_->mainWindows().front();
  // The window can be listed before its state is there, so this is a wait of its own.
  ASSERT_TRUE(spinUntil([&] { return main->state() != nullptr; }));
  EXPECT_EQ(main->state()->model().focusedNoteID(), id);
  EXPECT_EQ(app_->pendingMainActionCount(), 0u);
  EXPECT_TRUE(scenes_->noteWindows().empty());

  // A note made a moment ago shows at once, before the list heard of it; a listed one is found
  // in the list; an archived one takes the window to the archive.
  LibraryModel& model = main->state()->model();
  // Nothing spins the event loop between creating this note and asking for it, so the list cannot
  // yet have been told of it.
  const std::string fresh = note("# Fresh");
  const std::string archived = note("# Old");
  app_->environment().store().archive({archived}, app_->environment().now());
  struct Case {
    std::string noteId;
    SidebarScope scope;
  };
  // The order matters. The third case moves the window to the archive, and the fourth asks for a
  // note outside it, so it checks that the window also finds its way back to the notes.
  const Case cases[] = {{fresh, SidebarScope::notes()},
                        {id, SidebarScope::notes()},
                        {archived, SidebarScope::archive()},
                        {fresh, SidebarScope::notes()}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.noteId);
    request.noteId = c.noteId;
    ASSERT_TRUE(app_->openNote(request));
    // Checked right after openNote with no waiting: with a main window present, focus, selection,
    // scope and loaded note must all have changed before the call returns.
    EXPECT_EQ(model.focusedNoteID(), c.noteId);
    EXPECT_EQ(model.selectedNoteIDs(), std::set<std::string>{c.noteId});
    EXPECT_EQ(model.scope(), c.scope);
    EXPECT_EQ(main->state()->loadedNoteID(), c.noteId);
  }
}

TEST_F(NoteWindowPageTest, AWindowFollowsItsNoteThroughTrashAndDeletionAndStaysWhenItIsGone) {
  // A note that does not exist.
  ASSERT_TRUE(app_->openNoteWindow("0190f0a0-0000-7000-8000-000000000000"));
  NoteWindowHost* missing = shownWindow("0190f0a0-0000-7000-8000-000000000000");
  ASSERT_NE(missing, nullptr);
  EXPECT_EQ(missing->windowTitle(), shownTitle("Note Not Found"));
  ASSERT_NE(missing->noteWindow()->overlay(), nullptr);
  EXPECT_FALSE(missing->noteWindow()->editorShows());
  const fs::path folder = KIVO_SCREENSHOT_DIR;
  fs::create_directories(folder);
  EXPECT_TRUE(
      missing->grab().save(QString::fromStdString((folder / "note-not-found.png").string())));
  missing->close();

  const std::string untitled = note("");
  ASSERT_TRUE(app_->openNoteWindow(untitled));
  NoteWindowHost* blank = shownWindow(untitled);
  ASSERT_NE(blank, nullptr);
  EXPECT_EQ(blank->windowTitle(), shownTitle("Untitled"));
  blank->close();

  const std::string id = note("# Draft\n\ntext");
  ASSERT_TRUE(app_->openNoteWindow(id));
  NoteWindowHost* window = shownWindow(id);
  ASSERT_NE(window, nullptr);
  // The reference is used after the note is trashed and then deleted, which works because the
  // window and its editor stay open through both.
  QtEditorBridgeController& editor = *window->state()->editor;
  ASSERT_TRUE(editor.status().isEditable());
  app_->environment().store().trash({id}, app_->environment().now());
  ASSERT_TRUE(spinUntil([&] { return !editor.status().isEditable(); }))
      << "a trashed note is shown again, read-only";
  EXPECT_EQ(window->windowTitle(), shownTitle("Draft"));

  // From here the window has to turn into the same view as for a note that never existed: other
  // title, overlay in place, and the editor's session let go.
  app_->environment().store().deletePermanently({id});
  ASSERT_TRUE(spinUntil([&] { return window->windowTitle() == shownTitle("Note Not Found"); }));
  EXPECT_FALSE(window->state()->noteExists());
  EXPECT_NE(window->noteWindow()->overlay(), nullptr);
  EXPECT_FALSE(editor.session());
  // The window is still open at this point, but it no longer counts as having a note open.
  EXPECT_TRUE(app_->environment().openNoteIds().empty());
}

TEST_F(NoteWindowPageTest, GoBackAndForwardSkipDeletedNotesInTheWindowsOwnHistory) {
  const std::string a = note("# A");
  const std::string b = note("# B");
  const std::string c = note("# C");
  ASSERT_TRUE(app_->openNoteWindow(a));
  NoteWindowHost* window = shownWindow(a);
  ASSERT_NE(window, nullptr);
  NoteWindowState& state = *window->state();
  EXPECT_FALSE(menuItem(*window, "View", "Go Back")->isEnabled());
  state.navigate(b);
  state.navigate(c);
  state.navigate(c, 1);  // the shown note again: nothing
  EXPECT_EQ(state.history().entries, (std::vector<std::string>{a, b, c}));
  // Deletes the middle entry while the last one is shown. Going back from C must pass over B and
  // land on A, the first entry, where Go Back has nothing left; going forward from A passes over B
  // again and lands on C.
  app_->environment().store().deletePermanently({b});

  QAction* back = menuItem(*window, "View", "Go Back");
  ASSERT_TRUE(back->isEnabled());
  back->trigger();
  EXPECT_EQ(state.noteId(), a) << "the deleted note is skipped";
  // The window's own id is checked besides the state's, since both have to follow the navigation.
  EXPECT_EQ(window->noteId(), a);
  EXPECT_EQ(window->windowTitle(), shownTitle("A"));
  EXPECT_FALSE(menuItem(*window, "View", "Go Back")->isEnabled());
  menuItem(*window, "View", "Go Forward")->trigger();
  EXPECT_EQ(state.noteId(), c);
}

TEST_F(NoteWindowPageTest, ACaptureClosedUntouchedGoesToTheTrashAndAnyOtherStays) {
  // The function runs after the new window is shown and before it is closed; location is what the
  // note's row must hold once the close has been dealt with.
  struct Case {
    const char* what;
    std::function<void(NoteWindowPageTest&, NoteWindowState&)> before;
    const char* location;
  };
  const Case cases[] = {
      {"untouched", [](NoteWindowPageTest&, NoteWindowState&) {}, "trash"},
      {"one character typed",
       [](NoteWindowPageTest&, NoteWindowState& state) {
         state.editor->webView()->setFocus();
         state.editor->focusEditor();
         spinFor(std::chrono::milliseconds(200));
         QKeyEvent press(QEvent::KeyPress, Qt::Key_X, Qt::NoModifier, "x");
         QKeyEvent release(QEvent::KeyRelease, Qt::Key_X, Qt::NoModifier, "x");
         // A web view hands keyboard focus to an inner widget, its focus proxy, and key events
         // have to be sent there to reach the page. Without a proxy the view itself gets them.
         QWidget* target = state.editor->webView()->focusProxy();
         if (target == nullptr) target = state.editor->webView();
         QApplication::sendEvent(target, &press);
         QApplication::sendEvent(target, &release);
         // The character travels through the page before it reaches the session. Closing earlier
         // could find the text still empty and treat the note as untouched.
         spinUntil([&] { return state.editor->session()->text() == "x"; });
       },
       "notes"},
      {"while quitting",
       [](NoteWindowPageTest& test, NoteWindowState&) { test.app_->isQuitting = true; }, "notes"},
  };
  for (const Case& c : cases) {
    // Set back before each case so that the quitting case cannot leak into another, whatever the
    // order of the table.
    app_->isQuitting = false;
    const std::optional<std::string> id = app_->captureThought();
    ASSERT_TRUE(id.has_value()) << c.what;
    NoteWindowHost* window = shownWindow(*id);
    ASSERT_NE(window, nullptr) << c.what;
    EXPECT_EQ(window->windowTitle(), shownTitle("Untitled"));
    std::vector<std::string> closed;
    // A new list and handler for each case, so the check below proves exactly one report, carrying
    // this case's id.
    app_->onCaptureWindowClosed = [&](const std::string& noteId) { closed.push_back(noteId); };
    c.before(*this, *window->state());
    QPointer<NoteWindowHost> guard(window);
    window->close();
    // Two separate things are waited for: the window being deleted, and the work on the captured
    // note, which may outlast the window. Reading the location before both are done could see the
    // old value.
    ASSERT_TRUE(spinUntil([&] { return guard.isNull() && app_->captureClosesRunning() == 0; }))
        << c.what;
    ASSERT_TRUE(test::runPostedTasks(qtMain_)) << c.what;
    EXPECT_EQ(closed, std::vector<std::string>{*id}) << c.what;
    EXPECT_EQ(location(*id), c.location) << c.what;
  }
  app_->isQuitting = false;
  EXPECT_EQ(beeps_, 0);
}

TEST_F(NoteWindowPageTest, FormatShortcutsTypedIntoTheEditorAreSwallowedAndOthersPassThrough) {
  const std::string id = note("# Keys\n\ntext");
  ASSERT_TRUE(app_->openNoteWindow(id));
  NoteWindowHost* window = shownWindow(id);
  ASSERT_NE(window, nullptr);
  NoteWindowState& state = *window->state();
  int matched = 0;
  // The hook is one static function shared by the note windows, and this one refers to locals of
  // the test, so it is cleared at the end before they go out of scope. Returning true marks the
  // key as handled.
  NoteWindowState::formatShortcuts() = [&](NoteWindowState& target, const QKeyEvent& event) {
    EXPECT_EQ(&target, &state);
    const bool bold = event.key() == Qt::Key_B && event.modifiers() == Qt::ControlModifier;
    matched += bold ? 1 : 0;
    return bold;
  };
  window->activateWindow();
  window->windowHandle()->requestActivate();
  spinUntil([&] { return QGuiApplication::focusWindow() == window->windowHandle(); });
  QWidget* page = state.editor->webView()->focusProxy();
  if (page == nullptr) page = state.editor->webView();
  page->setFocus();
  ASSERT_TRUE(spinUntil([&] { return state.isEditorFocused(); }));
  // sendEvent delivers the event before it returns, so the counter can be checked straight after
  // each press.
  const auto press = [](QWidget* target, Qt::Key key, Qt::KeyboardModifiers modifiers) {
    QKeyEvent event(QEvent::KeyPress, key, modifiers);
    return QApplication::sendEvent(target, &event) && event.isAccepted();
  };
  press(page, Qt::Key_B, Qt::ControlModifier);
  EXPECT_EQ(matched, 1);
  // A plain X may reach the hook, but it is turned down there, so the count stays at one.
  press(page, Qt::Key_X, Qt::NoModifier);
  EXPECT_EQ(matched, 1);

  // Outside the editor the same keys reach the window as they are.
  window->noteWindow()->titleView()->setFocusPolicy(Qt::StrongFocus);
  window->noteWindow()->titleView()->setFocus();
  ASSERT_TRUE(spinUntil([&] { return !state.isEditorFocused(); }));
  // The same Ctrl+B that matched above is now sent to the title. The count staying at one shows
  // that the hook is asked only while the editor has the focus.
  press(window->noteWindow()->titleView(), Qt::Key_B, Qt::ControlModifier);
  EXPECT_EQ(matched, 1);
  NoteWindowState::formatShortcuts() = nullptr;
}

// Undo in the editor belongs to the note it was done in. A wiki link completed in one note and
// Ctrl+Z in the next once made that next note "first noteAlp": the web engine's own undo spans
// every note its page showed. The shown note's own edits still undo, from the keys and from
// Edit ▸ Undo, and with the list focused Undo takes back what was done to the notes.
TEST_F(NoteWindowPageTest, UndoInTheEditorOnlyEverChangesTheNoteItWasDoneIn) {
  // Never opened; it exists so that typing "[[Alp" has a title to complete to.
  note("Alpha");
  const std::string first = note("first note");
  const std::string second = note("second note");
  MainWindowHost* window = scenes_->openMainWindow();
  ASSERT_NE(window, nullptr);
  ASSERT_NE(window->state(), nullptr);
  MainWindowState& state = *window->state();
  ASSERT_NE(state.editor, nullptr);
  QtEditorBridgeController& editor = *state.editor;
  window->activateWindow();
  window->windowHandle()->requestActivate();
  ASSERT_TRUE(spinUntil([&] { return QGuiApplication::focusWindow() == window->windowHandle(); }));
  // Prefers the live session, where typed text arrives, and falls back to the stored text when the
  // note has no session.
  const auto text = [&](const std::string& id) {
    const auto session = app_->environment().existingSession(id);
    return session ? session->text() : app_->environment().store().note(id)->text;
  };
  // Shows the note from the list and puts the caret at its end, the editor focused.
  const auto showAtEnd = [&](const std::string& id) {
    state.model().selectNotes({id});
    // The editor's side and the page's side are both asked. The session may already be the new
    // note's while the page still shows the previous one, and keys typed then would land in the
    // wrong note.
    const bool shown = spinUntil([&] {
      return editor.isEditorReady() && editor.session() && editor.session()->noteId() == id &&
             !editor.hasPendingDeliveries(id) &&
             test::inspectPage(editor).value("noteId", "") == id;
    });
    // The caret goes behind the last character, so "first note" gives 10. The texts here are plain
    // ASCII, so the length is the same however characters are counted.
    const auto end = static_cast<std::int64_t>(editor.session()->text().size());
    editor.focusEditor();
    test::pageSurface(editor)->setFocus();
    editor.selectRange(end, end);
    return shown && spinUntil([&] {
             const auto selection = test::inspectPage(editor).value("selection", nlohmann::json());
             return state.bridge().isEditorFocused() && selection.value("head", -1) == end;
           });
  };
  // Sends the key to whatever has the focus at that moment, so the same helper serves the editor
  // and, later, the note list.
  const auto press = [&](Qt::Key key, Qt::KeyboardModifiers modifiers = Qt::NoModifier) {
    QTest::keyClick(QApplication::focusWidget(), key, modifiers);
  };

  ASSERT_TRUE(showAtEnd(second));
  QTest::keyClicks(test::pageSurface(editor), "[[Alp");
  // Return accepts a completion only when one is offered; before the list appears it would just
  // break the line.
  ASSERT_TRUE(spinUntil([&] {
    return test::evaluateIn(editor,
                            "document.querySelector('.cm-tooltip-autocomplete li') !== null")
        .toBool();
  }));
  // The list takes keys only a moment after it opened.
  test::spinFor(std::chrono::milliseconds(300));
  press(Qt::Key_Return);
  ASSERT_TRUE(spinUntil([&] { return text(second) == "second note[[Alpha]]"; })) << text(second);

  ASSERT_TRUE(showAtEnd(first));
  // This note has no edits of its own yet, so the undo must do nothing at all, although the page's
  // latest change was the link in the other note.
  press(Qt::Key_Z, Qt::ControlModifier);
  // The key typed after it shows that the undo has been done.
  QTest::keyClicks(QApplication::focusWidget(), "!");
  ASSERT_TRUE(spinUntil([&] { return text(first).ends_with("!"); })) << text(first);
  EXPECT_EQ(text(first), "first note!");
  QAction* undo = menuItem(*window, "Edit", "Undo");
  ASSERT_NE(undo, nullptr);
  // Now there is an edit of this note, the "!", and the menu item takes back just that one.
  undo->trigger();
  EXPECT_TRUE(spinUntil([&] { return text(first) == "first note"; })) << text(first);
  EXPECT_EQ(text(second), "second note[[Alpha]]");

  ASSERT_TRUE(showAtEnd(second));
  QTest::keyClicks(QApplication::focusWidget(), "xyz");
  ASSERT_TRUE(spinUntil([&] { return text(second) == "second note[[Alpha]]xyz"; }));
  // The three letters go as one step, and the undo stops at them: the link completed on the
  // earlier visit stays.
  press(Qt::Key_Z, Qt::ControlModifier);
  EXPECT_TRUE(spinUntil([&] { return text(second) == "second note[[Alpha]]"; })) << text(second);
  press(Qt::Key_Z, Qt::ControlModifier | Qt::ShiftModifier);
  EXPECT_TRUE(spinUntil([&] { return text(second) == "second note[[Alpha]]xyz"; })) << text(second);
  EXPECT_EQ(text(first), "first note");

  // The list focused: Note ▸ Pin, then Undo.
  const auto pinned = [&] { return app_->environment().store().note(second)->isPinnedGlobal; };
  // Moving the focus changes what Ctrl+Z means: it now takes back the pin, while the "xyz" that
  // was just redone stays in the text.
  window->mainWindow()->noteList()->setFocus();
  ASSERT_TRUE(spinUntil([&] { return !state.bridge().isEditorFocused(); }));
  press(Qt::Key_P, Qt::ControlModifier | Qt::ShiftModifier);
  ASSERT_TRUE(spinUntil(pinned));
  press(Qt::Key_Z, Qt::ControlModifier);
  EXPECT_TRUE(spinUntil([&] { return !pinned(); }));
  EXPECT_EQ(text(second), "second note[[Alpha]]xyz");
  EXPECT_EQ(text(first), "first note");
}

// The built tool against the socket of the application running in this process.
TEST(NoteWindowToolTest, TheToolOpensANoteWindowOnceAndReadsTheFrontEditorsSelection) {
  test::TempDir temp;
  test::confineToFolder(temp.path());
  const fs::path library = temp.path() / "library";
  fs::create_directory(library);
  std::optional<std::string> id;
  {
    // Works without the fixture: the delegate builds the application as a start from the command
    // line would, on a library folder that the tool is then pointed to as well.
    AppDelegate delegate({"kivonotes-app", "--data-dir", library.string()});
    ASSERT_NE(delegate.app(), nullptr);
    delegate.openScenes();
    delegate.applicationDidFinishLaunching();
    AppModel& app = *delegate.app();
    id = app.environment().store().createNote("# Tool Note\n\nbody", app.environment().now()).id;
    // Runs the tool while the event loop keeps turning. The application that has to answer lives
    // in this process, so a blocking wait would leave the tool and the application waiting for
    // each other. Standard output and errors are joined, so a failed check prints both.
    const auto tool = [&](const QStringList& arguments) {
      QProcess process;
      process.start(
          KIVONOTES_EXECUTABLE,
          QStringList{"--data-dir", QString::fromStdString(library.string())} + arguments);
      spinUntil([&] { return process.state() == QProcess::NotRunning; }, std::chrono::seconds(60));
      return std::pair(process.exitCode(), QString::fromUtf8(process.readAllStandardOutput() +
                                                             process.readAllStandardError()));
    };
    const QString note = QString::fromStdString(*id);
    const auto [opened, openedText] = tool({"app", "open", note, "--new-window"});
    EXPECT_EQ(opened, 0) << openedText.toStdString();
    KivoNotesApp& scenes = *delegate.scenes();
    ASSERT_TRUE(spinUntil([&] { return scenes.noteWindows().size() == 1; }));
    NoteWindowHost* window = scenes.noteWindows().front();
    EXPECT_EQ(window->size(), QSize(640, 720));
    EXPECT_EQ(window->windowTitle(), shownTitle("Tool Note"));
    EXPECT_EQ(tool({"app", "open", note, "--new-window"}).first, 0);
    // The tool ends once the application answered, after it opened what it opens.
    ASSERT_TRUE(test::runPostedTasks(app.environment().main()));
    EXPECT_EQ(scenes.noteWindows().size(), 1u) << "a second request reuses the window";

    // The note window activated last has the editor in front.
    QtEditorBridgeController& editor = *window->state()->editor;
    ASSERT_TRUE(spinUntil([&] { return editor.isEditorReady() && editor.status().showsNote(); }));
    // The window is activated and the focus waited for first, because the tool names no note here:
    // the answer depends on which editor is in front.
    window->activateWindow();
    window->windowHandle()->requestActivate();
    ASSERT_TRUE(
        spinUntil([&] { return QGuiApplication::focusWindow() == window->windowHandle(); }));
    const auto [read, selection] = tool({"app", "get-selection"});
    EXPECT_EQ(read, 0) << selection.toStdString();
    // The answer names the note by its id, which proves that the selection was read from this
    // window's editor.
    EXPECT_TRUE(selection.contains(note)) << selection.toStdString();
    // File ▸ Capture Thought in the main window opens an empty note in a window of its own.
    MainWindowHost* main = delegate.mainWindow();
    ASSERT_NE(main, nullptr);
    QAction* capture = menuItem(*main, "File", "Capture Thought");
    ASSERT_NE(capture, nullptr);
    // The expected shortcut is taken from the capture settings and not written out; when they give
    // none, the item must have an empty one.
    EXPECT_EQ(
        capture->shortcut(),
        KivoNotesCommands::captureShortcut(&delegate.captureSettings()).value_or(QKeySequence()));
    capture->trigger();
    ASSERT_TRUE(spinUntil([&] { return scenes.noteWindows().size() == 2; }));
    // The window opened last is expected at the end of the list, behind the tool's note.
    NoteWindowState* captured = scenes.noteWindows().back()->state();
    ASSERT_NE(captured, nullptr);
    EXPECT_EQ(app.environment().store().note(captured->noteId())->text, "");

    // The captured note was left untouched, so closing its window starts work in the model; that
    // has to finish before the delegate is destroyed at the end of the block.
    for (NoteWindowHost* shown : scenes.noteWindows()) shown->close();
    spinUntil([&] { return scenes.noteWindows().empty() && app.captureClosesRunning() == 0; });
  }
}

}  // namespace
}  // namespace kivo
