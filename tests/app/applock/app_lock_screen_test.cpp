/*
 * Takes the lock screen, the gate that swaps it with the content, and the window scrubber through
 * their states without a real login check. The lock's requests park in a scripted authenticator; a
 * test answers one, the manual executor is drained, and the widgets are then inspected. The gate
 * without a lock and the scrubber are tested on their own, with no authenticator at all.
 */
#include "applock/app_lock_screen.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QImage>
#include <QKeyEvent>
#include <QLabel>
#include <QPointer>
#include <QTest>
#include <QWindow>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "app/window_titles.h"
#include "app/qt_test_application.h"
#include "applock/app_lock_gate.h"
#include "foundation/clock.h"
#include "foundation/main_executor.h"
#include "store/settings.h"
#include "test_support/store_fixture.h"
#include "vault/app_lock.h"
#include "vault/vault_test_support.h"

namespace kivo::test {
namespace {

using Outcome = AuthenticationOutcome;

// An authenticator whose requests wait until the test answers them.
class ScriptedAuthenticator final : public AppAuthenticator {
 public:
  bool canAuthenticate() override { return true; }
  // Holds one request at a time: a second one made before an answer would replace the first
  // callback, while the list of reasons still counts both.
  void authenticate(const std::string& reason,
                    std::function<void(AuthenticationOutcome)> done) override {
    reasons.push_back(reason);
    pending = std::move(done);
  }
  void cancel() override {}
  void answer(Outcome outcome) {
    // The callback is moved out before it runs, so a request started from inside it lands in an
    // empty slot and is kept.
    auto done = std::exchange(pending, {});
    ASSERT_TRUE(done);
    done(outcome);
  }

  std::vector<std::string> reasons;
  std::function<void(AuthenticationOutcome)> pending;
};

// Handling one event may post another, so several passes are made. None of them waits, so work
// behind a longer timer is not reached.
void settle() {
  for (int i = 0; i < 5; ++i) QCoreApplication::processEvents();
}

// A lock that starts engaged (App Lock on at launch), over a library of its own.
class AppLockScreenTest : public StoreTest {
 protected:
  AppLockScreenTest() {
    // Stored before the lock is built, because the lock takes its starting state from it.
    Settings(db_).set(SettingKeys::appLockEnabled, true);
    // The first lambda reports zero seconds since the last input, so the user never looks idle to
    // this lock.
    lock_ = std::make_unique<AppLock>(
        Settings(db_), authenticator_, clock_, [] { return 0.0; }, [] { return true; }, main_);
  }
  // Drains the executor after the callback, so that the lock's new state can be checked as soon as
  // this returns.
  void answer(Outcome outcome) {
    authenticator_.answer(outcome);
    main_.runUntilIdle();
  }

