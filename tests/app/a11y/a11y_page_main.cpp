// With the real editor page: one application, on the tests' own X server and accessibility bus.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <QApplication>

#include "app/a11y/accessibility_desktop.h"
#include "editorhost/editor_web_view.h"
#include "test_support/test_listing.h"

namespace kivo::test {
AccessibilityDesktop* desktop = nullptr;
}

int main(int argc, char** argv) {
  if (kivo::test::listsTestsOnly(argc, argv)) {
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
  }
  kivo::test::AccessibilityDesktop desktop;
  kivo::test::desktop = &desktop;
  // Without the desktop the tests skip, and the application still needs a platform.
  ::setenv("QT_QPA_PLATFORM", desktop.ready() ? "xcb" : "offscreen", 1);
  // The page is drawn in software, as it is offscreen: the server's GL is Mesa's JIT, whose
  // unwind tables the sanitizer's unwinder cannot read without deadlocking, and which keeps
  // its own allocations to the end of the process.
  ::setenv("QT_XCB_GL_INTEGRATION", "none", 1);
  ::setenv("QT_QUICK_BACKEND", "software", 1);
  // Tests run as root, where Chromium's sandbox cannot start; the shipped program keeps it.
  ::setenv("QTWEBENGINE_DISABLE_SANDBOX", "1", 1);
  kivo::AssetSchemeHandler::registerScheme();
  kivo::allowPageAccessibility();
  QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
  QApplication application(argc, argv);
  QApplication::setQuitOnLastWindowClosed(false);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
