#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include <QCoreApplication>
#include <QDBusConnection>
#include <QElapsedTimer>
#include <QProcess>
#include <QTimer>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>

#include "app/capture/fake_portal.h"
#include "app/capture/fake_registrar.h"
#include "app/capture/fake_window_manager.h"
#include "app/capture/xvfb_server.h"
#include "app/qt_test_application.h"
#include "captureui/capture_hot_key_controller.h"
#include "captureui/global_hot_key.h"
#include "captureui/key_positions.h"
#include "captureui/x11_active_window.h"
#include "foundation/user_defaults.h"
#include "test_support/private_bus.h"
#include "test_support/temp_dir.h"

namespace kivo {
namespace {

constexpr KeyCombo kControlOptionK{40, KeyCombo::control | KeyCombo::option};
using test::FakeRegistrar;

class HotKeyControllerTest : public ::testing::Test {
 protected:
  test::TempDir temp_;
  UserDefaults defaults_{temp_.path() / "defaults", "test"};
  CaptureSettings settings_{defaults_, false};
  FakeRegistrar registrar_;
  int presses_ = 0;
  CaptureHotKeyController controller_{settings_, registrar_, [this] { ++presses_; }};
};

TEST_F(HotKeyControllerTest, RefreshFollowsTheSwitchAndKeepsOneRegistration) {
  controller_.refresh();
  controller_.refresh();
  EXPECT_EQ(registrar_.held, KeyCombo::defaultCombo());
  ASSERT_TRUE(registrar_.press);
  registrar_.press();
  EXPECT_EQ(presses_, 1);
  EXPECT_FALSE(controller_.lastError());

  // A refusal leaves nothing registered and the shortcut on; switching off clears the error.
  registrar_.refuseAll = true;
  controller_.refresh();
  EXPECT_EQ(controller_.lastError(), "This shortcut is used by another app.");
  EXPECT_FALSE(registrar_.held);
  EXPECT_TRUE(settings_.shortcutEnabled());
  settings_.setShortcutEnabled(false);
  controller_.refresh();
  EXPECT_FALSE(controller_.lastError());
  EXPECT_FALSE(registrar_.held);
}

TEST_F(HotKeyControllerTest, ATakenComboKeepsTheOldOneRegisteredAndStored) {
  controller_.refresh();
  registrar_.taken = kControlOptionK;
  EXPECT_FALSE(controller_.setCombo(kControlOptionK.keyCode, kControlOptionK.modifiers));
  EXPECT_EQ(controller_.lastError(), "This shortcut is used by another app.");
  EXPECT_EQ(settings_.combo(), KeyCombo::defaultCombo());
  EXPECT_EQ(registrar_.held, KeyCombo::defaultCombo());
  EXPECT_EQ(CaptureSettings(defaults_, false).combo(), KeyCombo::defaultCombo());

  const KeyCombo free{1, KeyCombo::control | KeyCombo::command};
  EXPECT_TRUE(controller_.setCombo(free.keyCode, free.modifiers));
  EXPECT_FALSE(controller_.lastError());
  EXPECT_EQ(registrar_.held, free);
  EXPECT_EQ(CaptureSettings(defaults_, false).combo(), free);
}

TEST_F(HotKeyControllerTest, WhileOffACombinationIsStoredWithoutTheDesktop) {
  settings_.setShortcutEnabled(false);
  registrar_.refuseAll = true;
  EXPECT_TRUE(controller_.setCombo(kControlOptionK.keyCode, kControlOptionK.modifiers));
  EXPECT_EQ(registrar_.registrations, 0);
  EXPECT_EQ(settings_.combo(), kControlOptionK);
  registrar_.refuseAll = false;
  settings_.setShortcutEnabled(true);
  controller_.refresh();
  EXPECT_EQ(registrar_.held, kControlOptionK);
}

TEST_F(HotKeyControllerTest, ADesktopWithoutGlobalShortcutsSaysSo) {
  registrar_.unavailable = true;
  controller_.refresh();
  EXPECT_FALSE(controller_.isAvailable());
  EXPECT_EQ(controller_.lastError(), "Global shortcuts are not available on this desktop.");
}

TEST(KeyPositionsTest, LettersAndDigitsMapToTheirScanCodesAndPortalNames) {
  EXPECT_EQ(evdevScanCode(45), 49u);  // n
  EXPECT_EQ(evdevScanCode(0), 30u);   // a
  EXPECT_EQ(evdevScanCode(29), 11u);  // 0
  EXPECT_EQ(evdevScanCode(96), std::nullopt);
  for (const auto& [keyCode, name] : KeyCombo::keyNames())
    EXPECT_EQ(keyCodeForScanCode(*evdevScanCode(keyCode)), keyCode) << name;
  EXPECT_EQ(portalTrigger(KeyCombo::defaultCombo()), "CTRL+ALT+LOGO+n");
  EXPECT_EQ(portalTrigger({40, 0xE0000}), "CTRL+ALT+SHIFT+k");
  EXPECT_EQ(portalTrigger({96, 0x1C0000}), std::nullopt);
}

// Turns the loop until `done` or five seconds passed.
bool waitFor(const std::function<bool()>& done) {
  QElapsedTimer timer;
  timer.start();
  while (!done() && timer.elapsed() < 5000)
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  return done();
}

class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  ScopedEnv(const char* name, std::nullopt_t) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    ::unsetenv(name);
  }
  ~ScopedEnv() {
    if (old_)
      ::setenv(name_, old_->c_str(), 1);
    else
      ::unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

class X11HotKeyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (xvfb_.display().empty()) GTEST_SKIP() << "Xvfb is missing";
    if (!test::XvfbServer::onPath("xdotool")) GTEST_SKIP() << "xdotool is missing";
  }
  void press(const char* keys) { QProcess::execute("xdotool", {"key", keys}); }
  // Until every press the server sent the grab before now has been counted. The server has
  // handled the keys xdotool typed before it handles the grab's next request, so grabbing again
  // waits for answers that come after those presses; the grab reads them in a task it posts
  // then, and each press runs as a task that one posts: ahead of the second of two tasks posted
  // here.
  bool countSentPresses(CaptureHotKeyController& controller) {
    controller.refresh();
    if (controller.lastError()) return false;
    auto ran = std::make_shared<bool>(false);
    QTimer::singleShot(0, [ran] { QTimer::singleShot(0, [ran] { *ran = true; }); });
    return waitFor([&] { return *ran; });
  }

