/*
 * Drives quick open and the template picker with real key events in a running application, and
 * checks the outcome in the panel, the model and the store. A typical test opens the panel with
 * Ctrl+O, waits for its index, types a query and presses a key that opens the result or closes the
 * panel. Index loads and focus changes finish in the event loop, so their outcome is awaited with
 * pumpUntil before it is checked. The loader, the title question and the beep are replaceable
 * functions, which some tests swap. The last fixture has the application model alone, for the
 * lock.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QInputMethodEvent>
#include <QKeyEvent>
#include <QScreen>
#include <QTest>
#include <QTimer>
#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "appmodel/new_note_from_template.h"
#include "appmodel/quick_open_commands.h"
#include "foundation/log.h"
#include "mainwindow/main_window_test_support.h"
#include "notewindow/window_states.h"
#include "quickopen/template_title_prompt.h"
#include "readside/templates.h"
#include "store/setting_key.h"
#include "test_support/session_test_support.h"

namespace kivo::test {
namespace {

// The real application with one main window at x 100, y 100, 1000 × 600, its note list holding
// the keyboard, and its beeps counted.
class QuickOpenAppTest : public MainWindowAppTest {
 protected:
  void SetUp() override {
    // A fatal assertion returns only from the function it stands in. The wrapper carries the
    // failure on, here and around the helpers below, so that the caller stops as well.
    ASSERT_NO_FATAL_FAILURE(launch());
    app().beep = [this] { ++beeps_; };
    host().setGeometry(100, 100, 1000, 600);
    // The window is made active first, since a widget gets the application's focus only in the
    // active window.
    host().activateWindow();
    ASSERT_TRUE(pumpUntil([this] { return QApplication::activeWindow() == &host(); }));
    list().listView().setFocus();
    ASSERT_TRUE(pumpUntil([this] { return QApplication::focusWidget() == &list().listView(); }));
  }

  QuickOpenCommands& commands() { return app().quickOpenCommands(); }
  QuickOpenController& quickOpen() { return commands().quickOpen(); }
  // Follows the controller's pointer without a check, so the tests call it after quick open has
  // been shown.
  QuickOpenPanel& panel() { return *quickOpen().panel(); }

  // Ctrl+O as the keyboard gives it to the widget that has the focus.
  void pressCtrlO() {
    // The target is looked up at the time of the press: the note list at first, the panel's field
    // once the panel is open. The same helper thus tests the shortcut from both places.
    QWidget* target = QApplication::focusWidget();
    ASSERT_NE(target, nullptr);
    QTest::keyClick(target, Qt::Key_O, Qt::ControlModifier);
  }

  // Opens quick open with Ctrl+O and waits for its index.
  void openQuickOpen() {
    ASSERT_NO_FATAL_FAILURE(pressCtrlO());
    // Checked without waiting: the panel must be there as soon as the key is handled, while its
    // index may still be loading.
    ASSERT_TRUE(quickOpen().isShown());
    ASSERT_TRUE(pumpUntil([this] { return !quickOpen().model()->isLoading(); }));
    ASSERT_TRUE(pumpUntil([this] { return panel().field()->hasFocus(); }));
  }

  // Types into the panel's field and waits for the first result to be `title`.
  void typeQuery(const QString& text, const std::string& firstTitle) {
    // The keys arrive one by one, so the results pass through those of shorter queries. The wait
    // ends when the expected title comes first, which a shorter query may already bring about.
    QTest::keyClicks(panel().field(), text);
    ASSERT_TRUE(pumpUntil([&] {
      const auto& results = quickOpen().model()->results();
      return !results.empty() && results.front().title == firstTitle;
    })) << text.toStdString();
  }

  // The tag on the last line is what makes the note a template: "# Checklist" is stored as "#
  // Checklist", a line break and "#template".
  std::string templateNote(const std::string& text) { return create(text + "\n#template"); }

  int beeps_ = 0;
};

TEST_F(QuickOpenAppTest, CtrlOPlacesThePanelOverTheWindowAndReturnOpensTheTagInTheSidebar) {
  create("# Alpha\n#projects");
  ASSERT_EQ(QGuiApplication::primaryScreen()->availableGeometry(), QRect(0, 0, 1440, 900));
  ASSERT_NO_FATAL_FAILURE(openQuickOpen());
  // The panel is centred across the window: 100 + (1000 - 560) / 2 = 320. Its top lies 100 below
  // the window's top, at 200. The screen size is checked beforehand because the position could
  // differ on another screen.
  EXPECT_EQ(panel().geometry(), QRect(320, 200, 560, 380));
  EXPECT_TRUE(panel().windowFlags().testFlag(Qt::FramelessWindowHint));
  EXPECT_TRUE(panel().windowFlags().testFlag(Qt::WindowStaysOnTopHint));
  EXPECT_EQ(panel().field()->placeholderText(), "Open note, #tag, @section or +template");
  EXPECT_EQ(panel().field()->accessibleName(), "Quick Open");

  ASSERT_NO_FATAL_FAILURE(typeQuery("#proj", "projects"));
  EXPECT_EQ(quickOpen().model()->results().front().kind, QuickOpenResult::Kind::tag);
  // The summary is spoken once typing pauses; on a slow machine a pause between two keys may
  // speak the summary of a shorter query first, so the last one spoken is the one that counts.
  const auto spokenFinal = [this] {
    // A single hit is announced as "1 result, projects, tag" and several as, say, "2 results,
    // projects, tag". Both are accepted, since the number of further hits is not what is tested
    // here.
    return quickOpen().lastAnnouncement().startsWith("1 result, projects, tag") ||
           quickOpen().lastAnnouncement().contains(" results, projects, tag");
  };
  EXPECT_TRUE(pumpUntil(spokenFinal)) << quickOpen().lastAnnouncement().toStdString();
  EXPECT_EQ(panel().resultsView()->accessibleDescription(), quickOpen().lastAnnouncement());

  QTest::keyClick(panel().field(), Qt::Key_Return);
  EXPECT_FALSE(quickOpen().isShown());
  // The panel is gone at once, but the new scope and the return of the focus to the list may take
  // further turns of the event loop.
  EXPECT_TRUE(pumpUntil([this] { return model().scope() == SidebarScope::tag("projects"); }));
  EXPECT_TRUE(pumpUntil([this] { return QApplication::focusWidget() == &list().listView(); }));
}

TEST_F(QuickOpenAppTest, CtrlReturnOnANoteOpensANoteWindowAndLeavesTheMainWindowAlone) {
  const std::string id = create("# Quarterly review");
  const auto selectedBefore = model().selectedNoteIDs();
  ASSERT_NO_FATAL_FAILURE(openQuickOpen());
  ASSERT_NO_FATAL_FAILURE(typeQuery("quarterly", "Quarterly review"));
  // A held Return opens nothing more than one press would: its repeats reach nobody.
  QKeyEvent repeat(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier, "\r", /*autorep=*/true);
  QApplication::sendEvent(panel().field(), &repeat);
  EXPECT_TRUE(quickOpen().isShown());
  // Shift+Return is the field's.
  QTest::keyClick(panel().field(), Qt::Key_Return, Qt::ShiftModifier);
  EXPECT_TRUE(quickOpen().isShown());

  QTest::keyClick(panel().field(), Qt::Key_Return, Qt::ControlModifier);
  EXPECT_FALSE(quickOpen().isShown());
  // The note window may appear some turns after the panel has closed, so the live windows are
  // searched again until one holds the note.
  ASSERT_TRUE(pumpUntil([&] {
    for (NoteWindowState* window : app().liveNoteWindows())
      if (window->noteId() == id) return true;
    return false;
  }));
  EXPECT_EQ(model().selectedNoteIDs(), selectedBefore);
}

