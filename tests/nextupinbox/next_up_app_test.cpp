// The Next Up card of a main window in the running application, on the manual clock: the
// timer's notification through the desktop, and the empty card's voice note.
#include <gtest/gtest.h>

#include <QPushButton>
#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "app/notewindows/fixture.h"
#include "app/reminders/fake_notification_center.h"
#include "app/voiceui/voice_fixture.h"
#include "appmodel/main_window_host.h"
#include "nextup/next_up_model.h"
#include "nextup/next_up_panel.h"
#include "voiceui/voice_capture_model.h"
#include "voiceui/voice_panel_controller.h"

namespace kivo::test {
namespace {

using namespace std::chrono_literals;
using Kind = NextUpModel::TimerState::Kind;

// The application over a library of its own whose notifications go to a fake desktop and
// whose voice notes use a scripted engine, with one main window.
class NextUpAppTest : public NoteWindowsTest {
 protected:
  NextUpAppTest() {
    app_.reset();
    AppEnvironment::Inputs in = inputs();
    in.authenticator = std::make_shared<YesAuthenticator>();
    in.notificationCenter = center_;
    app_ = std::make_unique<AppModel>(
        std::make_unique<AppEnvironment>(std::move(in)), defaults_, true,
        [this](AppEnvironment& environment) {
          VoiceCaptureModel::Options options;
          options.engineFactory = [] { return std::make_shared<ScriptedVoiceEngine>(); };
          options.preflight = std::make_shared<ScriptedPreflight>();
          options.locale = "en-US";
          return std::make_unique<VoiceCaptureModel>(environment, options);
        });
    window_ = scenes().openMainWindow();
    run();
    button_ = window_->findChild<NextUpToolbarButton*>();
  }
  ~NextUpAppTest() override {
    button_ = nullptr;
    delete window_.data();
    run();
  }

  void run() {
    for (int i = 0; i < 4; ++i) {
      runUntilIdle();
      settle();
    }
  }
  NextUpModel& nextUp() { return button_->model(); }
  NextUpPanel* panel() { return button_->panel(); }
  // Note ▸ "Next Up", as a person chooses it.
  void showNextUp() {
    QAction* item = itemTitled(*menuTitled(*window_->findChild<QMenuBar*>(), "Note"), "Next Up");
    ASSERT_NE(item, nullptr);
    ASSERT_TRUE(item->isEnabled());
    item->trigger();
    run();
    ASSERT_TRUE(nextUp().isPresented());
    ASSERT_NE(panel(), nullptr);
  }
  void startTimerFromTheCard() {
    ASSERT_NO_FATAL_FAILURE(showNextUp());
    ASSERT_NE(panel()->button("2-Minute Timer"), nullptr);
    panel()->button("2-Minute Timer")->click();
    run();
    ASSERT_EQ(nextUp().timerState().kind, Kind::running);
  }
  // The focus timers the desktop holds, waiting or shown.
  std::vector<std::string> timers() const {
    std::vector<std::string> found;
    for (const std::string& id : center_->pending)
      if (id.starts_with("timer:")) found.push_back(id);
    for (const std::string& id : center_->delivered)
      if (id.starts_with("timer:")) found.push_back(id);
    return found;
  }
  bool tookBack(const std::string& id) const {
    return std::count(center_->calls.begin(), center_->calls.end(), "removePending:" + id) == 1;
  }
  std::int64_t ledgerRows(const std::string& id) {
    return *scalar<std::int64_t>(app().environment().database(),
                                 "SELECT count(*) FROM notification_ledger WHERE identifier = ?",
                                 id);
  }

  std::shared_ptr<FakeNotificationCenter> center_ = std::make_shared<FakeNotificationCenter>();
  QPointer<MainWindowHost> window_;
  NextUpToolbarButton* button_ = nullptr;
};

TEST_F(NextUpAppTest, TheTimerRingsThroughTheDesktopUnlessTheCardOpensAtItsEnd) {
  ASSERT_NE(button_, nullptr);
  // In the background: the card stays closed at the end and the desktop's notification rings.
  nextUp().isAppActive = [] { return false; };
  ASSERT_NO_FATAL_FAILURE(startTimerFromTheCard());
  ASSERT_EQ(timers().size(), 1u) << "the timer's end is handed to the desktop";
  const std::string ringing = timers().front();
  EXPECT_EQ(ledgerRows(ringing), 1);
  nextUp().setPresented(false);
  clock_.advance(NextUpModel::timerLength);
  run();
  EXPECT_EQ(nextUp().timerState().kind, Kind::finished);
  EXPECT_FALSE(nextUp().isPresented());
  EXPECT_FALSE(tookBack(ringing)) << "the notification stays and rings";
  // "Dismiss" takes it back, and its ledger row.
  ASSERT_NO_FATAL_FAILURE(showNextUp());
  ASSERT_NE(panel()->button("Dismiss"), nullptr);
  panel()->button("Dismiss")->click();
  run();
  EXPECT_TRUE(tookBack(ringing));
  EXPECT_EQ(ledgerRows(ringing), 0);
  EXPECT_TRUE(timers().empty());

  // In front at the end: the card opens and the desktop shows nothing.
  nextUp().isAppActive = [] { return true; };
  nextUp().canPresentOnTimerEnd = [] { return true; };
  ASSERT_NO_FATAL_FAILURE(startTimerFromTheCard());
  ASSERT_EQ(timers().size(), 1u);
  const std::string shownHere = timers().front();
  nextUp().setPresented(false);
  clock_.advance(NextUpModel::timerLength);
  run();
  EXPECT_TRUE(nextUp().isPresented());
  EXPECT_TRUE(tookBack(shownHere));
  EXPECT_TRUE(timers().empty());
  saveScreenshot(panel()->grab(), "next-up-times-up.png");
  panel()->button("Dismiss")->click();
  run();

  // A window that closes while its timer runs takes the notification back.
  ASSERT_NO_FATAL_FAILURE(startTimerFromTheCard());
  ASSERT_EQ(timers().size(), 1u);
  const std::string closing = timers().front();
  button_ = nullptr;
  window_->close();
  run();
  EXPECT_TRUE(tookBack(closing));
  EXPECT_TRUE(timers().empty());
  EXPECT_EQ(ledgerRows(closing), 0);
}

TEST_F(NextUpAppTest, TheEmptyCardOffersAVoiceNoteAndItsButtonStartsOne) {
  ASSERT_NE(button_, nullptr);
  ASSERT_NO_FATAL_FAILURE(showNextUp());
  EXPECT_TRUE(panel()->texts().contains("Nothing is waiting."));
  QPushButton* voice = panel()->button("Capture Voice Note");
  ASSERT_NE(voice, nullptr) << "the empty card offers a voice note";
  saveScreenshot(panel()->grab(), "next-up-empty.png");
  voice->click();
  run();
  EXPECT_FALSE(nextUp().isPresented()) << "the card makes way for the voice panel";
  EXPECT_TRUE(app().isMakingVoiceNote());
  ASSERT_NE(app().voicePanel().panel(), nullptr);
  EXPECT_TRUE(app().voicePanel().panel()->isVisible());

  // With a note waiting the card offers it instead.
  app().voice().cancel();
  run();
  newNote("Errands\n- [ ] milk\n");
  nextUp().present();
  run();
  EXPECT_EQ(panel()->button("Capture Voice Note"), nullptr);
}

}  // namespace
}  // namespace kivo::test
