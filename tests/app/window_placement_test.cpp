// The real application on an X server with a window manager that does not centre new windows.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "app/app_process.h"
#include "app/app_test_support.h"
#include "app/window_manager_desktop.h"
#include "test_support/temp_dir.h"

namespace kivo::test {
namespace {

namespace fs = std::filesystem;

// Waits for the window manager to frame a window of that title and for its frame to stay put;
// the frame, or an empty one when none came.
WindowManagerDesktop::Rect settledFrame(WindowManagerDesktop& desktop, const std::string& title) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
  WindowManagerDesktop::Rect last;
  int same = 0;
  while (std::chrono::steady_clock::now() < deadline && same < 10) {
    const std::uint32_t window = desktop.clientTitled(title);
    const WindowManagerDesktop::Rect frame =
        window != 0 ? desktop.frameOf(window) : WindowManagerDesktop::Rect{};
    same = frame.width > 0 && frame.x == last.x && frame.y == last.y && frame.width == last.width &&
                   frame.height == last.height
               ? same + 1
               : 0;
    last = frame;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return same >= 10 ? last : WindowManagerDesktop::Rect{};
}

template <typename Condition>
bool waitUntil(Condition condition) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

// Keys as a person types them: to the window the window manager gave the keyboard.
void press(const std::string& keys) {
  EXPECT_EQ(std::system(("xdotool key " + keys).c_str()), 0) << keys;
}

// The windows a person opens from the keyboard, at 1x and at twice the scale on a screen a
// little smaller than the main window's default size at 2x: each frame lies within the work area
// the window manager publishes, however tall the window's content would like to be.
TEST(WindowPlacementTest, EveryWindowsFrameOpensWithinTheWorkAreaAtOneAndTwiceTheScale) {
  if (std::system("command -v xdotool >/dev/null") != 0) GTEST_SKIP() << "needs xdotool";
  struct Opening {
    const char* title;
    // The keys in turn; each after the first goes to the menu the one before opened.
    std::vector<std::string> keys;
  };
  // Settings by its shortcut, About from the Help menu by its mnemonic, as on any desktop.
  const Opening openings[] = {{"Settings", {"ctrl+comma"}},
                              {"About Kivo Notes", {"alt+h", "Return"}}};
  // The last: a screen smaller than the main window's minimum at twice the scale (640 by 400).
  const std::pair<const char*, const char*> runs[] = {
      {"1", "1600x1000x24"}, {"2", "1600x1000x24"}, {"2", "1280x800x24"}};
  for (const auto& [scale, screen] : runs) {
    SCOPED_TRACE(std::string("scale ") + scale + " on " + screen);
    WindowManagerDesktop desktop(screen);
    if (!desktop.ready()) GTEST_SKIP() << "needs Xvfb and openbox";
    TempDir temp;
    confineToFolder(temp.path());
    const fs::path library = temp.path() / "library";
    fs::create_directories(library);
    ::setenv("QT_SCALE_FACTOR", scale, 1);
    // The page is drawn in software, as it is offscreen.
    ::setenv("QT_XCB_GL_INTEGRATION", "none", 1);
    ::setenv("QT_QUICK_BACKEND", "software", 1);
    // Qt's own option takes the place of the offscreen platform the child is given.
    AppProcess app({"-platform", "xcb", "--data-dir", library.string()},
                   temp.path() / "errors.log");
    ASSERT_TRUE(app.started());
    // The scope's title: the main window with its library.
    const WindowManagerDesktop::Rect main = settledFrame(desktop, "Notes");
    ASSERT_GT(main.width, 0) << "the main window did not come";
    const WindowManagerDesktop::Rect area = desktop.workArea();
    ASSERT_GT(area.width, 0);
    EXPECT_TRUE(area.contains(main)) << main.x << "," << main.y << " " << main.width << "x"
                                     << main.height << " in " << area.width << "x" << area.height;
    // Default 1100 by 700 at twice the scale is larger than the screen: it takes nearly all of it.
    if (std::string(scale) == "2") {
      EXPECT_GT(main.width, area.width * 9 / 10);
    }

    const std::uint32_t mainWindow = desktop.clientTitled("Notes");
    ASSERT_TRUE(waitUntil([&] { return desktop.activeWindow() == mainWindow; }))
        << "the window manager did not give the main window the keyboard";
    for (const Opening& opening : openings) {
      SCOPED_TRACE(opening.title);
      for (std::size_t i = 0; i < opening.keys.size(); ++i) {
        if (i > 0) {
          ASSERT_TRUE(waitUntil([&] { return desktop.popupShown(); })) << "no menu";
        }
        press(opening.keys[i]);
      }
      const WindowManagerDesktop::Rect frame = settledFrame(desktop, opening.title);
      ASSERT_GT(frame.width, 0) << "the window did not come";
      EXPECT_TRUE(area.contains(frame))
          << frame.x << "," << frame.y << " " << frame.width << "x" << frame.height << " in "
          << area.width << "x" << area.height;
      // Escape closes it, and the keyboard is the main window's again.
      press("Escape");
      ASSERT_TRUE(waitUntil([&] {
        return desktop.clientTitled(opening.title) == 0 && desktop.activeWindow() == mainWindow;
      }));
    }
    app.terminate();
  }
}

}  // namespace
}  // namespace kivo::test
