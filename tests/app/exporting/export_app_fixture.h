#pragma once

#include <QAction>
#include <QApplication>
#include <QFileDialog>
#include <QMenu>

#include "mainwindow/main_window_test_support.h"

namespace kivo::test {

// The real application with its main window in front, and File ▸ "Export Notes…" with its
// folder panel as a person reaches them.
class ExportAppFixture : public MainWindowAppTest {
 protected:
  void SetUp() override { ASSERT_NO_FATAL_FAILURE(launchInFront()); }

  QAction* exportItem() { return namedItem(host(), "exportNotes"); }
  // Opens File so that the item is evaluated, as a person would before choosing it.
  bool itemEnabled() { return enabledOnceShown(host(), "exportNotes"); }

  QFileDialog* panel() { return host().findChild<QFileDialog*>("exportPanel"); }
};

}  // namespace kivo::test
