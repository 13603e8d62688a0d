// With the real editor page: one application, on the tests' own X server and accessibility bus.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <QApplication>
#include <optional>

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
  // The web engine does not yet start on the tests' own X server here (it stops after its
  // context is made): unless asked for, the tests skip and the page runs offscreen, where the
  // fixture's pages still load.
  const bool onDesktop = ::getenv("KIVO_A11Y_PAGE_TESTS") != nullptr;
  std::optional<kivo::test::AccessibilityDesktop> desktop;
  if (onDesktop) {
    desktop.emplace();
    kivo::test::desktop = &*desktop;
  }
  const char* platform = ::getenv("KIVO_TEST_QPA_PLATFORM");
  ::setenv("QT_QPA_PLATFORM", onDesktop && platform != nullptr ? platform : "offscreen", 1);
  // Tests run as root, where Chromium's sandbox cannot start; the shipped program keeps it.
  ::setenv("QTWEBENGINE_DISABLE_SANDBOX", "1", 1);
  kivo::AssetSchemeHandler::registerScheme();
  QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
  QApplication application(argc, argv);
  QApplication::setQuitOnLastWindowClosed(false);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
