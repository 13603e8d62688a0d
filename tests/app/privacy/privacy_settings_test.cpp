/*
 * Checks changing and resetting the notes password, and the lock settings, through the settings
 * model and its pane. A reset needs a clear library status and the typed phrase; a sealed journal
 * then stops it with a pending plan, and only a second run given that plan discards the edits and
 * goes on to delete the envelope. The tests read the envelope count and the sync quiesce depth to
 * see that a refused reset keeps the password and that sync is released. Journal files and a
 * replacement authenticator are put in place before makeLibrary(), which must itself run before
 * the model, the vault or a pane is used.
 */
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "app/privacy/privacy_fixture.h"
#include "app/qt_test_application.h"
#include "common/accessible_alert.h"
#include "foundation/base64.h"
#include "privacyui/password_sheet_view.h"
#include "privacyui/password_text_field.h"
#include "privacyui/privacy_settings_model.h"
#include "privacyui/privacy_settings_pane.h"
#include "privacyui/reset_note_password_sheet.h"
#include "store/settings.h"
#include "syncui/sync_controller.h"
#include "vault/app_lock.h"
#include "vault/note_vault.h"

namespace kivo::test {
namespace {

namespace fs = std::filesystem;

// processEvents() called outside a running event loop does not carry out deleteLater(), so
// deferred deletions are sent explicitly. Without that, closed sheets would linger and the null
// checks on them could fail. Several rounds catch events posted by earlier ones.
void settleQt() {
  for (int i = 0; i < 5; ++i) {
    QCoreApplication::processEvents();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  }
}

// A failed assertion leaves this helper only; the calling test is marked as failed but runs on.
void saveShot(QWidget& widget, const std::string& name) {
  const fs::path folder = KIVO_SCREENSHOT_DIR;
  fs::create_directories(folder);
  ASSERT_TRUE(widget.grab().save(QString::fromStdString((folder / name).string())));
}

class PrivacySettingsTest : public PrivacyUITest {
 protected:
  // The password change quiesces the application's own sync controller, here with no account.
  PrivacySettingsTest() {
    // Only stores the factory. It runs when openEnvironment() builds the environment, so setting
    // it in the constructor is early enough for makeLibrary().
    makeSyncController_ = [](AppEnvironment& environment) {
      return std::make_unique<SyncController>(environment, SyncLaunchPolicy::enabled, true,
                                              SyncServices{}, "Desk");
    };
  }
  // Alternates between the library's queue and Qt's, since a result from one may post work to the
  // other.
  void pump() {
    for (int i = 0; i < 3; ++i) {
      runUntilIdle();
      settleQt();
    }
  }
  // Made on first use because env() does not exist until makeLibrary() has run. It is then kept,
  // so the phrase, the error and the pending plan carry over from one call to the next.
  std::shared_ptr<PrivacySettingsModel> model() {
    if (!model_) model_ = PrivacySettingsModel::make(env());
    return model_;
  }
  // Runs a reset to its end.
  std::optional<bool> reset(std::shared_ptr<PrivacySettingsModel::Plan> plan = nullptr) {
    // Stays empty if the callback never ran, which differs from false, a refusal. A comparison
    // with false therefore also proves that the reset reached its end.
    std::optional<bool> removed;
    model()->resetPassword(std::move(plan), [&](bool r) { removed = r; });
    runUntilIdle();
    return removed;
  }
  // A count query returns a row even for an empty table, so the dereference holds. The value is 1
  // while the password is stored and 0 after a reset.
  std::int64_t envelopes() {
    return *scalar<std::int64_t>(env().database(), "SELECT COUNT(*) FROM crypto_envelope");
  }
  // The sealed journal pair a locked note whose row is gone leaves behind.
  void orphanSealedPair(const std::string& noteId) {
    // No note row is ever inserted for the id, which is what makes the pair an orphan. The payload
    // is 40 filler bytes in base64 behind the prefix.
    fs::create_directories(paths_.journalURL());
    // The stream is a temporary, so the file is flushed and closed at the end of the statement,
    // before anything reads it.
    std::ofstream(paths_.journalURL() / (noteId + ".jsonl"))
        << "MJE1:" + base64Encode(std::string(40, 'k')) + "\n";
    std::ofstream(paths_.journalURL() / (noteId + ".base"))
        << "MJB1:" + base64Encode(std::string(40, 'k'));
  }

