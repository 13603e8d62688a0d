// The capture window under a real window manager: which window ends up active is what the
// window manager says on the root window, not what Qt believes.
#include <gtest/gtest.h>

#include <QApplication>
#include <QDBusConnection>
#include <QPointer>
#include <QProcess>

#include "app/app_test_support.h"
#include "app/capture/xvfb_server.h"
#include "app/page_app_model.h"
#include "app/page_test_support.h"
#include "app/window_manager_desktop.h"
#include "appmodel/app_model.h"
#include "appmodel/main_window_host.h"
#include "captureui/capture_from_anywhere.h"
#include "captureui/capture_hot_key_controller.h"
#include "captureui/global_hot_key.h"
#include "captureui/x11_active_window.h"
#include "common/qt_main_executor.h"
#include "notewindow/window_states.h"
#include "scenes/kivo_notes_app.h"
#include "test_support/private_bus.h"

namespace kivo::test {
extern WindowManagerDesktop* desktop;
}

namespace kivo {
namespace {

using test::spinFor;
using test::spinUntil;

class CaptureFocusTest : public test::EnvironmentTest {
 protected:
  CaptureFocusTest()
      : qtMain_(QCoreApplication::instance()), defaults_(temp_.path() / "defaults", "test") {
    app_ = test::appModelWithPages(inputs(), qtMain_, threads_, defaults_);
    captureSettings_ = std::make_unique<CaptureSettings>(defaults_, false);
    scenes_ = std::make_unique<KivoNotesApp>(app_.get(), std::nullopt, *captureSettings_,
                                             std::function<void()>());
    app_->installWindowOpener([this](const WindowRequest& request) { scenes_->open(request); });
  }
  ~CaptureFocusTest() override {
    controller_.reset();
    hotKey_.reset();
    for (NoteWindowHost* window : scenes_->noteWindows()) window->close();
    spinUntil([&] { return scenes_->noteWindows().empty() && app_->captureClosesRunning() == 0; },
              std::chrono::seconds(5));
    for (MainWindowHost* window : scenes_->mainWindows()) window->close();
    capture_.reset();
    scenes_.reset();
    spinFor(std::chrono::milliseconds(50));
    app_.reset();
    spinFor(std::chrono::milliseconds(50));
    QDBusConnection::disconnectFromBus("capture-focus-client");
  }

  void SetUp() override {
    if (test::desktop == nullptr || !test::desktop->ready())
      GTEST_SKIP() << "needs Xvfb and openbox";
    if (!test::XvfbServer::onPath("xdotool")) GTEST_SKIP() << "xdotool is missing";
    capture_ = std::make_unique<CaptureFromAnywhere>(
        CaptureApp::of(*app_),
        std::make_unique<X11ActiveWindow>([app = app_.get()] { app->activate(); }));
    app_->onCaptureWindowClosed = [this](const std::string& id) {
      capture_->captureWindowClosed(id);
    };
    hotKey_ = std::make_unique<GlobalHotKey>(
        QDBusConnection::connectToBus(QString::fromStdString(bus_.address()), "capture-focus-client"));
    ASSERT_EQ(hotKey_->way(), GlobalHotKey::Way::x11);
    controller_ = std::make_unique<CaptureHotKeyController>(*captureSettings_, *hotKey_, [this] {
      ++presses_;
      capture_->capture();
    });
    controller_->refresh();
    ASSERT_FALSE(controller_->lastError());
  }

  static void press(const char* keys) { QProcess::execute("xdotool", {"key", keys}); }
  // True once the window manager holds `window` active and Qt agrees.
  static bool becomesActive(QWidget* window) {
    const auto id = static_cast<std::uint32_t>(window->winId());
    return spinUntil(
        [&] {
          return test::desktop->activeWindow() == id && QApplication::activeWindow() == window;
        },
        std::chrono::seconds(20));
  }

  test::PrivateBus bus_;
  QtMainExecutor qtMain_;
  ThreadWorker threads_;
  UserDefaults defaults_;
  std::unique_ptr<AppModel> app_;
  std::unique_ptr<CaptureSettings> captureSettings_;
  std::unique_ptr<KivoNotesApp> scenes_;
  std::unique_ptr<CaptureFromAnywhere> capture_;
  std::unique_ptr<GlobalHotKey> hotKey_;
  std::unique_ptr<CaptureHotKeyController> controller_;
  int presses_ = 0;
};

TEST_F(CaptureFocusTest, TheShortcutBringsTheOpenCaptureWindowForwardOverTheMainWindow) {
  app_->requestWindow(WindowRequest::main());
  ASSERT_TRUE(spinUntil([&] { return !scenes_->mainWindows().empty(); }));
  MainWindowHost* main = scenes_->mainWindows().front();
  main->activateWindow();
  ASSERT_TRUE(becomesActive(main));

  press("ctrl+alt+super+n");
  ASSERT_TRUE(spinUntil([&] { return presses_ == 1 && scenes_->noteWindows().size() == 1; }));
  QPointer<NoteWindowHost> captureWindow = scenes_->noteWindows().front();
  ASSERT_TRUE(becomesActive(captureWindow)) << "a new capture window takes the keyboard";

  // Back to the main window, as a click there would; the capture window stays open behind it.
  main->activateWindow();
  ASSERT_TRUE(becomesActive(main));
  press("ctrl+alt+super+n");
  ASSERT_TRUE(spinUntil([&] { return presses_ == 2; }));
  EXPECT_TRUE(becomesActive(captureWindow))
      << "active: " << test::desktop->activeWindow() << ", main " << main->winId() << ", capture "
      << captureWindow->winId();
  // Nothing takes it back a moment later.
  spinFor(std::chrono::milliseconds(500));
  EXPECT_EQ(test::desktop->activeWindow(), static_cast<std::uint32_t>(captureWindow->winId()));
  EXPECT_EQ(scenes_->noteWindows().size(), 1u) << "the same capture, no second window";
}

}  // namespace
}  // namespace kivo
