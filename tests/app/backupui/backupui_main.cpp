// One application for the whole program: Qt WebEngine starts once per process.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <QApplication>

#include "editorhost/editor_web_view.h"

int main(int argc, char** argv) {
  ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
  // Tests run as root, where Chromium's sandbox cannot start; the shipped program keeps it.
  ::setenv("QTWEBENGINE_DISABLE_SANDBOX", "1", 1);
  kivo::AssetSchemeHandler::registerScheme();
  QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
  QApplication application(argc, argv);
  QApplication::setQuitOnLastWindowClosed(false);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