  // Declared before model_, so the model is destroyed while the Qt application still exists.
  QtApplication qt_;
  std::shared_ptr<PrivacySettingsModel> model_;
};

// The rows come in a fixed order: the missing password, the locked notes, then the Trash. One
// locked and two trashed notes also cover the singular and plural wording.
TEST_F(PrivacySettingsTest, TheEmergencySectionListsWhatStandsInTheWayOfAReset) {
  // Without a password the vault cannot lock a note, so the locked and trashed states are written
  // straight into the table.
  makeLibrary(false);
  const std::string locked = insert("# Was locked");
  exec(env().database(), "UPDATE note SET isLocked = 1 WHERE id = ?", locked);
  for (const char* text : {"# Old one", "# Old two"}) {
    const std::string id = insert(text);
    exec(env().database(), "UPDATE note SET location = 'trash' WHERE id = ?", id);
  }
  PrivacySettingsPane pane(env());
  pane.resize(620, 900);
  pane.show();
  pump();
  const QStringList expected{
      "No Note Password is set.",
      "1 locked note remains. Take the lock off each one you can open and delete the ones you "
      "cannot, Trash included.",
      "Trash holds 2 notes. Empty it yourself first."};
  EXPECT_EQ(pane.emergencyRows(), expected);
  // Each is an ordinary state, never shown as a failure: the symbol beside it is not red.
  int symbols = 0;
  // Finds each expected row by its text and then looks among the labels of the same parent for one
  // with a picture. Text labels have no pixmap and are skipped.
  for (QLabel* text : pane.findChildren<QLabel*>()) {
    if (!expected.contains(text->text())) continue;
    for (QLabel* symbol : text->parentWidget()->findChildren<QLabel*>()) {
      if (symbol->pixmap().isNull()) continue;
      ++symbols;
      const QImage image = symbol->pixmap().toImage();
      bool red = false;
      for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x) {
          // A pixel counts as red when it is more than half opaque and its red exceeds both green
          // and blue by over 60. For example 200, 60, 50 is red, while a grey of 120, 120, 120 or
          // an amber of 230, 180, 0 is not.
          const QColor c = image.pixelColor(x, y);
          red = red || (c.alpha() > 128 && c.red() > c.green() + 60 && c.red() > c.blue() + 60);
        }
      EXPECT_FALSE(red) << text->text().toStdString();
    }
  }
  // Guards the loop above: had it found no symbols, its colour checks would have passed without
  // testing anything.
  EXPECT_EQ(symbols, 3);
  EXPECT_FALSE(pane.resetButton()->isEnabled());
  EXPECT_FALSE(pane.changeButton()->isEnabled());
  // The two pickers differ: the App Lock delay depends on App Lock being on, while the relock
  // delay can be chosen even with no password set.
  EXPECT_FALSE(pane.appLockPicker()->isEnabled()) << "App Lock is off";
  EXPECT_TRUE(pane.relockPicker()->isEnabled());
  saveShot(pane, "privacy-settings-blocked.png");