TEST_F(QuickOpenAppTest, EscapeGivesTheKeyboardBackExceptWhileAnInputMethodComposes) {
  ASSERT_NO_FATAL_FAILURE(openQuickOpen());
  // Text being composed without a commit string puts the field in the middle of a composition.
  // Escape then belongs to the input method, and the panel must stay open.
  QInputMethodEvent composing("ka", {});
  QApplication::sendEvent(panel().field(), &composing);
  QTest::keyClick(panel().field(), Qt::Key_Escape);
  EXPECT_TRUE(quickOpen().isShown());
  // An event without composed text ends the composition, and its commit string goes into the
  // field. The query is therefore the committed character alone, with nothing left of "ka".
  QInputMethodEvent committed;
  committed.setCommitString("か");
  QApplication::sendEvent(panel().field(), &committed);
  EXPECT_EQ(quickOpen().model()->query(), "か");

  // Escape with Ctrl held is not the closing key. The plain press after it is, now that nothing is
  // being composed.
  QTest::keyClick(panel().field(), Qt::Key_Escape, Qt::ControlModifier);
  EXPECT_TRUE(quickOpen().isShown());
  QTest::keyClick(panel().field(), Qt::Key_Escape);
  EXPECT_FALSE(quickOpen().isShown());
  EXPECT_TRUE(pumpUntil([this] {
    return QApplication::activeWindow() == &host() &&
           QApplication::focusWidget() == &list().listView();
  }));
}

