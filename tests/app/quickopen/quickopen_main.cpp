// One application for the whole program, on an offscreen screen of 1440 × 900 without window
// frames, so that the panel's placement is the same on every machine.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <QApplication>
#include <filesystem>
#include <fstream>
#include <string>

#include "test_support/test_listing.h"

int main(int argc, char** argv) {
  if (kivo::test::listsTestsOnly(argc, argv)) {
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
  }
  // One file per process: tests run side by side and must not read each other's half-written one.
  const std::string config =
      std::string(KIVO_TEST_OUTPUT) + "/offscreen-screen-" + std::to_string(::getpid()) + ".json";
  std::ofstream(config) << R"({"synchronousWindowSystemEvents": true, "windowFrameMargins": false,
    "screens": [{"name": "screen", "x": 0, "y": 0, "width": 1440, "height": 900,
                 "logicalDpi": 96, "logicalBaseDpi": 96, "dpr": 1}]})";
  ::setenv("QT_QPA_PLATFORM", ("offscreen:configfile=" + config).c_str(), 1);
  QApplication application(argc, argv);
  std::filesystem::remove(config);
  QApplication::setQuitOnLastWindowClosed(false);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
