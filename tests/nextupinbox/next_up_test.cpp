/*
 * Drives the next-up card through the real application window, from the toolbar button to its
 * model and panel. Time comes from a manual clock: a test advances it, lets the event loop settle,
 * and then compares the model's state, the panel's words and the button's symbol. To-dos are
 * written through the store and read back from the database, so Done, undo and redo are judged by
 * the saved text. The menu command is checked to reach the same model as the button.
 */
#include <gtest/gtest.h>

#include <QPushButton>
#include <chrono>
#include <optional>
#include <string>

#include "commands/show_next_up.h"
#include "mainwindow/main_window_test_support.h"
#include "nextup/next_up_model.h"
#include "nextup/next_up_panel.h"

namespace kivo::test {
namespace {

using namespace std::chrono_literals;

TEST(NextUpCountdownTest, APartOfASecondLeftCountsAsAWholeOne) {
  const std::pair<std::optional<double>, const char*> cases[] = {
      {120.0, "2:00"}, {119.0, "1:59"}, {119.5, "2:00"}, {59.2, "1:00"}, {60.0, "1:00"},
      {0.3, "0:01"},   {0.0, "0:00"},   {-4.0, "0:00"},  {std::nullopt, "0:00"}, {600.0, "10:00"},
  };
  for (const auto& [remaining, text] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(countdownText(remaining), text);
  }
}

// The application on a clock the test moves.
class NextUpTest : public MainWindowAppTest {
 protected:
  void SetUp() override {
    // The delegate gets a pointer to the test's clock, so time in the application moves only
    // through advance().
    delegate_ = std::make_unique<AppDelegate>(
        std::vector<std::string>{"kivonotes-app", "--data-dir", library_.string()}, nullptr,
        &clock_);
    delegate_->openScenes();
    delegate_->applicationDidFinishLaunching();
    ASSERT_NE(delegate_->mainWindow(), nullptr);
    // The inner window is not there as soon as launching returns, so the event loop is pumped
    // until it exists; the button can only be searched for after that.
    ASSERT_TRUE(pumpUntil([this] { return delegate_->mainWindow()->mainWindow() != nullptr; }));
    settle();
    button_ = window().findChild<NextUpToolbarButton*>();
    ASSERT_NE(button_, nullptr);
  }
  void TearDown() override {
    // The button belongs to the window, so the pointer is dropped before quitting takes the window
    // down.
    button_ = nullptr;
    quit();
  }

  NextUpModel& nextUp() { return button_->model(); }
  NextUpPanel* panel() { return button_->panel(); }
  // Moving the clock is not enough by itself: settling afterwards lets whatever has come due run
  // before the test looks at the result.
  void advance(std::chrono::nanoseconds by) {
    clock_.advance(by);
    settle();
  }
  // The optional is dereferenced unchecked, so the id must be that of an existing note.
  std::string text(const std::string& id) {
    return *scalar<std::string>(environment().database(), "SELECT text FROM note WHERE id = ?", id);
  }