TEST_F(QuickOpenAppTest, ASearchResultSearchesAllNotesAndGivesTheSearchFieldTheKeyboard) {
  create("# Tagged note\n#travel");
  // Starting from a tag makes the change to all notes visible in the checks below.
  model().setScope(SidebarScope::tag("travel"));
  const int requests = state().searchFocusRequest();
  ASSERT_NO_FATAL_FAILURE(openQuickOpen());
  ASSERT_NO_FATAL_FAILURE(typeQuery("@yesterd", "Yesterday"));
  EXPECT_EQ(quickOpen().model()->results().front().kind, QuickOpenResult::Kind::search);
  // The Enter of the number pad is a key of its own and brings the keypad modifier with it. It has
  // to open the result just as Return does.
  QTest::keyClick(panel().field(), Qt::Key_Enter, Qt::KeypadModifier);
  EXPECT_FALSE(quickOpen().isShown());
  EXPECT_EQ(model().scope(), SidebarScope::notes());
  // The search gets the full word of the result, "@yesterday", and not the "@yesterd" that was
  // typed.
  EXPECT_EQ(model().search().query(), "@yesterday");
  // The model counts requests instead of setting a flag, so the check also notices a second
  // request.
  EXPECT_EQ(state().searchFocusRequest(), requests + 1);
}

TEST_F(QuickOpenAppTest, AnotherWindowTakingTheKeyboardClosesThePanelWhereverTheFocusWent) {
  ASSERT_NO_FATAL_FAILURE(openQuickOpen());
  // With the sidebar as the window's focus widget, the keyboard does not return to the note list.
  // The panel has to close all the same.
  sidebar().setFocus();
  host().activateWindow();
  EXPECT_TRUE(pumpUntil([this] { return !quickOpen().isShown(); }));
  EXPECT_EQ(QApplication::activeWindow(), &host());
  // A later Ctrl+O starts a fresh session with a fresh index.
  ASSERT_NO_FATAL_FAILURE(openQuickOpen());
  // The count runs over the life of the commands: one load for the session that was closed and one
  // for this one.
  EXPECT_EQ(commands().indexLoadsStarted(), 2);
  EXPECT_EQ(quickOpen().model()->query(), "");
}

