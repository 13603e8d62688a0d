#include <gtest/gtest.h>

#include <QAccessible>
#include <QLabel>
#include <QMenu>
#include <QMenuBar>
#include <QPushButton>
#include <QTest>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "app/notes_password.h"
#include "appmodel/main_window_host.h"
#include "commands/voice_commands_app.h"
#include "crypto/crypto_envelope.h"
#include "mainwindow/main_window_state.h"
#include "menus/menu_mnemonics.h"
#include "tests/app/notewindows/fixture.h"
#include "tests/app/voiceui/voice_fixture.h"
#include "voice/voice_capture.h"
#include "voiceui/voice_capture_panel.h"
#include "voiceui/voice_panel_controller.h"

namespace kivo::test {
namespace {

using Kind = VoiceCaptureModel::State::Kind;

// The running application over a library with a notes password (unlocked), whose voice notes
// use a scripted engine and preflight.
class VoicePanelAppTest : public NoteWindowsTest {
 protected:
  VoicePanelAppTest() {
    app_.reset();
    storeNotesPassword(openDatabase());
    AppEnvironment::Inputs in = inputs(false);
    in.authenticator = std::make_shared<YesAuthenticator>();
    app_ = std::make_unique<AppModel>(
        std::make_unique<AppEnvironment>(std::move(in)), defaults_, true,
        [this](AppEnvironment& environment) {
          VoiceCaptureModel::Options options;
          options.engineFactory = [this]() -> std::shared_ptr<VoiceEngine> {
            auto made = std::make_shared<ScriptedVoiceEngine>();
            made->atStart = {VoiceEvent::transcript("Buy oat milk", true)};
            engines.push_back(made);
            return made;
          };
          options.preflight = preflight;
          options.locale = "en-US";
          return std::make_unique<VoiceCaptureModel>(environment, options);
        });
    app_->beep = [this] { ++beeps_; };
    std::optional<std::exception_ptr> unlocked;
    app_->environment().vault().unlock("pw", [&](std::exception_ptr e) { unlocked = e; });
    run();
    EXPECT_TRUE(unlocked && *unlocked == nullptr);
  }

  // The model's main-thread work, then Qt's.
  void run() {
    for (int i = 0; i < 4; ++i) {
      runUntilIdle();
      settle();
    }
  }
  VoiceCaptureModel& voice() { return app_->voice(); }
  VoicePanelWindow* panel() { return app_->voicePanel().panel(); }
  QMenu& menu(MainWindowHost& window, const QString& title) {
    return *menuTitled(*window.findChild<QMenuBar*>(), title);
  }
  // The titles of a menu's items, separators left out.
  static QStringList titles(QMenu& menu) {
    emit menu.aboutToShow();
    QStringList found;
    for (QAction* action : menu.actions())
      if (!action->isSeparator()) found << MenuMnemonics::plain(action->text());
    return found;
  }
  MainWindowHost& mainWindow() {
    if (!window_) {
      window_ = scenes().openMainWindow();
      settle();
    }
    return *window_;
  }
  void captureVoiceNote() {
    QAction* item = itemTitled(menu(mainWindow(), "File"), "Capture Voice Note");
    ASSERT_NE(item, nullptr);
    ASSERT_TRUE(item->isEnabled());
    item->trigger();
    run();
  }

