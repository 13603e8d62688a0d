#pragma once

// The main of a test program with the editor page: one application for the whole program, as
// Qt WebEngine starts once per process, offscreen.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <QApplication>

#include "editorhost/editor_web_view.h"
#include "test_support/test_listing.h"

namespace kivo::test {

inline int runPageTests(int argc, char** argv) {
  if (listsTestsOnly(argc, argv)) {
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
  }
  ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
  // Tests run as root, where Chromium's sandbox cannot start; the shipped program keeps it.
  ::setenv("QTWEBENGINE_DISABLE_SANDBOX", "1", 1);
  AssetSchemeHandler::registerScheme();
  QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
  QApplication application(argc, argv);
  QApplication::setQuitOnLastWindowClosed(false);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}

}  // namespace kivo::test
