// The application launched inside a benchmark's process, as far as its main window's editor.
#pragma once

#include <QApplication>
#include <chrono>
#include <optional>
#include <string>

#include "app_process.h"
#include "appmodel/main_window_host.h"
#include "mainwindow/main_window_state.h"
#include "shell/app_delegate.h"

namespace kivo::bench {

// Finishes the launch of `delegate` and waits until its main window's editor page is ready;
// the step that failed, if one did. `main` is the main window's state once it exists.
inline std::optional<std::string> launchUntilEditorReady(AppDelegate& delegate,
                                                         MainWindowState*& main,
                                                         std::chrono::seconds patience) {
  if (delegate.app() == nullptr) return "the application did not start";
  delegate.openScenes();
  delegate.applicationDidFinishLaunching();
  MainWindowHost* host = delegate.mainWindow();
  main = host != nullptr ? host->state() : nullptr;
  if (main == nullptr ||
      !spinUntil([&] { return main->editor && main->editor->isEditorReady(); }, patience))
    return "the main window's editor was not ready";
  return std::nullopt;
}

// The application of a launch folder, started in this process as far as its main window's
// editor: `failure` names the step that failed, if one did.
struct LaunchedMainWindow {
  QApplication application;
  AppDelegate delegate;
  MainWindowState* main = nullptr;
  std::optional<std::string> failure;

  LaunchedMainWindow(LaunchFolder& place, std::chrono::seconds patience)
      : application(place.argc, place.argv), delegate(place.arguments) {
    failure = launchUntilEditorReady(delegate, main, patience);
  }
};

}  // namespace kivo::bench
