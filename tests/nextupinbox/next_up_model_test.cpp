/*
 * Checks the next-up model without a window: checking off a to-do, and redoing that, is refused
 * while the note holds typing that failed to save, and locking the app empties the card while the
 * timer runs on. The fixture builds the environment, lets it finish its pending work and only then
 * makes the model, which shares one undo manager with the test. Text is read from the database, so
 * the expectations see what was saved and not what an open session holds.
 */
#include "nextup/next_up_model.h"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>

#include "app/app_test_support.h"

namespace kivo::test {
namespace {

// The model over a bare environment whose app lock can be turned on and whose flushes can fail.
class NextUpModelTest : public EnvironmentTest {
 protected:
  void SetUp() override {
    AppEnvironment::Inputs in = inputs();
    in.authenticator = std::make_shared<YesAuthenticator>();
    environment_ = std::make_unique<AppEnvironment>(std::move(in));
    runUntilIdle();
    model_ = NextUpModel::make(*environment_);
    model_->undoManager = undo_;
  }
  // The model was made from the environment, so it goes first, while the base class still holds
  // that.
  void TearDown() override { model_.reset(); }

  AppEnvironment& env() { return *environment_; }
  std::string text(const std::string& id) {
    return scalar<std::string>(env().database(), "SELECT text FROM note WHERE id = ?", id)
        .value_or("<none>");
  }
  // Typed text whose save fails, as on a full disk.
  void typeUnsaved(const std::string& id, const std::string& typed) {
    type(*env().openSession(id), typed);
    // The fault hits one note only; the id is captured by value because the function outlives this
    // call.
    faults_->sessionFlushFault = [id](const std::string& noteId) {
      return noteId == id ? std::make_exception_ptr(std::runtime_error("disk full"))
                          : std::exception_ptr();
    };
    env().flushAllSessions();
    ASSERT_TRUE(env().noteIdsWithUnsavedText().contains(id));
  }

  std::shared_ptr<UndoManager> undo_ = std::make_shared<UndoManager>();
  std::shared_ptr<NextUpModel> model_;
};

constexpr const char* kErrands = "Errands\n- [ ] milk\n";
constexpr const char* kDone = "Errands\n- [x] milk\n";

TEST_F(NextUpModelTest, NeitherDoneNorItsRedoWritesOverTextThatIsNotSavedYet) {
  const std::string id = insert(kErrands);
  model_->present();
  ASSERT_TRUE(model_->canCheckOff());
  ASSERT_TRUE(model_->checkOff());
  EXPECT_EQ(text(id), kDone);
  undo_->undo();
  EXPECT_EQ(text(id), kErrands);
  ASSERT_TRUE(undo_->canRedo());

  // The undo above left a redo waiting. From here the session and the saved row differ, and the
  // row must keep reading kErrands.
  typeUnsaved(id, " and bread");
  model_->refresh();
  EXPECT_FALSE(model_->checkOff());
  EXPECT_EQ(model_->notice(), "This note has changes that are not saved yet.");
  EXPECT_EQ(text(id), kErrands);

  // Carrying this redo out would write kDone and lose " and bread", so it meets the same refusal
  // as checkOff().
  undo_->redo();
  EXPECT_EQ(model_->notice(), "This note has changes that are not saved yet.");
  EXPECT_EQ(text(id), kErrands);

  // Once the text is saved the to-do can be checked off again.
  faults_->sessionFlushFault = nullptr;
  env().flushAllSessions();
  model_->refresh();
  EXPECT_TRUE(model_->checkOff());
  EXPECT_EQ(model_->notice(), std::nullopt);
}

TEST_F(NextUpModelTest, LockingClearsTheCardButLeavesTheTimerRunning) {
  insert(kErrands);
  std::optional<AppLock::EnableResult> enabled;
  env().appLock().setEnabled(true, [&](AppLock::EnableResult r) { enabled = r; });
  runUntilIdle();
  ASSERT_EQ(enabled, AppLock::EnableResult::enabled);
  model_->present();
  model_->startTimer();
  ASSERT_TRUE(model_->candidate().has_value());
  ASSERT_TRUE(model_->isPresented());

  env().appLock().lockNow();
  runUntilIdle();
  ASSERT_TRUE(env().appLock().isLocked());
  EXPECT_FALSE(model_->candidate().has_value());
  EXPECT_FALSE(model_->isPresented());
  EXPECT_EQ(model_->timerState().kind, NextUpModel::TimerState::Kind::running);
  // Every action waits for the unlock; the timer's end does not open the card.
  model_->present();
  EXPECT_FALSE(model_->isPresented());
  EXPECT_FALSE(model_->openCandidate());
  EXPECT_FALSE(model_->checkOff());
  // With the app reported active, being in the background cannot be what keeps the card closed
  // when the two minutes run out.
  model_->isAppActive = [] { return true; };
  clock_.advance(std::chrono::seconds(121));
  runUntilIdle();
  EXPECT_EQ(model_->timerState().kind, NextUpModel::TimerState::Kind::finished);
  EXPECT_FALSE(model_->isPresented());
}

}  // namespace
}  // namespace kivo::test