TEST_F(QuickOpenAppTest, CtrlOWhileThePanelIsOpenKeepsTheQueryAndLoadsNoSecondIndex) {
  create("# Groceries");
  ASSERT_NO_FATAL_FAILURE(openQuickOpen());
  ASSERT_NO_FATAL_FAILURE(typeQuery("groc", "Groceries"));
  EXPECT_EQ(commands().indexLoadsStarted(), 1);
  // The address is kept to tell whether the session survives: a session started anew would have
  // another model, even with the same query in it.
  const auto* model = quickOpen().model().get();

  ASSERT_NO_FATAL_FAILURE(pressCtrlO());  // the panel has the keyboard
  // The second way in, a direct call without the shortcut, must also leave the open session as it
  // is.
  commands().showQuickOpen(&state(), nullptr);
  EXPECT_TRUE(quickOpen().isShown());
  EXPECT_EQ(quickOpen().model().get(), model);
  EXPECT_EQ(panel().field()->text(), "groc");
  EXPECT_EQ(model->query(), "groc");
  EXPECT_EQ(commands().indexLoadsStarted(), 1);

  // Locking puts the panel away; while locked neither command opens anything.
  app().prepareForLock();
  EXPECT_FALSE(quickOpen().isShown());
}

TEST_F(QuickOpenAppTest, AnIndexThatCannotBeReadIsLoggedAndClosesThePanelWithABeep) {
  std::vector<std::string> lines;
  // The sink stands for the whole process and refers to a local list, so the previous one is put
  // back as soon as the panel has closed.
  const Log::Sink previous =
      Log::setSink([&](LogLevel, std::string_view category, std::string_view message) {
        if (category == "app") lines.emplace_back(message);
      });
  // Reports the failure from a later turn of the event loop, as no index and an exception. The
  // panel is therefore seen open first and closes only when the error arrives.
  commands().loadIndex = [](const std::optional<Workspace>&, auto, auto done) {
    QTimer::singleShot(0, [done] {
      done(std::nullopt, std::make_exception_ptr(std::runtime_error("disk I/O error")));
    });
  };
  ASSERT_NO_FATAL_FAILURE(pressCtrlO());
  EXPECT_TRUE(quickOpen().isShown());
  EXPECT_TRUE(pumpUntil([this] { return !quickOpen().isShown(); }));
  Log::setSink(previous);
  EXPECT_EQ(beeps_, 1);
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "quick open could not read the library: disk I/O error"),
            lines.end());
  EXPECT_TRUE(pumpUntil([this] { return QApplication::focusWidget() == &list().listView(); }));
}

// The window's sidebar has read the tag tree of its workspace: quick open offers those tags
// instead of reading them again, and follows the window into a workspace.
TEST_F(QuickOpenAppTest, QuickOpenOffersTheTagsOfTheWindowsSidebar) {
  create("# Plan\n#projects/2026 #home");
  create("# Errand\n#home");
  std::vector<std::pair<std::optional<Workspace>, std::optional<std::vector<TagNode>>>> loads;
  // The real loader is copied before the replacement takes its place. Calling it through the
  // commands instead would make the replacement call itself without end.
  const QuickOpenCommands::IndexLoader read = commands().loadIndex;
  commands().loadIndex = [&](const std::optional<Workspace>& workspace,
                             std::optional<std::vector<TagNode>> tagTree, auto done) {
    // Recorded before the call below, which moves the tree away.
    loads.emplace_back(workspace, tagTree);
    read(workspace, std::move(tagTree), std::move(done));
  };
  // Looks at the top level of the tree only, where "projects" stands for "projects/2026". A
  // negative count accepts any number of notes; for "home" the count must be 2, as both notes
  // carry that tag. A tree not read yet counts as not holding the tag.
  const auto sidebarHolds = [this](const std::string& path, std::int64_t notes) {
    const std::vector<TagNode>* tree = model().tagTreeOf(model().workspace());
    return tree != nullptr && std::any_of(tree->begin(), tree->end(), [&](const TagNode& node) {
             return node.path == path && (notes < 0 || node.noteCount == notes);
           });
  };
  // Both notes counted, so that the tree quick open is given is the one compared below.
  ASSERT_TRUE(pumpUntil([&] { return sidebarHolds("projects", -1) && sidebarHolds("home", 2); }));
  ASSERT_NO_FATAL_FAILURE(openQuickOpen());
  ASSERT_NO_FATAL_FAILURE(typeQuery("#proj", "projects"));
  ASSERT_EQ(loads.size(), 1u);
  EXPECT_EQ(loads[0].first, std::nullopt);
  EXPECT_EQ(loads[0].second, model().tagTree());
  QTest::keyClick(panel().field(), Qt::Key_Escape);
  ASSERT_TRUE(pumpUntil([this] { return !quickOpen().isShown(); }));

  model().setWorkspace(Workspace("home"));
  // Waits for the tree of the new workspace, so that quick open has one to take over when it
  // opens.
  ASSERT_TRUE(pumpUntil([&] { return model().tagTreeOf(Workspace("home")) != nullptr; }));
  ASSERT_NO_FATAL_FAILURE(openQuickOpen());
  // The query names the inner part of the tag alone, and the nested tag is still found under its
  // full path.
  ASSERT_NO_FATAL_FAILURE(typeQuery("#2026", "projects/2026"));
  // Two sessions, two loads: the first without a workspace, the second with "home", each with the
  // tree the sidebar held.
  ASSERT_EQ(loads.size(), 2u);
  EXPECT_EQ(loads[1].first, Workspace("home"));
  EXPECT_EQ(loads[1].second, model().tagTree());
}

