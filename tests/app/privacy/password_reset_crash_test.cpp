#include <sys/wait.h>
#include <unistd.h>

#include <QCoreApplication>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "app/privacy/privacy_fixture.h"
#include "app/qt_test_application.h"
#include "foundation/base64.h"
#include "privacyui/privacy_settings_model.h"
#include "privacyui/privacy_settings_pane.h"
#include "quarantine/note_password_reset_intent.h"
#include "vault/note_vault.h"

namespace kivo::test {
namespace {

namespace fs = std::filesystem;

class PasswordResetCrashTest : public PrivacyUITest {
 protected:
  const std::string first_ = "0190a1b2-c3d4-7e5f-8a9b-00000000000a";
  const std::string second_ = "0190a1b2-c3d4-7e5f-8a9b-00000000000b";

  void orphanSealedPair(const std::string& noteId) {
    fs::create_directories(paths_.journalURL());
    std::ofstream(paths_.journalURL() / (noteId + ".jsonl"))
        << "MJE1:" + base64Encode(std::string(40, 'k')) + "\n";
    std::ofstream(paths_.journalURL() / (noteId + ".base"))
        << "MJB1:" + base64Encode(std::string(40, 'k'));
  }
  // Two locked notes' journals whose notes are gone, and the notes password they were sealed
  // under.
  void orphanBothPairsBehindAPassword() {
    orphanSealedPair(first_);
    orphanSealedPair(second_);
    storeEnvelope();
  }
  // Opens the library and asks for a reset as the settings do, which first plans the discard.
  std::shared_ptr<PrivacySettingsModel> askToReset() {
    openEnvironment();
    auto model = PrivacySettingsModel::make(env());
    model->setResetPhrase("reset");
    model->resetPassword(nullptr, [](bool) {});
    runUntilIdle();
    return model;
  }
  bool pairExists(const std::string& noteId) {
    return fs::exists(paths_.journalURL() / (noteId + ".jsonl")) ||
           fs::exists(paths_.journalURL() / (noteId + ".base"));
  }
};

TEST_F(PasswordResetCrashTest, AResetKilledBetweenTwoDiscardsIsFinishedByTheNextLaunch) {
  orphanBothPairsBehindAPassword();

  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The child resets as the settings do and is killed once the first pair is gone.
    auto model = askToReset();
    const auto plan = model->pendingJournalDiscard();
    if (!plan || plan->items.size() != 2) ::_exit(3);
    AppEnvironment* environment = &env();
    model->discardJournals = [environment](const PrivacySettingsModel::Plan& p) {
      environment->prepareNotePasswordReset(p, [] { ::raise(SIGKILL); });
    };
    model->resetPassword(plan, [](bool) { ::_exit(4); });
    runUntilIdle();
    ::_exit(5);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status)) << "the child exited with " << WEXITSTATUS(status);
  ASSERT_EQ(WTERMSIG(status), SIGKILL);
  EXPECT_NE(pairExists(first_), pairExists(second_)) << "not exactly one pair discarded";
  EXPECT_TRUE(fs::exists(paths_.root / std::string(NotePasswordResetIntent::fileName)));

  // The next launch finishes the discard the user agreed to and keeps the password.
  openEnvironment();
  EXPECT_FALSE(pairExists(first_));
  EXPECT_FALSE(pairExists(second_));
  EXPECT_FALSE(fs::exists(paths_.root / std::string(NotePasswordResetIntent::fileName)));
  EXPECT_TRUE(vault().hasPassword());
  EXPECT_EQ(*scalar<std::int64_t>(env().database(), "SELECT COUNT(*) FROM crypto_envelope"), 1);
  unlock();
  vault().relock();
  runUntilIdle();
  {
    // What the settings show after the relaunch: the password is still set.
    QtApplication qt;
    PrivacySettingsPane pane(env());
    pane.resize(560, 560);
    pane.show();
    runUntilIdle();
    QCoreApplication::processEvents();
    EXPECT_TRUE(pane.emergencyRows().contains("Nothing stands in the way of a reset."));
    const fs::path folder = KIVO_SCREENSHOTS;
    fs::create_directories(folder);
    EXPECT_TRUE(
        pane.grab().save(QString::fromStdString((folder / "reset-after-crash.png").string())));
  }

  // With nothing left to discard, a new reset deletes the password without asking again.
  auto model = PrivacySettingsModel::make(env());
  model->setResetPhrase("reset");
  std::optional<bool> removed;
  model->resetPassword(nullptr, [&](bool r) { removed = r; });
  runUntilIdle();
  EXPECT_EQ(model->pendingJournalDiscard(), nullptr);
  EXPECT_EQ(removed, true);
  EXPECT_FALSE(vault().hasPassword());
}

TEST_F(PasswordResetCrashTest, AResetThatStopsOnAChangedPairLeavesNothingForTheNextLaunch) {
  orphanBothPairsBehindAPassword();
  auto model = askToReset();
  const auto plan = model->pendingJournalDiscard();
  ASSERT_TRUE(plan && plan->items.size() == 2);
  // The second pair is written again while the first is discarded.
  const std::string later = plan->items[1].noteID;
  AppEnvironment* environment = &env();
  model->discardJournals = [this, environment, later](const PrivacySettingsModel::Plan& p) {
    environment->prepareNotePasswordReset(p, [this, later] {
      std::ofstream(paths_.journalURL() / (later + ".jsonl"), std::ios::app)
          << "MJE1:" + base64Encode(std::string(44, 'n')) + "\n";
    });
  };
  std::optional<bool> removed;
  model->resetPassword(plan, [&](bool r) { removed = r; });
  runUntilIdle();
  EXPECT_EQ(removed, false);
  EXPECT_TRUE(pairExists(later));
  EXPECT_FALSE(fs::exists(paths_.root / std::string(NotePasswordResetIntent::fileName)));

  model.reset();
  environment_.reset();
  openEnvironment();
  EXPECT_TRUE(fs::exists(paths_.journalURL() / (later + ".jsonl")));
  EXPECT_TRUE(fs::exists(paths_.journalURL() / (later + ".base")));
  EXPECT_TRUE(vault().hasPassword());
}

}  // namespace
}  // namespace kivo::test
