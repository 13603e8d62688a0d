/*
 * Tests the model behind the password sheet against the fixture's vault, whose password is "pw".
 * The typed text decides the mismatch message and whether submitting is open; submit() then marks
 * the sheet as working, and the outcome arrives when runUntilIdle() runs the queued work. On
 * success the model hands onSuccess a completion and stays working until that is called; a failed
 * submit empties the fields and sets an error message. Apart from this, an open scope counts the
 * sheet in the vault's authentication depth.
 */
#include "privacyui/password_sheet_model.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/privacy/privacy_fixture.h"
#include "vault/note_vault.h"

namespace kivo::test {
namespace {

using Kind = PasswordSheetModel::Kind;
using Purpose = PasswordSheetModel::Purpose;

class PasswordSheetModelTest : public PrivacyUITest {
 protected:
  PasswordSheetModelTest() { makeLibrary(true); }
};

TEST_F(PasswordSheetModelTest, MismatchAndSubmittabilityFollowWhatWasTyped) {
  const std::string precomposed = "caf\xC3\xA9";  // é as one scalar
  // Six bytes against the five of the composed form, so a plain byte comparison would call them
  // different; the row that pairs them expects a match.
  const std::string decomposed = "cafe\xCC\x81";  // e and a combining acute
  struct Case {
    const char* name;
    Kind kind;
    std::string password, newPassword, confirmation;
    bool mismatch;
    bool canSubmit;
  };
  // The confirmation is held against the password for create, against the new password for change,
  // and ignored for unlock. In the row with "pw", "new" and "pw" it equals the current password
  // and still mismatches. An empty confirmation shows no message but keeps create from being
  // submitted.
  const Case cases[] = {
      {"create, confirmation empty", Kind::create(), "pw", "", "", false, false},
      {"create, confirmation differs", Kind::create(), "pw", "", "px", true, false},
      {"create, confirmation matches", Kind::create(), "pw", "", "pw", false, true},
      {"create, canonically equal", Kind::create(), precomposed, "", decomposed, false, true},
      {"create, spaces count as typed", Kind::create(), "  ", "", "  ", false, true},
      {"create, nothing typed", Kind::create(), "", "", "", false, false},
      {"change, new and confirmation differ", Kind::change(), "pw", "new", "nex", true, false},
      {"change, current missing", Kind::change(), "", "new", "new", false, false},
      {"change, same as current is fine", Kind::change(), "pw", "pw", "pw", false, true},
      {"change, confirmation compared with new", Kind::change(), "pw", "new", "pw", true, false},
      {"unlock, typed", Kind::unlock(Purpose::lockNotes), "pw", "", "other", false, true},
      {"unlock, empty", Kind::unlock(Purpose::removeLock), "", "", "", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto model = PasswordSheetModel::make(c.kind, vault());
    model->setPassword(c.password);
    model->setNewPassword(c.newPassword);
    model->setConfirmation(c.confirmation);
    EXPECT_EQ(
        model->mismatchMessage(),
        c.mismatch ? std::optional<std::string>("The two passwords do not match.") : std::nullopt);
    EXPECT_EQ(model->canSubmit(), c.canSubmit);
  }
}

TEST_F(PasswordSheetModelTest, KindsAreEqualByCaseAndUnlockPurpose) {
  EXPECT_EQ(Kind::unlock(Purpose::lockNotes), Kind::unlock(Purpose::lockNotes));
  EXPECT_NE(Kind::unlock(Purpose::lockNotes), Kind::unlock(Purpose::recoverJournals));
  EXPECT_EQ(Kind::create(), Kind::create());
  EXPECT_NE(Kind::create(), Kind::change());
}

TEST_F(PasswordSheetModelTest, AWrongPasswordEmptiesTheFieldLogsItsCodeAndKeepsTheSheet) {
  auto model = PasswordSheetModel::make(Kind::unlock(Purpose::lockNotes), vault());
  bool succeeded = false;
  model->onSuccess = [&](std::function<void()> done) {
    succeeded = true;
    done();
  };
  model->setPassword("wrong");
  model->submit();
  // Checked before the queue runs: submit() marks the work at once, and submitting again is closed
  // until the answer is in.
  EXPECT_TRUE(model->isWorking());
  EXPECT_FALSE(model->canSubmit());
  runUntilIdle();

  EXPECT_FALSE(succeeded);
  EXPECT_EQ(model->errorMessage(), "That password is not right.");
  EXPECT_EQ(model->password(), "");
  EXPECT_FALSE(model->isWorking());
  EXPECT_EQ(vault().access(), nullptr);
  EXPECT_TRUE(log_.contains("password sheet failed: wrongPassword"));

  // The next attempt clears the message first and unlocks.
  model->setPassword("pw");
  model->submit();
  EXPECT_EQ(model->errorMessage(), std::nullopt);
  runUntilIdle();
  EXPECT_TRUE(succeeded);
  EXPECT_NE(vault().access(), nullptr);
}

TEST_F(PasswordSheetModelTest, TheSheetWorksUntilItsSuccessActionHasEnded) {
  auto model = PasswordSheetModel::make(Kind::change(), vault());
  std::function<void()> finish;
  // The completion is kept and not called, which holds the sheet between the vault's success and
  // the end of the opener's own action.
  model->onSuccess = [&](std::function<void()> done) { finish = std::move(done); };
  model->setPassword("pw");
  model->setNewPassword("new");
  model->setConfirmation("new");
  model->submit();
  runUntilIdle();
  ASSERT_TRUE(finish) << "success was not reported";
  // The joined string is empty only if all three fields are, so no typed password stays in them
  // while the action runs.
  EXPECT_EQ(model->password() + model->newPassword() + model->confirmation(), "");
  EXPECT_TRUE(model->isWorking());
  finish();
  EXPECT_FALSE(model->isWorking());

  // The new password opens the notes; the old one no longer does.
  vault().relock();
  runUntilIdle();
  auto again = PasswordSheetModel::make(Kind::unlock(Purpose::removeLock), vault());
  again->setPassword("pw");
  again->submit();
  runUntilIdle();
  EXPECT_EQ(again->errorMessage(), "That password is not right.");
  again->setPassword("new");
  again->submit();
  runUntilIdle();
  EXPECT_NE(vault().access(), nullptr);
}

TEST_F(PasswordSheetModelTest, FailuresOtherThanAWrongPasswordAreWordedByKind) {
  // The library has a password already: creating one is refused.
  auto create = PasswordSheetModel::make(Kind::create(), vault());
  // Password and confirmation match, so the refusal comes from the vault and not from the sheet's
  // own check.
  create->setPassword("other");
  create->setConfirmation("other");
  create->submit();
  runUntilIdle();
  EXPECT_EQ(create->errorMessage(),
            "A Note Password already exists. Close this window and try again.");
  EXPECT_EQ(create->password() + create->confirmation(), "");
  EXPECT_TRUE(log_.contains("password sheet failed: passwordAlreadySet"));

  // The exception's own text, "disk full", is not part of any message below; the sheet's kind
  // alone picks the sentence.
  const auto other = std::make_exception_ptr(std::runtime_error("disk full"));
  EXPECT_EQ(PasswordSheetModel(Kind::change(), vault()).failureMessage(other),
            "The password could not be changed.");
  EXPECT_EQ(
      PasswordSheetModel(Kind::unlock(Purpose::recoverJournals), vault()).failureMessage(other),
      "The notes could not be unlocked.");
  EXPECT_EQ(PasswordSheetModel(Kind::create(), vault()).failureMessage(other),
            "The password could not be created.");
}

TEST_F(PasswordSheetModelTest, TheSheetHoldsOneUnitOfAuthenticationDepthWhileOpen) {
  // Read and not taken as zero, so the checks hold whatever depth the fixture begins with.
  const auto start = vault().authenticationDepth();
  {
    auto model = PasswordSheetModel::make(Kind::unlock(Purpose::lockNotes), vault());
    model->openScope();
    model->openScope();  // the view opens it again when it appears
    EXPECT_EQ(vault().authenticationDepth(), start + 1);
    model->closeScope();
    EXPECT_EQ(vault().authenticationDepth(), start);
    // The second close must change nothing. Taking off another unit would leave the depth one
    // below start, which the check after the block catches.
    model->closeScope();
  }
  EXPECT_EQ(vault().authenticationDepth(), start) << "released twice";
  {
    auto model = PasswordSheetModel::make(Kind::create(), vault());
    // There is no closeScope() here: destroying the model has to give the unit back, or the vault
    // would go on counting a sheet that is gone.
    model->openScope();
  }
  EXPECT_EQ(vault().authenticationDepth(), start) << "a released sheet kept its unit";
}

TEST_F(PasswordSheetModelTest, CancellingWhileAnUnlockRunsEmptiesTheFieldsButTheUnlockGoesOn) {
  auto model = PasswordSheetModel::make(Kind::unlock(Purpose::lockNotes), vault());
  int cancels = 0;
  int successes = 0;
  model->onCancel = [&] {
    ++cancels;
    // As an opener does when it dismisses the sheet.
    model->onSuccess = [](std::function<void()> done) { done(); };
  };
  model->onSuccess = [&](std::function<void()> done) {
    ++successes;
    done();
  };
  model->setPassword("pw");
  model->submit();
  // Comes before runUntilIdle(), so the unlock is still pending. Its success goes to the action in
  // place when it ends, the one onCancel installed, and successes stays 0.
  model->cancel();
  EXPECT_EQ(cancels, 1);
  EXPECT_EQ(model->password(), "");
  runUntilIdle();
  EXPECT_NE(vault().access(), nullptr) << "the unlock was interrupted";
  EXPECT_EQ(successes, 0) << "the replaced success action ran";
  EXPECT_FALSE(model->isWorking());
}

TEST_F(PasswordSheetModelTest, TheKeyringIsOfferedOnlyToUnlockSheets) {
  auto create = PasswordSheetModel::make(Kind::create(), vault());
  EXPECT_FALSE(create->canUseTouchID());
  // Called although it is not offered: it has to return without starting anything.
  create->unlockWithTouchID();
  EXPECT_FALSE(create->isWorking());

  // No key kept yet: the keyring cannot be offered, so nothing starts.
  auto unlockSheet = PasswordSheetModel::make(Kind::unlock(Purpose::lockNotes), vault());
  EXPECT_FALSE(unlockSheet->canUseTouchID());
  unlockSheet->unlockWithTouchID();
  EXPECT_FALSE(unlockSheet->isWorking());
  EXPECT_EQ(unlockSheet->errorMessage(), std::nullopt);
}

}  // namespace
}  // namespace kivo::test
