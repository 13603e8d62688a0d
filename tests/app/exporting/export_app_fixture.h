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
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(launch());
    host().resize(1000, 600);
    host().activateWindow();
    pumpUntil([this] { return QApplication::activeWindow() == &host(); });
  }

  QAction* exportItem() {
    QAction* found = nullptr;
    for (QAction* action : host().findChildren<QAction*>("exportNotes")) found = action;
    return found;
  }

  // Opens File so that the item is evaluated, as a person would before choosing it.
  bool itemEnabled() {
    for (QMenu* menu : host().findChildren<QMenu*>())
      if (menu->actions().contains(exportItem())) emit menu->aboutToShow();
    return exportItem()->isEnabled();
  }

  QFileDialog* panel() { return host().findChild<QFileDialog*>("exportPanel"); }
};

}  // namespace kivo::test