  // Qt stays off screen and away from the server (its GL would reach for it): only our own
  // connections use the display.
  test::QtApplication qt_;
  test::XvfbServer xvfb_;
  ScopedEnv display_{"DISPLAY", xvfb_.display()};
  ScopedEnv wayland_{"WAYLAND_DISPLAY", std::nullopt};
  ScopedEnv session_{"XDG_SESSION_TYPE", std::nullopt};
  // No portal on this bus.
  test::PrivateBus bus_;
};

TEST_F(X11HotKeyTest, AGrabOnTheRootWindowHearsThePressAndARivalGrabIsTaken) {
  GlobalHotKey hotKey(
      QDBusConnection::connectToBus(QString::fromStdString(bus_.address()), "x11-client"));
  ASSERT_EQ(hotKey.way(), GlobalHotKey::Way::x11);
  test::TempDir temp;
  UserDefaults defaults(temp.path() / "defaults", "test");
  CaptureSettings settings(defaults, false);
  int presses = 0;
  CaptureHotKeyController controller(settings, hotKey, [&] { ++presses; });
  controller.refresh();
  ASSERT_FALSE(controller.lastError());
  press("ctrl+alt+super+n");
  EXPECT_TRUE(waitFor([&] { return presses == 1; }));
  // Caps Lock held still counts as the shortcut.
  press("Caps_Lock");
  press("ctrl+alt+super+n");
  press("Caps_Lock");
  EXPECT_TRUE(waitFor([&] { return presses == 2; }));
  press("ctrl+alt+n");
  ASSERT_TRUE(countSentPresses(controller));
  EXPECT_EQ(presses, 2);

  // Another client holds Control+Alt+K.
  xcb_connection_t* rival = xcb_connect(nullptr, nullptr);
  const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(rival)).data->root;
  xcb_generic_error_t* error = xcb_request_check(
      rival,
      xcb_grab_key_checked(rival, 1, root, GlobalHotKey::x11Modifiers(kControlOptionK.modifiers),
                           37 + 8, XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC));
  ASSERT_EQ(error, nullptr);
  EXPECT_FALSE(controller.setCombo(kControlOptionK.keyCode, kControlOptionK.modifiers));
  EXPECT_EQ(controller.lastError(), "This shortcut is used by another app.");
  EXPECT_EQ(settings.combo(), KeyCombo::defaultCombo());
  press("ctrl+alt+super+n");
  EXPECT_TRUE(waitFor([&] { return presses == 3; }));
  xcb_disconnect(rival);

  settings.setShortcutEnabled(false);
  controller.refresh();
  press("ctrl+alt+super+n");
  // Taken up again: a press the released grab still heard would be counted now.
  settings.setShortcutEnabled(true);
  ASSERT_TRUE(countSentPresses(controller));
  EXPECT_EQ(presses, 3);
}

