// One offscreen application for the whole program.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <QApplication>

#include "test_support/test_listing.h"

int main(int argc, char** argv) {
  // Listing needs no widgets, so it returns before any QApplication is built.
  if (kivo::test::listsTestsOnly(argc, argv)) {
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
  }
  ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
  // QApplication picks its platform plugin during construction, so the variable must be set first.
  QApplication application(argc, argv);
  QApplication::setQuitOnLastWindowClosed(false);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
