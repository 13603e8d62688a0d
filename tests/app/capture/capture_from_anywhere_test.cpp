#include "captureui/capture_from_anywhere.h"

#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include <cstring>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "app/capture/fake_window_manager.h"
#include "app/capture/xvfb_server.h"
#include "app/qt_test_application.h"
#include "captureui/x11_active_window.h"

namespace kivo {
namespace {

struct Desktop {
  std::optional<std::string> front;
  bool active = true;
  std::vector<std::string> reactivated;
  int activations = 0;
};

class FakeWorkspace final : public FrontmostAppProviding {
 public:
  explicit FakeWorkspace(Desktop& desktop) : desktop_(desktop) {}
  std::optional<std::string> frontmostApplication() const override { return desktop_.front; }
  bool isApplicationActive() const override { return desktop_.active; }
  bool reactivate(const std::string& identity) override {
    desktop_.reactivated.push_back(identity);
    return true;
  }
  void activateApplication() override { ++desktop_.activations; }

 private:
  Desktop& desktop_;
};

// The model's side: capture notes, their windows and the lock.
struct FakeModel {
  bool locked = false;
  bool storeFails = false;
  int made = 0;
  std::set<std::string> captures;
  std::vector<std::string> broughtForward;
  int mainWindowRequests = 0;

  CaptureApp app() {
    CaptureApp app;
    app.isLocked = [this] { return locked; };
    app.bringMainWindowForward = [this] { ++mainWindowRequests; };
    app.captureThought = [this]() -> std::optional<std::string> {
      if (storeFails) return std::nullopt;
      const std::string id = "note-" + std::to_string(++made);
      captures.insert(id);
      return id;
    };
    app.isCapture = [this](const std::string& id) { return captures.contains(id); };
    app.bringNoteWindowForward = [this](const std::string& id) { broughtForward.push_back(id); };
    return app;
  }
};

class CaptureFromAnywhereTest : public ::testing::Test {
 protected:
  Desktop desktop_;
  FakeModel model_;
  CaptureFromAnywhere capture_{model_.app(), std::make_unique<FakeWorkspace>(desktop_)};
};

TEST_F(CaptureFromAnywhereTest, ASecondPressBringsTheSameWindowForwardAndClosingReturns) {
  desktop_.front = "4194305";
  capture_.capture();
  desktop_.front.reset();  // our capture window is in front now
  capture_.capture();
  EXPECT_EQ(model_.made, 1);
  EXPECT_EQ(model_.broughtForward, std::vector<std::string>{"note-1"});
  EXPECT_EQ(desktop_.activations, 2);
  ASSERT_TRUE(capture_.open());
  EXPECT_EQ(*capture_.open(), (CaptureFromAnywhere::Open{"note-1", "4194305"}));

  capture_.captureWindowClosed("note-2");  // another note's window
  EXPECT_TRUE(capture_.open());
  capture_.captureWindowClosed("note-1");
  EXPECT_FALSE(capture_.open());
  EXPECT_EQ(desktop_.reactivated, std::vector<std::string>{"4194305"});
}

TEST_F(CaptureFromAnywhereTest, FocusReturnsOnlyWhereItWasTakenFrom) {
  struct Case {
    const char* what;
    std::optional<std::string> front;
    bool activeAtClose;
    std::vector<std::string> reactivated;
  };
  const Case cases[] = {
      {"another application was in front", "77", true, {"77"}},
      {"this application was in front", std::nullopt, true, {}},
      {"the user switched away meanwhile", "77", false, {}},
  };
  for (const Case& c : cases) {
    Desktop desktop;
    FakeModel model;
    CaptureFromAnywhere capture(model.app(), std::make_unique<FakeWorkspace>(desktop));
    desktop.front = c.front;
    capture.capture();
    desktop.active = c.activeAtClose;
    capture.captureWindowClosed("note-1");
    EXPECT_EQ(desktop.reactivated, c.reactivated) << c.what;
  }
}

TEST_F(CaptureFromAnywhereTest, APendingCaptureThatIsNoLongerOneIsReplaced) {
  capture_.capture();
  model_.captures.erase("note-1");
  capture_.capture();
  EXPECT_EQ(model_.made, 2);
  EXPECT_EQ(capture_.open()->noteId, "note-2");
  EXPECT_TRUE(model_.broughtForward.empty());
}

TEST_F(CaptureFromAnywhereTest, WhileLockedOrWhenTheStoreFailsNothingIsMadeOrRemembered) {
  model_.locked = true;
  desktop_.front = "77";
  capture_.capture();
  EXPECT_EQ(model_.made, 0);
  EXPECT_EQ(model_.mainWindowRequests, 1);
  EXPECT_EQ(desktop_.activations, 1);
  EXPECT_FALSE(capture_.open());

  model_.locked = false;
  model_.storeFails = true;
  capture_.capture();
  EXPECT_FALSE(capture_.open());
  EXPECT_EQ(desktop_.activations, 1);  // nothing activated
}

TEST(WindowIdTest, OnlyPlainDecimalWindowIdsParse) {
  EXPECT_EQ(X11ActiveWindow::parseWindowId("4194305"), 4194305u);
  for (const char* bad : {"", "+12", "-12", " 12", "12 ", "0x40", "4294967296", "0", "12a"})
    EXPECT_EQ(X11ActiveWindow::parseWindowId(bad), std::nullopt) << bad;
}

TEST(X11ActiveWindowTest, RemembersTheActiveWindowAndReturnsOnlyWhileItExists) {
  // Qt stays off screen and away from the server: only our own connections use it.
  test::QtApplication qt;
  test::XvfbServer xvfb;
  if (xvfb.display().empty()) GTEST_SKIP() << "Xvfb is missing";
  ::setenv("DISPLAY", xvfb.display().c_str(), 1);
  {
    test::FakeWindowManager manager;
    int activations = 0;
    X11ActiveWindow activeWindow([&] { ++activations; });
    EXPECT_EQ(activeWindow.frontmostApplication(), std::nullopt);  // nothing published yet

    const std::uint32_t editor = manager.makeWindow();
    manager.setActive(editor);
    const std::optional<std::string> front = activeWindow.frontmostApplication();
    ASSERT_EQ(front, std::to_string(editor));
    EXPECT_TRUE(activeWindow.reactivate(*front));
    EXPECT_EQ(manager.awaitActivationRequests(1), std::vector<std::uint32_t>{editor});

    // The program quit: its window is gone, and nothing is asked of the window manager.
    manager.destroy(editor);
    EXPECT_FALSE(activeWindow.reactivate(*front));
    EXPECT_FALSE(activeWindow.reactivate("not a window"));
    EXPECT_EQ(manager.activationRequests().size(), 1u);
    activeWindow.activateApplication();
    EXPECT_EQ(activations, 1);
  }
  ::unsetenv("DISPLAY");
}

}  // namespace
}  // namespace kivo