  // Pressing the button anyway is refused with the first reason, and nothing changes.
  EXPECT_EQ(reset(), false);
  EXPECT_EQ(model()->resetError(), "No Note Password is set.");
}

TEST_F(PrivacySettingsTest, CountsDelayLabelsAndTheTypedConfirmationFollowTheirRules) {
  makeLibrary(true);
  struct Labels {
    std::int64_t seconds;
    const char* label;
  };
  for (const Labels& c :
       {Labels{0, "Immediately"}, Labels{60, "1 minute"}, Labels{300, "5 minutes"},
        Labels{900, "15 minutes"}, Labels{3600, "1 hour"}})
    EXPECT_EQ(PrivacySettingsModel::relockDelayLabel(c.seconds), c.label);

  ASSERT_TRUE(model()->statusAllowsReset());
  EXPECT_EQ(model()->statusMessages(), std::vector<std::string>{});
  struct Phrase {
    const char* typed;
    bool accepted;
  };
  // Space around the phrase and letter case are ignored, so " RESET \n" is accepted, but a space
  // inside it is kept, so "re set" is not.
  for (const Phrase& c : {Phrase{" RESET \n", true}, Phrase{"reset", true}, Phrase{"Reset\t", true},
                          Phrase{"reseat", false}, Phrase{"", false}, Phrase{"re set", false}}) {
    SCOPED_TRACE(c.typed);
    model()->setResetPhrase(c.typed);
    EXPECT_EQ(model()->canReset(), c.accepted);
  }
  // Calls the reset directly with a wrong phrase, to show that the model refuses by itself and
  // does not rely on a disabled button.
  model()->setResetPhrase("reseat");
  EXPECT_EQ(reset(), false);
  EXPECT_EQ(model()->resetError(), "Type \u201creset\u201d to confirm.");
  EXPECT_EQ(envelopes(), 1);
  EXPECT_EQ(env().sync()->quiesceDepth, 0) << "a refusal before the run quiesced sync";
}

// Follows the whole path through the pane: phrase, first attempt, question, second attempt. The
// envelope count is read between the steps to show which of them deletes it.
TEST_F(PrivacySettingsTest, AResetWithAnOrphanSealedJournalAsksFirstThenRemovesThePassword) {
  orphanSealedPair("0190a1b2-c3d4-7e5f-8a9b-00000000000f");
  makeLibrary(true);
  PrivacySettingsPane pane(env());
  pane.resize(620, 900);
  pane.show();
  pump();
  ASSERT_TRUE(pane.resetButton()->isEnabled());
  pane.resetButton()->click();
  pump();
  ResetNotePasswordSheet* sheet = pane.resetSheet();
  ASSERT_NE(sheet, nullptr);
  EXPECT_FALSE(sheet->removeButton()->isEnabled());
  QTest::keyClicks(sheet->confirmationField(), " RESET ");
  ASSERT_TRUE(sheet->removeButton()->isEnabled());
  saveShot(*sheet, "reset-sheet.png");
  sheet->removeButton()->click();
  pump();

  QMessageBox* alert = sheet->discardAlert();
  ASSERT_NE(alert, nullptr) << "no question before discarding unsaved edits";
  EXPECT_EQ(alert->text(), "Discard unsaved edits and reset?");
  EXPECT_EQ(envelopes(), 1) << "reset before the question was answered";
  // Picked by its label, so the test does not depend on the order in which the message box lists
  // its buttons.
  QPushButton* discard = nullptr;
  for (QAbstractButton* button : alert->buttons())
    if (button->text() == "Discard Unsaved Edits and Reset")
      discard = qobject_cast<QPushButton*>(button);
  ASSERT_NE(discard, nullptr);
  discard->click();
  pump();

  EXPECT_EQ(envelopes(), 0);
  EXPECT_FALSE(vault().hasPassword());
  // The reset removes its own precondition, so the single row left is the one about the missing
  // password.
  EXPECT_EQ(pane.emergencyRows(), QStringList{"No Note Password is set."});
  EXPECT_FALSE(fs::exists(paths_.journalURL() / "0190a1b2-c3d4-7e5f-8a9b-00000000000f.jsonl"));
  EXPECT_EQ(pane.resetSheet(), nullptr);
  EXPECT_EQ(env().sync()->quiesceDepth, 0) << "sync left quiesced";
  EXPECT_FALSE(model()->isResetting());
}

// The edits are discarded before the password is deleted, so a refusal in between cannot bring
// them back, and the error has to say so.
TEST_F(PrivacySettingsTest, ARefusalAfterTheDiscardSaysTheEditsAreGone) {
  orphanSealedPair("0190a1b2-c3d4-7e5f-8a9b-00000000000e");
  makeLibrary(true);
  model()->setResetPhrase("reset");
  // The first run refuses and leaves the plan that the second run must be given. The phrase stays
  // in the model for both.
  EXPECT_EQ(reset(), false);
  const auto plan = model()->pendingJournalDiscard();
  ASSERT_NE(plan, nullptr);
  // The deletion refuses once the edits are gone, as when another program trashed a note.
  model()->discardJournals =
      [this, inner = model()->discardJournals](const PrivacySettingsModel::Plan& p) {
        // The original step was copied into the capture before being replaced, so the journals
        // really are deleted first. The trashed note appears only then, after the earlier checks
        // have passed, and is met by the deletion itself.
        inner(p);
        const std::string id = insert("# Trashed meanwhile");
        exec(env().database(), "UPDATE note SET location = 'trash' WHERE id = ?", id);
      };
  EXPECT_EQ(reset(plan), false);
  EXPECT_EQ(model()->resetError(),
            "Empty Trash yourself before deleting the notes password. The unsaved edits were "
            "discarded; no notes were deleted.");
  EXPECT_TRUE(log_.contains("note password reset stopped: other"));
  // The envelope survives, so the notes still open with the old password although the edits are
  // gone.
  EXPECT_EQ(envelopes(), 1);
  EXPECT_TRUE(vault().hasPassword());
  EXPECT_FALSE(model()->isResetting());
  EXPECT_EQ(env().sync()->quiesceDepth, 0);
}

TEST_F(PrivacySettingsTest, TheChangeSheetGivesBackItsUnitAndClearsWhatWasTypedHoweverItCloses) {
  makeLibrary(true);
  QWidget window;
  auto* pane = new PrivacySettingsPane(env(), &window);
  window.show();
  pump();
  const auto depth = vault().authenticationDepth();
  ASSERT_TRUE(pane->changeButton()->isEnabled());
  // Cancel goes first because success changes the password: "pw" must still be the current one
  // when the second pass types it.
  for (bool succeed : {false, true}) {
    SCOPED_TRACE(succeed ? "success" : "cancel");
    pane->changeButton()->click();
    pump();
    PasswordSheetView* view = pane->changeSheetView();
    ASSERT_NE(view, nullptr);
    EXPECT_EQ(view->windowTitle(), "Change Note Password");
    EXPECT_EQ(vault().authenticationDepth(), depth + 1);
    // Holds the model beyond the pane's own reference, so its fields can be read after the sheet
    // has closed.
    auto sheet = pane->changeSheet();
    QTest::keyClicks(view->fields()[0], succeed ? "pw" : "typed");
    if (succeed) {
      QTest::keyClicks(view->fields()[1], "next");
      QTest::keyClicks(view->fields()[2], "next");
      view->primaryButton()->click();
    } else {
      view->cancelButton()->click();
    }
    pump();
    EXPECT_EQ(pane->changeSheet(), nullptr);
    // Joining the three strings checks them all at once: the result is empty only if each of them
    // is.
    EXPECT_EQ(sheet->password() + sheet->newPassword() + sheet->confirmation(), "");
    EXPECT_EQ(vault().authenticationDepth(), depth);
  }
  // The new password opens the notes.
  vault().relock();
  // The vault was relocked first; otherwise it could still be open from the change, and unlocking
  // would prove nothing about "next".
  std::optional<std::exception_ptr> unlocked;
  vault().unlock("next", [&](std::exception_ptr e) { unlocked = e; });
  runUntilIdle();
  ASSERT_TRUE(unlocked.has_value());
  EXPECT_EQ(*unlocked, nullptr);
}

// The relock delays run 0, 60, 300, 900 and 3600 seconds, so index 3 stands for 900, shown as "15
// minutes".
TEST_F(PrivacySettingsTest, TheDelayPickersWriteTheChosenDelay) {
  makeLibrary(true);
  PrivacySettingsPane pane(env());
  pane.show();
  pump();
  // App Lock turned on (the authenticator says yes): the toggle and its picker follow.
  pane.appLockToggle()->click();
  pump();
  EXPECT_TRUE(env().appLock().isEnabled());
  EXPECT_TRUE(pane.appLockToggle()->isChecked());
  EXPECT_TRUE(pane.appLockPicker()->isEnabled());
  EXPECT_EQ(pane.model()->appLockMessage(), std::nullopt);
  EXPECT_EQ(pane.relockPicker()->count(), 5);
  pane.relockPicker()->setCurrentIndex(3);
  // Qt emits activated() only for a choice made by the user, not for setCurrentIndex(), so the
  // test sends it by hand after moving the index.
  emit pane.relockPicker()->activated(3);
  // A separate Settings object reads the database, which shows that the delay was stored and not
  // merely kept in the pane's model.
  EXPECT_EQ(Settings(env().database()).noteRelockDelay(), 900);
  EXPECT_EQ(pane.model()->noteRelockDelay(), 900);
  EXPECT_EQ(pane.relockPicker()->currentText(), "15 minutes");
  EXPECT_EQ(pane.emergencyRows(), QStringList{"Nothing stands in the way of a reset."});
  EXPECT_TRUE(pane.resetButton()->isEnabled());
  saveShot(pane, "privacy-settings.png");
}

// A change of App Lock the desktop's authentication refused: the reason is read out with the
// keyboard on it. It used to change a label's text only, which nothing passed on to be heard.
TEST_F(PrivacySettingsTest, ARefusedAppLockChangePutsTheKeyboardOnItsReason) {
  // Reports that it can authenticate, so the toggle gets as far as asking, and then fails at once
  // within the call.
  class NoAuthenticator final : public AppAuthenticator {
   public:
    bool canAuthenticate() override { return true; }
    void authenticate(const std::string&,
                      std::function<void(AuthenticationOutcome)> done) override {
      done(AuthenticationOutcome::failed);
    }
    void cancel() override {}
  };
  // Must be replaced before makeLibrary(), which hands the pointer to the environment as it opens.
  authenticator_ = std::make_shared<NoAuthenticator>();
  makeLibrary(true);
  PrivacySettingsPane pane(env());
  pane.show();
  pane.activateWindow();
  pump();
  pane.appLockToggle()->setFocus(Qt::TabFocusReason);
  ASSERT_TRUE(pane.appLockToggle()->hasFocus());
  // The counter is shared by the whole process, so only its increase is compared: exactly one
  // alert for one refusal.
  const int alerts = assistiveAlertsSent();
  QTest::keyClick(pane.appLockToggle(), Qt::Key_Space);
  pump();
  EXPECT_FALSE(env().appLock().isEnabled());
  EXPECT_FALSE(pane.appLockToggle()->isChecked());
  EXPECT_EQ(pane.appLockMessageLabel()->text(), "That did not work, so nothing changed.");
  EXPECT_TRUE(pane.appLockMessageLabel()->hasFocus());
  EXPECT_EQ(assistiveAlertsSent(), alerts + 1);
  saveShot(pane, "privacy-settings-app-lock-refused.png");
}

}  // namespace
}  // namespace kivo::test