  std::shared_ptr<ScriptedPreflight> preflight = std::make_shared<ScriptedPreflight>();
  std::vector<std::shared_ptr<ScriptedVoiceEngine>> engines;
  MainWindowHost* window_ = nullptr;
};

TEST_F(VoicePanelAppTest, CaptureVoiceNoteListensInAFloatingPanelAndStopOpensTheNote) {
  const QStringList file = titles(menu(mainWindow(), "File"));
  const auto thought = file.indexOf("Capture Thought");
  ASSERT_GE(thought, 0);
  EXPECT_EQ(file.value(thought + 1), "Capture Voice Note");
  EXPECT_TRUE(itemTitled(menu(mainWindow(), "File"), "Capture Voice Note")->shortcut().isEmpty());

  captureVoiceNote();
  ASSERT_NE(panel(), nullptr);
  VoicePanelWindow& shown = *panel();
  EXPECT_TRUE(shown.isVisible());
  EXPECT_EQ(shown.windowTitle(), "Voice Note");
  EXPECT_TRUE(shown.windowFlags().testFlag(Qt::Tool));
  EXPECT_TRUE(shown.windowFlags().testFlag(Qt::WindowStaysOnTopHint));
  EXPECT_TRUE(shown.testAttribute(Qt::WA_MacAlwaysShowToolWindow));
  VoiceCapturePanel& content = *shown.content();
  EXPECT_EQ(content.messageLabel()->text(), "Listening…");
  EXPECT_EQ(content.liveTextLabel()->text(), "Buy oat milk");
  ASSERT_NE(content.button("Cancel"), nullptr);
  ASSERT_NE(content.button("Stop"), nullptr);
  EXPECT_EQ(content.liveTextScroll()->maximumHeight(), 160);
  EXPECT_EQ(content.width(), 340);
  saveScreenshot(shown.grab(), "voice-panel-listening.png");

  // The live text follows the dictation in the same panel.
  engines[0]->stream->yield(VoiceEvent::transcript("and bread", false));
  clock_.advance(std::chrono::milliseconds(100));
  run();
  ASSERT_EQ(panel(), &shown);
  EXPECT_EQ(content.liveTextLabel()->text(), "Buy oat milk and bread");
  EXPECT_TRUE(itemTitled(menu(mainWindow(), "File"), "Capture Voice Note")->isEnabled() == false)
      << "one voice note at a time";

  const std::string id = *voice().capture()->noteId();
  QPointer<VoicePanelWindow> closing = &shown;
  content.button("Stop")->click();
  run();
  EXPECT_EQ(voice().state().kind, Kind::done);
  EXPECT_TRUE(closing.isNull()) << "the panel closes by itself";
  EXPECT_EQ(mainWindow().state()->model().focusedNoteID(), id) << "the new note is shown";
  EXPECT_FALSE(app().isMakingVoiceNote());
}

TEST_F(VoicePanelAppTest, TheTraysVoiceNoteListensLikeTheMenuItem) {
  mainWindow();
  CaptureMenuBarActions actions = scenes().menuBarActions();
  ASSERT_FALSE(actions.voiceNoteDisabled());
  actions.voiceNote();
  run();
  ASSERT_NE(panel(), nullptr);
  EXPECT_TRUE(panel()->isVisible());
  EXPECT_EQ(voice().state().kind, Kind::listening);
  EXPECT_EQ(panel()->content()->messageLabel()->text(), "Listening…");
  EXPECT_TRUE(actions.voiceNoteDisabled()) << "one voice note at a time";
  panel()->content()->button("Cancel")->click();
  run();
  EXPECT_FALSE(actions.voiceNoteDisabled());
}

TEST_F(VoicePanelAppTest, AnOutcomeStaysWithOKAndTheCloseButtonOnlyAsksTheModel) {
  preflight->answer = VoiceAvailability::unsupportedLocale();
  captureVoiceNote();
  ASSERT_NE(panel(), nullptr);
  VoiceCapturePanel& content = *panel()->content();
  const QString message = "Voice notes are not available for your language yet.";
  EXPECT_EQ(content.messageLabel()->text(), message);
  EXPECT_EQ(content.messageLabel()->accessibleDescription(), message) << "read out";
  ASSERT_NE(content.button("OK"), nullptr);
  EXPECT_EQ(content.button("OK"), content.defaultButton());
  saveScreenshot(panel()->grab(), "voice-panel-unavailable.png");

  // The title bar's close button dismisses; the panel goes once the state changed.
  QPointer<VoicePanelWindow> shown = panel();
  EXPECT_FALSE(shown->close());
  EXPECT_EQ(voice().state().kind, Kind::idle);
  run();
  EXPECT_TRUE(shown.isNull());

  // While listening it cancels the voice note, and Return in the message stops nothing.
  preflight->answer = VoiceAvailability::ready();
  captureVoiceNote();
  ASSERT_NE(panel(), nullptr);
  shown = panel();
  EXPECT_FALSE(shown->close());
  EXPECT_NE(shown.data(), nullptr);
  run();
  EXPECT_TRUE(shown.isNull());
  EXPECT_EQ(voice().state().kind, Kind::idle);
  EXPECT_EQ(engines.back()->cancels, 1);
  EXPECT_EQ(engines.back()->finishes, 0);

  // Return is Stop while listening.
  captureVoiceNote();
  ASSERT_NE(panel(), nullptr);
  QTest::keyClick(panel()->content(), Qt::Key_Return);
  run();
  EXPECT_EQ(voice().state().kind, Kind::done);
  EXPECT_EQ(engines.back()->finishes, 1);
  EXPECT_EQ(panel(), nullptr);
}

// Without the speech model, which this computer cannot download, the panel names the package that
// brings it.
TEST_F(VoicePanelAppTest, AMissingSpeechModelIsNamedWithItsPackage) {
  preflight->answer = VoiceAvailability::modelNotInstalled("en-US");
  captureVoiceNote();
  ASSERT_NE(panel(), nullptr);
  VoiceCapturePanel& content = *panel()->content();
  EXPECT_EQ(content.messageLabel()->text(),
            "Voice notes need the speech model for English (United States). Install "
            "pocketsphinx-en-us, then try again.");
  ASSERT_NE(content.button("OK"), nullptr);
  EXPECT_EQ(content.button("Download"), nullptr);
  saveScreenshot(panel()->grab(), "voice-panel-model-not-installed.png");
  content.button("OK")->click();
  run();
  EXPECT_EQ(panel(), nullptr);
  EXPECT_EQ(preflight->downloads, 0);
  EXPECT_TRUE(engines.empty());
}

TEST_F(VoicePanelAppTest, TheSpeechModelQuestionBecomesTheDownloadThenGoesWithCancel) {
  preflight->answer = VoiceAvailability::needsModelDownload("en-US");
  preflight->downloadAnswers = false;
  captureVoiceNote();
  ASSERT_NE(panel(), nullptr);
  VoicePanelWindow* shown = panel();
  EXPECT_EQ(shown->content()->messageLabel()->text(),
            "Voice notes need the speech model for English (United States). Download it now?");
  ASSERT_NE(shown->content()->button("Not Now"), nullptr);
  ASSERT_EQ(shown->content()->button("Download"), shown->content()->defaultButton());
  saveScreenshot(shown->grab(), "voice-panel-question.png");

  // Escape is "Not Now": the panel goes and nothing is downloaded.
  QTest::keyClick(shown->content(), Qt::Key_Escape);
  run();
  EXPECT_EQ(panel(), nullptr);
  EXPECT_EQ(preflight->downloads, 0);
  EXPECT_FALSE(app().isMakingVoiceNote());

  captureVoiceNote();
  ASSERT_NE(panel(), nullptr);
  shown = panel();
  shown->content()->button("Download")->click();
  run();
  ASSERT_EQ(panel(), shown) << "the same panel shows the progress";
  EXPECT_EQ(shown->content()->messageLabel()->text(), "Downloading the speech model…");
  EXPECT_NE(shown->content()->button("Cancel"), nullptr);
  EXPECT_EQ(shown->content()->button("Download"), nullptr);
  EXPECT_EQ(shown->content()->button("Not Now"), nullptr);
  saveScreenshot(shown->grab(), "voice-panel-downloading.png");
  shown->content()->button("Cancel")->click();
  run();
  EXPECT_EQ(panel(), nullptr);
  EXPECT_FALSE(app().isMakingVoiceNote());
  std::exchange(preflight->heldDownload, nullptr)();
  run();
  EXPECT_EQ(panel(), nullptr) << "a download ending later changes nothing";
  EXPECT_TRUE(engines.empty());
}

TEST_F(VoicePanelAppTest, LockingTheDictatedNoteShowsTheNoteWasDiscarded) {
  captureVoiceNote();
  ASSERT_EQ(voice().state().kind, Kind::listening);
  const std::string id = *voice().capture()->noteId();
  app().environment().flushAllSessions();
  bool locked = false;
  app().environment().lockNotes({id}, [&](NoteLockOutcome, std::exception_ptr error) {
    EXPECT_FALSE(error);
    locked = true;
  });
  run();
  ASSERT_TRUE(locked);
  ASSERT_NE(panel(), nullptr);
  EXPECT_EQ(panel()->content()->messageLabel()->text(),
            "The note was locked, so the voice note was discarded.");
  ASSERT_NE(panel()->content()->button("OK"), nullptr);
  clock_.advance(std::chrono::milliseconds(100));
  run();
  EXPECT_FALSE(app().isMakingVoiceNote()) << "the failed capture was taken off";
  saveScreenshot(panel()->grab(), "voice-panel-discarded.png");
  panel()->content()->button("OK")->click();
  run();
  EXPECT_EQ(panel(), nullptr);
}

TEST_F(VoicePanelAppTest, TheAppLockEngagingWhileListeningClosesThePanelAndCancels) {
  captureVoiceNote();
  ASSERT_NE(panel(), nullptr);
  const std::string id = *voice().capture()->noteId();
  lockApp();
  EXPECT_EQ(voice().state().kind, Kind::idle) << "at once";
  EXPECT_EQ(voice().capture(), nullptr);
  EXPECT_FALSE(app().isMakingVoiceNote());
  // Locked: neither item starts anything, and the model refuses as well.
  EXPECT_FALSE(CaptureVoiceNoteButton::isEnabled(&app()));
  EXPECT_FALSE(InsertVoiceNoteButton::isEnabled(&app(), /*editorEnabled=*/true));
  app().makeVoiceNote();
  run();
  EXPECT_EQ(panel(), nullptr);
  EXPECT_EQ(engines.size(), 1u);
  EXPECT_EQ(engines[0]->cancels, 1);
  EXPECT_EQ(count("SELECT count(*) FROM note WHERE location = 'trash'"), 1) << id;
}

TEST_F(VoicePanelAppTest, InsertVoiceNoteNeedsAnEnabledFocusedEditorAndNoLock) {
  const QStringList edit = titles(menu(mainWindow(), "Edit"));
  const auto typewriter = edit.indexOf("Typewriter Mode");
  ASSERT_GE(typewriter, 0);
  EXPECT_EQ(edit.value(typewriter + 1), "Insert Voice Note");
  QAction* insert = itemTitled(menu(mainWindow(), "Edit"), "Insert Voice Note");
  EXPECT_TRUE(insert->shortcut().isEmpty());
  EXPECT_FALSE(insert->isEnabled()) << "this window has no editor";
  insert->trigger();
  run();
  EXPECT_EQ(voice().state().kind, Kind::idle);
  EXPECT_FALSE(voice().isBusy());

  // The rule itself, case by case.
  EXPECT_TRUE(InsertVoiceNoteButton::isEnabled(&app(), true));
  EXPECT_FALSE(InsertVoiceNoteButton::isEnabled(&app(), false));
  EXPECT_FALSE(InsertVoiceNoteButton::isEnabled(nullptr, true));
  VoiceCapture::setInsertModeAvailable(false);
  EXPECT_FALSE(InsertVoiceNoteButton::isEnabled(&app(), true));
  VoiceCapture::setInsertModeAvailable(true);
  captureVoiceNote();
  EXPECT_FALSE(InsertVoiceNoteButton::isEnabled(&app(), true)) << "while a voice note is made";
  voice().cancel();
  run();
  EXPECT_TRUE(InsertVoiceNoteButton::isEnabled(&app(), true));
  lockApp();
  EXPECT_FALSE(InsertVoiceNoteButton::isEnabled(&app(), true));
  EXPECT_FALSE(itemTitled(menu(mainWindow(), "File"), "Capture Voice Note")->isEnabled());

  // Without an editor the application model inserts nowhere.
  unlockApp();
  app().insertVoiceNote(mainWindow().state(), nullptr);
  run();
  EXPECT_FALSE(voice().isBusy());
}

}  // namespace
}  // namespace kivo::test
