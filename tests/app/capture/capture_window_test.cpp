// The shortcut pressed on an X server opens the capture window of the real application model,
// with the editor page, offscreen; the server is Xvfb, its window manager the test.
#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include <QApplication>
#include <QDBusConnection>
#include <QPointer>
#include <QProcess>
#include <filesystem>

#include "app/app_test_support.h"
#include "app/capture/fake_window_manager.h"
#include "app/capture/xvfb_server.h"
#include "app/page_app_model.h"
#include "app/page_test_support.h"
#include "appmodel/app_model.h"
#include "captureui/capture_from_anywhere.h"
#include "captureui/capture_hot_key_controller.h"
#include "captureui/global_hot_key.h"
#include "captureui/x11_active_window.h"
#include "common/qt_main_executor.h"
#include "editorhost/qt_editor_bridge_controller.h"
#include "notewindow/window_states.h"
#include "scenes/kivo_notes_app.h"
#include "test_support/private_bus.h"

namespace kivo {
namespace {

namespace fs = std::filesystem;
using test::spinFor;
using test::spinUntil;

class CaptureWindowTest : public test::EnvironmentTest {
 protected:
  CaptureWindowTest()
      : qtMain_(QCoreApplication::instance()), defaults_(temp_.path() / "defaults", "test") {
    if (!xvfb_.display().empty()) ::setenv("DISPLAY", xvfb_.display().c_str(), 1);
    app_ = test::appModelWithPages(inputs(), qtMain_, threads_, defaults_);
    captureSettings_ = std::make_unique<CaptureSettings>(defaults_, false);
    scenes_ = std::make_unique<KivoNotesApp>(app_.get(), std::nullopt, *captureSettings_,
                                             std::function<void()>());
    app_->installWindowOpener([this](const WindowRequest& request) { scenes_->open(request); });
  }
  ~CaptureWindowTest() override {
    controller_.reset();
    hotKey_.reset();
    if (scenes_) {
      for (NoteWindowHost* window : scenes_->noteWindows()) window->close();
      spinUntil([&] { return scenes_->noteWindows().empty() && app_->captureClosesRunning() == 0; },
                std::chrono::seconds(5));
    }
    capture_.reset();
    scenes_.reset();
    spinFor(std::chrono::milliseconds(50));
    app_.reset();
    spinFor(std::chrono::milliseconds(50));
    QDBusConnection::disconnectFromBus("capture-window-client");
    ::unsetenv("DISPLAY");
  }

  void SetUp() override {
    if (xvfb_.display().empty()) GTEST_SKIP() << "Xvfb is missing";
    if (!test::XvfbServer::onPath("xdotool")) GTEST_SKIP() << "xdotool is missing";
    capture_ = std::make_unique<CaptureFromAnywhere>(
        CaptureApp::of(*app_),
        std::make_unique<X11ActiveWindow>([app = app_.get()] { app->activate(); }));
    app_->onCaptureWindowClosed = [this](const std::string& id) {
      capture_->captureWindowClosed(id);
    };
    hotKey_ = std::make_unique<GlobalHotKey>(QDBusConnection::connectToBus(
        QString::fromStdString(bus_.address()), "capture-window-client"));
    ASSERT_EQ(hotKey_->way(), GlobalHotKey::Way::x11);
    controller_ = std::make_unique<CaptureHotKeyController>(*captureSettings_, *hotKey_, [this] {
      ++presses_;
      capture_->capture();
    });
    controller_->refresh();
    ASSERT_FALSE(controller_->lastError());
  }

  static void press(const char* keys) { QProcess::execute("xdotool", {"key", keys}); }
  // The capture windows whose page shows their note.
  std::vector<NoteWindowHost*> shownCaptureWindows() {
    std::vector<NoteWindowHost*> shown;
    for (NoteWindowHost* window : scenes_->noteWindows()) {
      NoteWindowState* state = window->state();
      if (state != nullptr && app_->environment().isCapture(state->noteId()) &&
          state->editor->isEditorReady() && state->editor->status().showsNote())
        shown.push_back(window);
    }
    return shown;
  }
  std::int64_t notes() {
    return *test::scalar<std::int64_t>(app_->environment().database(), "SELECT count(*) FROM note");
  }

  test::XvfbServer xvfb_;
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

TEST_F(CaptureWindowTest, TheShortcutOpensOneCaptureWindowAndClosingGivesTheFocusBack) {
  test::FakeWindowManager manager;
  const std::uint32_t other = manager.makeWindow();
  manager.setActive(other);
  const std::int64_t before = notes();

  press("ctrl+alt+super+n");
  ASSERT_TRUE(spinUntil([&] { return shownCaptureWindows().size() == 1; }));
  NoteWindowHost* window = shownCaptureWindows().front();
  const std::string noteId = window->state()->noteId();
  ASSERT_TRUE(capture_->open());
  EXPECT_EQ(capture_->open()->previousApp, std::to_string(other));
  window->resize(480, 320);
  spinFor(std::chrono::milliseconds(300));
  const fs::path folder = KIVO_SCREENSHOT_DIR;
  fs::create_directories(folder);
  EXPECT_TRUE(
      window->grab().save(QString::fromStdString((folder / "capture-window.png").string())));

  // Again: the same window comes forward, no second note.
  press("ctrl+alt+super+n");
  ASSERT_TRUE(spinUntil([&] { return presses_ == 2; }));
  ASSERT_TRUE(test::runPostedTasks(qtMain_));
  EXPECT_EQ(scenes_->noteWindows().size(), 1u);
  EXPECT_EQ(notes(), before + 1);
  EXPECT_EQ(capture_->open()->noteId, noteId);

  // Another client takes Control+Alt+K: the change is refused and the old shortcut still works.
  manager.grab(37 + 8, GlobalHotKey::x11Modifiers(KeyCombo::control | KeyCombo::option));
  EXPECT_FALSE(controller_->setCombo(40, KeyCombo::control | KeyCombo::option));
  EXPECT_EQ(controller_->lastError(), "This shortcut is used by another app.");
  EXPECT_EQ(captureSettings_->combo(), KeyCombo::defaultCombo());

  QPointer<NoteWindowHost> guard(window);
  window->close();
  ASSERT_TRUE(spinUntil([&] { return guard.isNull() && app_->captureClosesRunning() == 0; }));
  EXPECT_FALSE(capture_->open());
  ASSERT_TRUE(
      spinUntil([&] { return !manager.activationRequests().empty(); }, std::chrono::seconds(5)));
  EXPECT_EQ(manager.activationRequests(), std::vector<std::uint32_t>{other});

  press("ctrl+alt+super+n");
  EXPECT_TRUE(spinUntil([&] { return shownCaptureWindows().size() == 1; }));
  EXPECT_NE(shownCaptureWindows().front()->state()->noteId(), noteId);
}

}  // namespace
}  // namespace kivo