// A tag typed a moment ago is committed as quick open opens, before the window's sidebar has read
// it: the panel offers it once the sidebar has, and not only the next time it opens.
TEST_F(QuickOpenAppTest, ATagTypedJustBeforeCtrlOIsOfferedOnceTheSidebarHasIt) {
  const std::string id = create("# Errand");
  const auto session = environment().openSession(id);
  session->apply("tx-1", session->revision(), appending(*session, "\n#errands"));
  ASSERT_NO_FATAL_FAILURE(openQuickOpen());
  // The index has finished loading by now, and the tag may still be missing from it. The wait
  // leaves time for the sidebar to read the tag and for the open panel to take it up.
  ASSERT_NO_FATAL_FAILURE(typeQuery("#err", "errands"));
  EXPECT_EQ(quickOpen().model()->results().front().kind, QuickOpenResult::Kind::tag);
  // The session is closed only after the checks, so the tag cannot have reached the panel through
  // the closing.
  environment().closeSession(session, true);
}

TEST_F(QuickOpenAppTest, ThePanelWithResultsAsAPersonSeesIt) {
  create("# Project plan\n#projects/2026");
  create("# Project retrospective\n#projects");
  create("# Reading list");
  ASSERT_NO_FATAL_FAILURE(openQuickOpen());
  ASSERT_NO_FATAL_FAILURE(typeQuery("proj", "Project retrospective"));
  QTest::keyClick(panel().field(), Qt::Key_Down);
  // Positions count from 0 and the first result is selected to begin with, so one press of Down
  // leads to 1. The view's current row has to follow the model.
  EXPECT_EQ(quickOpen().model()->selectedIndex(), 1);
  EXPECT_EQ(panel().resultsView()->currentIndex().row(), 1);
  settle();
  const QString shot = QString(KIVO_TEST_OUTPUT) + "/quick_open_panel.png";
  EXPECT_TRUE(panel().grab().save(shot));
  EXPECT_EQ(panel().grab().size(), QSize(560, 380));
}

TEST_F(QuickOpenAppTest, TemplatePickerWithoutTemplatesSaysHowToMakeOne) {
  // The library may hold templates already, so those listed are put in the trash before the picker
  // opens. The empty message appears only when none is left.
  for (const TemplateInfo& info :
       environment().database().read([](Connection& c) { return Templates::list(c); }))
    environment().store().trash({info.id}, environment().now());
  commands().newNoteFromTemplateAction()->trigger();
  QuickOpenController& picker = commands().templatePicker();
  ASSERT_TRUE(picker.isShown());
  ASSERT_TRUE(pumpUntil([&] { return !picker.model()->isLoading(); }));
  EXPECT_EQ(picker.panel()->emptyLabel()->text(),
            "No templates yet. Tag a note #template to make one.");
  EXPECT_TRUE(picker.panel()->emptyLabel()->isVisible());
  EXPECT_EQ(picker.panel()->field()->placeholderText(), "Choose a template");
  EXPECT_EQ(picker.panel()->accessibleName(), "New Note from Template");
  EXPECT_TRUE(
      picker.panel()->grab().save(QString(KIVO_TEST_OUTPUT) + "/template_picker_empty.png"));
}