  // Members are destroyed in reverse order: the lock goes before the executor, clock and
  // authenticator it was given, and the Qt application goes last.
  QtApplication qt_;
  ScriptedAuthenticator authenticator_;
  ManualClock clock_;
  ManualMainExecutor main_;
  std::unique_ptr<AppLock> lock_;
};

TEST_F(AppLockScreenTest, TheScreenPromptsOnceShowsFailuresInOrangeAndUnlocksOnReturn) {
  QWidget window;
  window.resize(640, 420);
  AppLockGate* gate = AppLockGate::fillWindow(&window, lock_.get(), {640, 420}, {360, 260});
  auto* content = new QLabel("Secret note text");
  gate->setContent(content);
  ASSERT_TRUE(gate->isCovered());
  AppLockScreen* screen = gate->lockScreen();
  ASSERT_NE(screen, nullptr);
  // The window lives on the stack, so Qt must not delete it when it closes.
  window.setAttribute(Qt::WA_DeleteOnClose, false);
  window.show();
  settle();

  EXPECT_TRUE(screen->isVisible());
  EXPECT_FALSE(content->isVisible());
  // 260 is the height in the second size given to fillWindow above.
  EXPECT_GE(screen->minimumHeight(), 260);
  // Hidden and empty labels are skipped, so the comparison also proves that no failure notice is
  // up before the first attempt.
  std::vector<QString> texts;
  for (QLabel* label : screen->findChildren<QLabel*>()) {
    if (label->isVisible() && !label->text().isEmpty()) texts.push_back(label->text());
  }
  EXPECT_EQ(texts, (std::vector<QString>{"Kivo Notes is locked",
                                         "Use your login password to open your notes."}));
  EXPECT_EQ(screen->unlockButton()->text(), "Unlock");

  // Appearing asks once, and the button waits while the request is up.
  EXPECT_EQ(authenticator_.reasons, std::vector<std::string>{"Unlock Kivo Notes"});
  EXPECT_FALSE(screen->unlockButton()->isEnabled());
  answer(Outcome::failed);
  ASSERT_TRUE(screen->noticeLabel()->isVisible());
  EXPECT_EQ(screen->noticeLabel()->text(),
            "That did not work. Try again with your fingerprint or your password.");
  EXPECT_EQ(screen->noticeLabel()->palette().color(QPalette::WindowText), QColor(255, 149, 0));
  EXPECT_TRUE(screen->unlockButton()->isEnabled());
  // Showing again in the same activation asks no more.
  screen->hide();
  screen->show();
  settle();
  EXPECT_EQ(authenticator_.reasons.size(), 1u);

  const QImage shot = window.grab().toImage();
  if (const char* dir = std::getenv("KIVO_SCREENSHOT_DIR")) {
    shot.save(QString::fromUtf8(dir) + "/app-lock-screen.png");
  }

  // Return starts the unlock; a cancelled request leaves no notice.
  window.activateWindow();
  window.windowHandle()->requestActivate();
  // The platform grants focus asynchronously, so the loop allows up to fifty passes and then goes
  // on either way.
  for (int i = 0; i < 50 && QGuiApplication::focusWindow() != window.windowHandle(); ++i) {
    QCoreApplication::processEvents();
  }
  // The key is sent to the window and not to the button, so Return has to work without the button
  // being the target.
  QTest::keyClick(&window, Qt::Key_Return);
  settle();
  ASSERT_EQ(authenticator_.reasons.size(), 2u);
  answer(Outcome::cancelled);
  // The notice from the failed attempt was still up before this one, so it must have been taken
  // down, not merely left unset.
  EXPECT_FALSE(screen->noticeLabel()->isVisible());
  EXPECT_TRUE(lock_->isLocked());

  screen->unlockButton()->click();
  // No events are processed between the click and this check: the request has to start within the
  // click itself.
  ASSERT_EQ(authenticator_.reasons.size(), 3u);
  answer(Outcome::success);
  settle();
  EXPECT_FALSE(gate->isCovered());
  EXPECT_TRUE(content->isVisible());
}

// A gate given a null lock has no lock screen, so its callers must allow for a null pointer there.
TEST(AppLockGateTest, WithoutALockTheContentAlwaysShows) {
  QtApplication qt;
  AppLockGate gate(nullptr);
  auto* content = new QLabel("Note");
  gate.setContent(content);
  gate.show();
  EXPECT_FALSE(gate.isCovered());
  EXPECT_EQ(gate.lockScreen(), nullptr);
  EXPECT_TRUE(content->isVisible());
}

// An evenly filled icon can be recognised later by a single pixel, even if the icon object was
// copied or rebuilt.
QIcon someIcon(Qt::GlobalColor color) {
  QPixmap pixmap(16, 16);
  pixmap.fill(color);
  return QIcon(pixmap);
}

QRgb centreOf(const QIcon& icon) { return icon.pixmap(16, 16).toImage().pixel(8, 8); }

TEST(AppLockWindowScrubberTest, ScrubbingHidesEveryTitleAndRestoringKeepsWhatChangedMeanwhile) {
  QtApplication qt;
  // Each flag changes one thing between scrubbing and restoring; the row with none set is the
  // plain round trip.
  struct Case {
    const char* what;
    bool scrubTwice;
    bool retitledWhileLocked;
    bool closedWhileLocked;
  };
  const Case cases[] = {
      {"plain", false, false, false},
      {"scrubbed twice", true, false, false},
      {"retitled while locked", false, true, false},
      {"closed while locked", false, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    AppLockWindowScrubber scrubber;
    auto window = std::make_unique<QWidget>();
    window->setWindowTitle("Groceries");
    window->setWindowIconText("Groceries");
    window->setWindowIcon(someIcon(Qt::red));
    QPointer<QWidget> watched(window.get());

    scrubber.scrub({window.get()});
    // The second scrub meets a title that is already replaced. Were that saved over the first,
    // restoring would bring back the application's name and not "Groceries".
    if (c.scrubTwice) scrubber.scrub({window.get()});
    EXPECT_EQ(window->windowTitle(), appNameTitle());
    EXPECT_EQ(window->windowIconText(), appNameTitle());
    // Equal cache keys mean that both icons share the same data, so lockImage() must hand out one
    // icon and not draw a new one per call.
    EXPECT_EQ(window->windowIcon().cacheKey(), AppLockWindowScrubber::lockImage().cacheKey());
    if (c.retitledWhileLocked) window->setWindowTitle("Another Note");
    // Destroys the window while the scrubber still has it on record, so restoring must not touch
    // it.
    if (c.closedWhileLocked) window.reset();

    scrubber.restore();
    EXPECT_TRUE(scrubber.isEmpty());
    if (c.closedWhileLocked) {
      EXPECT_TRUE(watched.isNull());
      continue;
    }
    // A title set while locked wins over the saved one. The icon text and icon were not changed
    // meanwhile, so they go back to their saved values.
    EXPECT_EQ(window->windowTitle(), c.retitledWhileLocked ? "Another Note" : "Groceries");
    EXPECT_EQ(window->windowIconText(), "Groceries");
    EXPECT_EQ(centreOf(window->windowIcon()), QColor(Qt::red).rgb());
  }
}

TEST(AppLockWindowScrubberTest, TheLockImageIsALockOnTheWindowBackground) {
  QtApplication qt;
  const QImage image = AppLockWindowScrubber::lockImage().pixmap(128, 128).toImage();
  // The positions below are absolute, so the size must be exact: (2, 2) and (125, 125) lie near
  // opposite corners, and (64, 80) is 16 pixels under the middle.
  ASSERT_EQ(image.size(), QSize(128, 128));
  const QColor background = QApplication::palette().color(QPalette::Window);
  EXPECT_EQ(image.pixelColor(2, 2).rgb(), background.rgb());
  EXPECT_EQ(image.pixelColor(125, 125).rgb(), background.rgb());
  // The lock's body sits just below the centre.
  EXPECT_NE(image.pixelColor(64, 80).rgb(), background.rgb());
}

}  // namespace
}  // namespace kivo::test