TEST_F(X11HotKeyTest, AWaylandSessionClaimsNoShortcutAndRemembersNoWindow) {
  ScopedEnv wayland("XDG_SESSION_TYPE", "wayland");
  GlobalHotKey hotKey(
      QDBusConnection::connectToBus(QString::fromStdString(bus_.address()), "wayland-client"));
  EXPECT_EQ(hotKey.way(), GlobalHotKey::Way::none);
  test::FakeWindowManager manager;
  manager.setActive(manager.makeWindow());
  EXPECT_EQ(X11ActiveWindow([] {}).frontmostApplication(), std::nullopt);
  QDBusConnection::disconnectFromBus("wayland-client");
}

class PortalHotKeyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (bus_.address().empty()) GTEST_SKIP() << "no dbus-daemon";
    portal_ = std::make_unique<test::FakeShortcutsPortal>(QString::fromStdString(bus_.address()));
  }
  void TearDown() override {
    portal_.reset();
    QDBusConnection::disconnectFromBus("portal-client");
  }

  test::QtApplication qt_;
  test::PrivateBus bus_;
  std::unique_ptr<test::FakeShortcutsPortal> portal_;
};

TEST_F(PortalHotKeyTest, ThePortalIsAskedFirstAndItsActivationPresses) {
  test::TempDir temp;
  UserDefaults defaults(temp.path() / "defaults", "test");
  CaptureSettings settings(defaults, false);
  int presses = 0;
  {
    GlobalHotKey hotKey(
        QDBusConnection::connectToBus(QString::fromStdString(bus_.address()), "portal-client"));
    ASSERT_EQ(hotKey.way(), GlobalHotKey::Way::portal);
    CaptureHotKeyController controller(settings, hotKey, [&] { ++presses; });
    controller.refresh();
    EXPECT_FALSE(controller.lastError());
    EXPECT_EQ(portal_->preferredTriggers(), std::vector<std::string>{"CTRL+ALT+LOGO+n"});
    portal_->activate("another");
    portal_->activate();
    EXPECT_TRUE(waitFor([&] { return presses == 1; }));
    EXPECT_EQ(presses, 1);

    // Refused by the user, or answered without our shortcut: taken.
    for (const auto& [response, include] : {std::pair{1u, true}, std::pair{0u, false}}) {
      portal_->answerBindWith(response, include);
      EXPECT_FALSE(controller.setCombo(kControlOptionK.keyCode, kControlOptionK.modifiers));
      EXPECT_EQ(controller.lastError(), "This shortcut is used by another app.");
      EXPECT_EQ(settings.combo(), KeyCombo::defaultCombo());
    }
    EXPECT_EQ(portal_->preferredTriggers().back(), "CTRL+ALT+LOGO+n");
  }
  // Each new binding and the end closed the session before.
  EXPECT_TRUE(waitFor([&] { return portal_->closedSessions() >= 3; }));
}

TEST(NoGlobalShortcutsTest, WithoutPortalOrXServerRegistrationIsUnavailable) {
  ScopedEnv display("DISPLAY", std::nullopt);
  test::QtApplication qt;
  test::PrivateBus bus;
  GlobalHotKey hotKey(
      QDBusConnection::connectToBus(QString::fromStdString(bus.address()), "bare-client"));
  EXPECT_EQ(hotKey.way(), GlobalHotKey::Way::none);
  EXPECT_FALSE(hotKey.isAvailable());
  try {
    hotKey.registerHotKey(45, 0x1C0000, [] {});
    ADD_FAILURE() << "registered without a way";
  } catch (const GlobalHotKeyError& error) {
    EXPECT_EQ(error.kind(), GlobalHotKeyError::Kind::unavailable);
  }
}

}  // namespace
}  // namespace kivo
