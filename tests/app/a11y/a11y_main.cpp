#include <gtest/gtest.h>
#include <stdlib.h>

#include "app/a11y/accessibility_desktop.h"
#include "test_support/test_listing.h"

namespace kivo::test {
AccessibilityDesktop* desktop = nullptr;
}

int main(int argc, char** argv) {
  const bool listing = kivo::test::listsTestsOnly(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  if (listing) return RUN_ALL_TESTS();
  kivo::test::AccessibilityDesktop desktop;
  kivo::test::desktop = &desktop;
  // No web page here: Qt need not load the system's GL only to find the server has none.
  ::setenv("QT_XCB_GL_INTEGRATION", "none", 1);
  return RUN_ALL_TESTS();
}
