// One application for the whole program, on the tests' own X server with a window manager, with
// the real editor page in its windows.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <QApplication>

#include "app/window_manager_desktop.h"
#include "editorhost/editor_web_view.h"
#include "test_support/test_listing.h"

namespace kivo::test {
WindowManagerDesktop* desktop = nullptr;
}

int main(int argc, char** argv) {
  if (kivo::test::listsTestsOnly(argc, argv)) {
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
  }
  kivo::test::WindowManagerDesktop desktop;
  kivo::test::desktop = &desktop;
  // Without the desktop the tests skip, and the application still needs a platform.
  ::setenv("QT_QPA_PLATFORM", desktop.ready() ? "xcb" : "offscreen", 1);
  // The page is drawn in software, as it is offscreen (see the accessibility tests' main).
  ::setenv("QT_XCB_GL_INTEGRATION", "none", 1);
  ::setenv("QT_QUICK_BACKEND", "software", 1);
  // Tests run as root, where Chromium's sandbox cannot start; the shipped program keeps it.
  ::setenv("QTWEBENGINE_DISABLE_SANDBOX", "1", 1);
  kivo::AssetSchemeHandler::registerScheme();
  QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
  QApplication application(argc, argv);
  QApplication::setQuitOnLastWindowClosed(false);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