  ManualClock clock_{std::chrono::system_clock::now()};
  NextUpToolbarButton* button_ = nullptr;
};

TEST_F(NextUpTest, TheTimerCountsDownAndOpensTheCardWhenTheWindowIsInFront) {
  // Both hooks answer yes, so nothing holds the card back when the timer ends later in this test.
  nextUp().isAppActive = [] { return true; };
  nextUp().canPresentOnTimerEnd = [] { return true; };
  button_->click();
  settle();
  ASSERT_NE(panel(), nullptr);
  EXPECT_TRUE(panel()->texts().contains("Nothing is waiting."));
  ASSERT_NE(panel()->button("2-Minute Timer"), nullptr);
  panel()->button("2-Minute Timer")->click();
  settle();
  EXPECT_EQ(panel()->countdown(), "2:00");
  // The toolbar keeps the state it had while the card is open.
  EXPECT_EQ(button_->symbolName(), "arrow.forward.circle");
  advance(1s);
  // The tick makes the label read the moved clock now, so the expectation does not depend on when
  // the panel would next refresh itself.
  panel()->tick();
  EXPECT_EQ(panel()->countdown(), "1:59");
  EXPECT_EQ(panel()->countdownAccessibleName(), "Timer, 1 minutes 59 seconds left");
  // This moves the clock by 59.8 s, for 60.8 s since the start. 59.2 s are left, which round up to
  // "1:00".
  advance(120s - 1s - 59200ms);
  panel()->tick();
  EXPECT_EQ(panel()->countdown(), "1:00");
  EXPECT_TRUE(panel()->grab().save(QStringLiteral(KIVO_TEST_OUTPUT "/next-up-running.png")));
  EXPECT_TRUE(state().window()->grab().save(QStringLiteral(KIVO_TEST_OUTPUT "/next-up-window.png")));

  nextUp().setPresented(false);
  settle();
  EXPECT_EQ(button_->symbolName(), "timer");
  // The end is tested from both sides: one millisecond short of 120 s the timer still runs, and at
  // exactly 120 s it has finished.
  advance(59200ms - 1ms);
  EXPECT_EQ(nextUp().timerState().kind, NextUpModel::TimerState::Kind::running);
  advance(1ms);
  EXPECT_EQ(nextUp().timerState().kind, NextUpModel::TimerState::Kind::finished);
  EXPECT_TRUE(nextUp().isPresented());
  ASSERT_NE(panel(), nullptr);
  EXPECT_TRUE(panel()->isVisible());
  EXPECT_TRUE(panel()->texts().contains("Time's up"));
  // The toolbar caught up before the card opened.
  EXPECT_EQ(button_->symbolName(), "bell.fill");
  panel()->button("Dismiss")->click();
  settle();
  EXPECT_EQ(nextUp().timerState(), NextUpModel::TimerState::idle());
  EXPECT_EQ(nextUp().remaining(clock_.now()), std::nullopt);
}

TEST_F(NextUpTest, InTheBackgroundTheCardStaysClosedAndTheToolbarShowsTheEnd) {
  nextUp().isAppActive = [] { return false; };
  nextUp().startTimer();
  const NextUpModel::TimerState running = nextUp().timerState();
  nextUp().startTimer();  // a second start changes nothing
  // The equal state shows that the second start did not push the end back or begin a new
  // countdown.
  EXPECT_EQ(nextUp().timerState(), running);
  EXPECT_EQ(nextUp().remaining(clock_.now()), 120.0);
  advance(121s);
  EXPECT_EQ(nextUp().timerState().kind, NextUpModel::TimerState::Kind::finished);
  EXPECT_FALSE(nextUp().isPresented());
  EXPECT_EQ(button_->symbolName(), "bell.fill");

  // A stopped timer's end is harmless.
  nextUp().stopTimer();
  nextUp().startTimer();
  nextUp().stopTimer();
  // The 200 s run well past the 120 s that the stopped timer would have taken, so a leftover
  // callback would have fired by now and moved the state away from idle.
  advance(200s);
  EXPECT_EQ(nextUp().timerState(), NextUpModel::TimerState::idle());
  EXPECT_EQ(button_->symbolName(), "arrow.forward.circle");
}

TEST_F(NextUpTest, DoneChecksTheToDoOffAndUndoRestoresTheExactText) {
  // The nested to-do is there to show that Done marks one line only: milk changes and eggs keeps
  // its empty box and its indent.
  const std::string original = "Errands\n- [ ] milk\n  - [ ] eggs\n";
  const std::string id = environment().store().createNote(original, clock_.now()).id;
  settle();
  button_->click();
  settle();
  ASSERT_NE(panel(), nullptr);
  ASSERT_TRUE(nextUp().candidate().has_value());
  ASSERT_TRUE(std::holds_alternative<TodoCandidate>(nextUp().candidate()->value));
  EXPECT_TRUE(panel()->texts().contains("To-do"));
  EXPECT_TRUE(panel()->texts().contains("Errands"));
  EXPECT_TRUE(panel()->grab().save(QStringLiteral(KIVO_TEST_OUTPUT "/next-up-todo.png")));
  ASSERT_NE(panel()->button("Done"), nullptr);
  panel()->button("Done")->click();
  settle();
  EXPECT_EQ(text(id), "Errands\n- [x] milk\n  - [ ] eggs\n");
  UndoManager& undo = *state().undoManager();
  EXPECT_EQ(undo.undoMenuItemTitle(), "Undo Done");
  undo.undo();
  settle();
  EXPECT_EQ(text(id), original);
  undo.redo();
  settle();
  EXPECT_EQ(text(id), "Errands\n- [x] milk\n  - [ ] eggs\n");
  undo.undo();
  settle();
  EXPECT_EQ(text(id), original);

  // Edited since the check-off: the undo changes nothing.
  ASSERT_TRUE(nextUp().checkOff());
  // The edit keeps the check mark and adds a line. An undo that simply put the old text back would
  // lose "more".
  const std::string edited = "Errands\n- [x] milk\n  - [ ] eggs\nmore\n";
  const Note note = *environment().store().note(id);
  // The commit names the revision that was just read, the one the check-off produced, so it counts
  // as a change on top of it.
  environment().store().commitText(id, edited, note.revision, clock_.now(), false);
  undo.undo();
  settle();
  EXPECT_EQ(text(id), edited);
}

TEST_F(NextUpTest, ReturnOpensTheCandidateAndLaterAndNotTodayPutItOff) {
  const std::string first = environment().store().createNote("First\n- [ ] a\n", clock_.now()).id;
  environment().store().createNote("Second\n- [ ] b\n", clock_.now() + 1s);
  environment().store().setReadOnly(first, true);
  settle();
  nextUp().present();
  settle();
  ASSERT_NE(panel(), nullptr);
  ASSERT_TRUE(nextUp().candidate().has_value());
  const std::string shown = nextUp().candidate()->noteId();
  // The test does not rely on which of the two notes is offered first. It remembers the one shown
  // and derives the expected buttons from that.
  const bool readOnly = shown == first;
  // A read-only to-do has no "Done".
  EXPECT_EQ(panel()->button("Done") == nullptr, readOnly);
  EXPECT_NE(panel()->button("Later"), nullptr);
  EXPECT_NE(panel()->button("Not Today"), nullptr);

  nextUp().hideCandidate();
  settle();
  ASSERT_TRUE(nextUp().candidate().has_value());
  // Putting one candidate off moves the card straight on to the other note instead of closing it.
  EXPECT_NE(nextUp().candidate()->noteId(), shown);

  const std::string opening = nextUp().candidate()->noteId();
  pressKey(panel(), Qt::Key_Return);
  settle();
  EXPECT_FALSE(nextUp().isPresented());
  EXPECT_EQ(model().focusedNoteID(), opening);

  nextUp().present();
  // Unlike hideCandidate(), this leaves no candidate at all; the panel stays up with its empty
  // text and has no "Open" button.
  nextUp().hideCard();
  settle();
  EXPECT_FALSE(nextUp().candidate().has_value());
  EXPECT_TRUE(panel()->texts().contains("Nothing is waiting."));
  EXPECT_EQ(panel()->button("Open"), nullptr);
}

}  // namespace
}  // namespace kivo::test

namespace kivo::test {
namespace {

TEST_F(NextUpTest, TheMenuCommandBringsTheCardUpInTheFrontWindow) {
  const std::string id = environment().store().createNote("Errands\n- [ ] milk\n", clock_.now()).id;
  settle();
  // The command finds its model through the window's state. It must be the very object the button
  // uses, or the two would open and close different cards.
  ASSERT_EQ(nextUpModel(state()), &nextUp());
  showNextUp(app(), nullptr);
  settle();
  EXPECT_TRUE(nextUp().isPresented());
  ASSERT_TRUE(nextUp().candidate().has_value());
  EXPECT_EQ(nextUp().candidate()->noteId(), id);
  button_->click();  // the toolbar button closes it again
  settle();
  EXPECT_FALSE(nextUp().isPresented());
  // Here the window is named outright, where the first call passed null and left the choice to the
  // command.
  showNextUp(app(), &state());
  settle();
  EXPECT_TRUE(nextUp().isPresented());
}

}  // namespace
}  // namespace kivo::test