TEST_F(QuickOpenAppTest, ATemplateThatAsksForATitlePromptsAndTheTrimmedAnswerIsTheTitle) {
  const std::string meeting = templateNote("# Meeting\n## {{title}}\n{{cursor}}");
  const std::string item = create("# Work item\n#work");
  // The scope matters for the result: a note made from the main window takes on the tags of its
  // scope, here "work".
  model().setScope(SidebarScope::tag("work"));
  ASSERT_TRUE(pumpUntil([&] { return model().isListed(item); }));
  ASSERT_EQ(model().tagsOfScope(), std::vector<std::string>{"work"});

  bool sawPrompt = false;
  // Looks for the prompt every 10 milliseconds until it is the active modal window, then fills it
  // in. It is a named std::function because it has to schedule itself again.
  std::function<void()> answer = [&] {
    auto* prompt = qobject_cast<TemplateTitlePrompt*>(QApplication::activeModalWidget());
    if (prompt == nullptr) {
      QTimer::singleShot(10, answer);
      return;
    }
    sawPrompt = true;
    EXPECT_EQ(prompt->messageLabel()->text(), "Title for the new note");
    EXPECT_EQ(prompt->informativeLabel()->text(), "The template “Meeting” asks for a title.");
    EXPECT_EQ(prompt->field()->placeholderText(), "Title");
    EXPECT_EQ(prompt->field()->accessibleName(), "Title");
    EXPECT_EQ(prompt->cancelButton()->text(), "Cancel");
    EXPECT_FALSE(prompt->createButton()->isEnabled());
    // Spaces alone do not count as a title, so the button stays disabled until there is something
    // besides white space.
    prompt->field()->setText("   ");
    EXPECT_FALSE(prompt->createButton()->isEnabled());
    prompt->field()->setText("  Plan \n");
    EXPECT_TRUE(prompt->createButton()->isEnabled());
    const QString shot = QString(KIVO_TEST_OUTPUT) + "/template_title_prompt.png";
    EXPECT_TRUE(prompt->grab().save(shot));
    prompt->createButton()->click();
  };
  // Scheduled before the picker opens, because the Return below comes back only when the prompt
  // has been answered. Started after it, the answer would never get its turn.
  QTimer::singleShot(0, answer);
  commands().showTemplatePicker(&state(), nullptr);
  QuickOpenController& picker = commands().templatePicker();
  ASSERT_TRUE(pumpUntil([&] { return !picker.model()->isLoading(); }));
  ASSERT_FALSE(picker.model()->results().empty());
  EXPECT_EQ(picker.model()->results().front().title, "Meeting");
  QTest::keyClick(picker.panel()->field(), Qt::Key_Return);
  EXPECT_TRUE(sawPrompt);

  // The template itself does not count as the new note, and no focused note at all means waiting
  // on. Once this holds, the id can be read without a further check.
  ASSERT_TRUE(
      pumpUntil([&] { return model().focusedNoteID() && *model().focusedNoteID() != meeting; }));
  const Note made = *environment().store().note(*model().focusedNoteID());
  // The answer "  Plan " is trimmed before it replaces the placeholder, so "## {{title}}" becomes
  // "## Plan".
  EXPECT_NE(made.text.find("## Plan\n"), std::string::npos) << made.text;
  EXPECT_NE(made.text.find("#work"), std::string::npos) << made.text;
  EXPECT_TRUE(commands().templateRecents().load().contains(meeting));
}

