#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "app/privacy/privacy_fixture.h"
#include "foundation/base64.h"
#include "privacy/privacy_settings_model.h"
#include "vault/note_vault.h"

namespace kivo::test {
namespace {

namespace fs = std::filesystem;

class PasswordResetCrashTest : public PrivacyUITest {
 protected:
  void orphanSealedPair(const std::string& noteId) {
    fs::create_directories(paths_.journalURL());
    std::ofstream(paths_.journalURL() / (noteId + ".jsonl"))
        << "MJE1:" + base64Encode(std::string(40, 'k')) + "\n";
    std::ofstream(paths_.journalURL() / (noteId + ".base"))
        << "MJB1:" + base64Encode(std::string(40, 'k'));
  }
  bool pairExists(const std::string& noteId) {
    return fs::exists(paths_.journalURL() / (noteId + ".jsonl")) ||
           fs::exists(paths_.journalURL() / (noteId + ".base"));
  }
};

TEST_F(PasswordResetCrashTest,
       AResetKilledBetweenTwoDiscardsKeepsThePasswordAndRunsAgainAfterRelaunch) {
  const std::string first = "0190a1b2-c3d4-7e5f-8a9b-00000000000a";
  const std::string second = "0190a1b2-c3d4-7e5f-8a9b-00000000000b";
  orphanSealedPair(first);
  orphanSealedPair(second);
  storeEnvelope();

  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The child resets as the settings do and dies after the first pair is gone.
    openEnvironment();
    auto model = PrivacySettingsModel::make(env());
    model->setResetPhrase("reset");
    model->resetPassword(nullptr, [](bool) {});
    runUntilIdle();
    const auto plan = model->pendingJournalDiscard();
    if (!plan || plan->items.size() != 2) ::_exit(3);
    NoteStore store = env().store();
    model->discardJournals = [store](const PrivacySettingsModel::Plan& p) {
      std::vector<MissingJournalRecovery::DiscardToken> tokens;
      for (const auto& item : p.items) tokens.push_back(item.token);
      MissingJournalRecovery::prepareDiscard(tokens, store, p.sessionFence);
      MissingJournalRecovery::discard(tokens.front(), store);
      ::_exit(9);
    };
    model->resetPassword(plan, [](bool) { ::_exit(4); });
    runUntilIdle();
    ::_exit(5);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 9) << "the child did not die where it should";
  EXPECT_NE(pairExists(first), pairExists(second)) << "not exactly one pair discarded";

  // The next launch opens the library with the password intact; the pair not reached is as it
  // was, and the reset runs again to its end.
  openEnvironment();
  EXPECT_TRUE(vault().hasPassword());
  EXPECT_EQ(*scalar<std::int64_t>(env().database(), "SELECT COUNT(*) FROM crypto_envelope"), 1);
  unlock();
  vault().relock();
  runUntilIdle();
  const std::string left = pairExists(first) ? first : second;
  EXPECT_TRUE(fs::exists(paths_.journalURL() / (left + ".jsonl")));
  EXPECT_TRUE(fs::exists(paths_.journalURL() / (left + ".base")));
  auto model = PrivacySettingsModel::make(env());
  model->setResetPhrase("reset");
  std::optional<bool> removed;
  model->resetPassword(nullptr, [&](bool r) { removed = r; });
  runUntilIdle();
  ASSERT_NE(model->pendingJournalDiscard(), nullptr);
  ASSERT_EQ(model->pendingJournalDiscard()->items.size(), 1u);
  EXPECT_EQ(model->pendingJournalDiscard()->items.front().noteID, left);
  model->resetPassword(model->pendingJournalDiscard(), [&](bool r) { removed = r; });
  runUntilIdle();
  EXPECT_EQ(removed, true);
  EXPECT_FALSE(pairExists(left));
  EXPECT_FALSE(vault().hasPassword());
}

}  // namespace
}  // namespace kivo::test