TEST_F(QuickOpenAppTest, ATemplateChosenOverANoteWindowIsShownThereWithoutScopeTags) {
  const std::string checklist = templateNote("# Checklist\n- [ ] ");
  create("# Errand\n#home");
  model().setScope(SidebarScope::tag("home"));
  const std::string shown = create("# Shown\n#home");
  ASSERT_TRUE(app().openNoteWindow(shown));
  // Filled in by the condition below while it waits. The same pointer later shows that the chosen
  // template changed the note in this very window.
  NoteWindowState* noteWindow = nullptr;
  ASSERT_TRUE(pumpUntil([&] {
    for (NoteWindowState* window : app().liveNoteWindows())
      if (window->noteId() == shown) noteWindow = window;
    return noteWindow != nullptr;
  }));
  // Given the note window and no main window, the picker must not take tags from the main window's
  // scope, although that is set to "home".
  commands().showTemplatePicker(nullptr, noteWindow);
  QuickOpenController& picker = commands().templatePicker();
  ASSERT_TRUE(pumpUntil([&] { return !picker.model()->isLoading(); }));
  ASSERT_FALSE(picker.model()->results().empty());
  EXPECT_EQ(picker.model()->results().front().target, QuickOpenTarget::template_(checklist));
  QTest::keyClick(picker.panel()->field(), Qt::Key_Return);
  EXPECT_FALSE(picker.isShown());
  // Read without waiting: the window must hold the new note as soon as the key has been handled.
  ASSERT_NE(noteWindow->noteId(), shown);
  const Note made = *environment().store().note(noteWindow->noteId());
  EXPECT_EQ(made.text.find("#home"), std::string::npos) << made.text;
  // The tag that marks a template is left out of notes made from it; otherwise each of them would
  // be offered as a template too.
  EXPECT_EQ(made.text.find("#template"), std::string::npos) << made.text;
  EXPECT_NE(made.text.find("# Checklist"), std::string::npos) << made.text;
  EXPECT_TRUE(commands().templateRecents().load().contains(checklist));
}

TEST_F(QuickOpenAppTest, AnAnswerOfOnlyWhiteSpaceMakesNoNoteAndRecordsNoUse) {
  const std::string daily = templateNote("# Daily\n{{title}}");
  const std::string plain = templateNote("# Checklist");
  std::vector<std::string> asked;
  // Stands in for the prompt, so no window opens. It gives an answer of white space rather than
  // none, and that must count as cancelling too.
  commands().askForTemplateTitle = [&](const std::string& name) {
    asked.push_back(name);
    return std::optional<std::string>(" \n\t");
  };
  const auto count = [this] { return this->count("SELECT count(*) FROM note"); };
  const std::int64_t before = count();
  EXPECT_EQ(startNoteFromTemplate(app(), daily, std::nullopt, {}, environment().now()),
            TemplateOutcome::cancelled());
  EXPECT_EQ(asked, std::vector<std::string>{"Daily"});
  EXPECT_EQ(count(), before);
  EXPECT_FALSE(commands().templateRecents().load().contains(daily));

  // A template that needs no title never asks.
  const TemplateOutcome made =
      startNoteFromTemplate(app(), plain, std::nullopt, {}, environment().now());
  EXPECT_EQ(made.kind, TemplateOutcome::Kind::created);
  EXPECT_EQ(asked.size(), 1u);
  // Just the plain template has added a note; the cancelled one left the count as it was.
  EXPECT_EQ(count(), before + 1);
  // An id that belongs to no template gives an outcome of its own, distinct from a title question
  // that was cancelled.
  EXPECT_EQ(startNoteFromTemplate(app(), "0190c0de-0000-7000-8000-000000000000", std::nullopt, {},
                                  environment().now()),
            TemplateOutcome::unavailable());
  EXPECT_EQ(TemplateTitlePrompt::informativeText(""), "This template asks for a title.");
}

TEST_F(QuickOpenAppTest, ADeletedStartTemplateIsClearedAndNewNoteMakesAPlainNote) {
  const std::string start = templateNote("# Journal {{date}}");
  // The setting holds the note's id and not a copy of its text, so it can point to a note that is
  // later put in the trash.
  app().settings().set(SettingKeys::startNoteTemplate, start);
  // While it is a template, New Note in a new window begins from it.
  ASSERT_TRUE(openStartTemplateNoteInNewWindow(app(), &state()));
  ASSERT_TRUE(pumpUntil([&] { return !app().liveNoteWindows().empty(); }));
  EXPECT_EQ(app().settings().snapshot().startNoteTemplate, start);

  environment().store().trash({start}, environment().now());
  const std::int64_t before = count("SELECT count(*) FROM note");
  // With the template in the trash this makes no note, answers false and empties the setting, so
  // that the next new note is not held up by it.
  EXPECT_FALSE(state().startNoteFromTemplate());
  EXPECT_EQ(app().settings().snapshot().startNoteTemplate, "");

  // The stale id is set once more, to send it through the other command that reads the setting.
  app().settings().set(SettingKeys::startNoteTemplate, start);
  const std::size_t windowsBefore = app().liveNoteWindows().size();
  app().newNoteInNewWindow(&state());
  EXPECT_EQ(app().settings().snapshot().startNoteTemplate, "");
  // Counted from before both attempts: the first added no note and the second exactly one.
  EXPECT_EQ(count("SELECT count(*) FROM note"), before + 1);
  // The newest note comes first, with the id deciding between equal times. Its empty text shows
  // that nothing of the template went into it.
  EXPECT_EQ(*scalar<std::string>(environment().database(),
                                 "SELECT text FROM note ORDER BY createdAt DESC, id DESC LIMIT 1"),
            "");
  EXPECT_TRUE(pumpUntil([&] { return app().liveNoteWindows().size() == windowsBefore + 1; }));
}

// The application model alone over a library of its own, with a lock that opens when asked.
class QuickOpenLockTest : public EnvironmentTest {
 protected:
  QuickOpenLockTest() : defaults_(temp_.path() / "defaults", "test") {
    AppEnvironment::Inputs in = inputs();
    // Set before the environment is built, since the inputs are moved into it. This authenticator
    // is what lets the unlock in the test succeed without a person.
    in.authenticator = std::make_shared<YesAuthenticator>();
    app_ = std::make_unique<AppModel>(std::make_unique<AppEnvironment>(std::move(in)), defaults_,
                                      true);
  }
  // Declared before the model, which is built with it, so it is made first and destroyed last.
  UserDefaults defaults_;
  std::unique_ptr<AppModel> app_;
};

TEST_F(QuickOpenLockTest, BothCommandsAreDisabledAndOpenNothingWhileTheAppIsLocked) {
  QuickOpenCommands& commands = app_->quickOpenCommands();
  EXPECT_EQ(commands.quickOpenAction()->text(), "Quick Open…");
  EXPECT_EQ(commands.quickOpenAction()->shortcut(), QKeySequence("Ctrl+O"));
  EXPECT_EQ(commands.newNoteFromTemplateAction()->text(), "New Note from Template…");
  EXPECT_TRUE(commands.quickOpenAction()->isEnabled());

  AppLock& lock = app_->environment().appLock();
  lock.setEnabled(true, [](AppLock::EnableResult) {});
  // Switching the lock on reports through a callback, so pending work is run before the app is
  // locked.
  main_.runUntilIdle();
  lock.lockNow();
  ASSERT_TRUE(lock.isLocked());
  EXPECT_FALSE(commands.quickOpenAction()->isEnabled());
  EXPECT_FALSE(commands.newNoteFromTemplateAction()->isEnabled());
  // Called directly, past the disabled actions: the commands have to refuse by themselves while
  // the app is locked.
  commands.showQuickOpen(nullptr, nullptr);
  commands.showTemplatePicker(nullptr, nullptr);
  EXPECT_FALSE(commands.quickOpen().isShown());
  EXPECT_FALSE(commands.templatePicker().isShown());
  // Refusing includes the work behind the panel: the library is not read while the app is locked.
  EXPECT_EQ(commands.indexLoadsStarted(), 0);

  lock.unlock();
  // Unlocking is also finished by pending work, and both actions must come back without any
  // further call.
  main_.runUntilIdle();
  EXPECT_TRUE(commands.quickOpenAction()->isEnabled());
  EXPECT_TRUE(commands.newNoteFromTemplateAction()->isEnabled());
}

}  // namespace
}  // namespace kivo::test
