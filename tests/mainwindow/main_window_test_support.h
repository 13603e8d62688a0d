#pragma once

#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QKeyEvent>
#include <QListView>
#include <QMenu>
#include <QThread>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/app_test_support.h"
#include "appmodel/app_model.h"
#include "editorhost/qt_editor_bridge_controller.h"
#include "foundation/user_defaults.h"
#include "mainwindow/editor_pane.h"
#include "mainwindow/main_window.h"
#include "mainwindow/sidebar_view.h"
#include "notelist/note_list_model.h"
#include "notelist/note_list_view.h"
#include "notelist/note_search_field.h"
#include "scenes/kivo_notes_app.h"
#include "shell/app_delegate.h"
#include "test_support/temp_dir.h"

namespace kivo::test {

// Lets queued Qt work run.
inline void settle() {
  for (int i = 0; i < 5; ++i) {
    QCoreApplication::processEvents();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  }
}

// Runs the event loop until `done` holds; false after `limit`.
inline bool pumpUntil(const std::function<bool()>& done,
                      std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    if (done()) return true;
    QThread::msleep(5);
  }
  return done();
}

inline void pressKey(QWidget* target, int key) {
  QKeyEvent press(QEvent::KeyPress, key, Qt::NoModifier);
  QApplication::sendEvent(target, &press);
  QKeyEvent release(QEvent::KeyRelease, key, Qt::NoModifier);
  QApplication::sendEvent(target, &release);
}

// The window's item of this object name (the last made); null when there is none.
inline QAction* namedItem(QWidget& window, const char* objectName) {
  QAction* found = nullptr;
  for (QAction* action : window.findChildren<QAction*>(objectName)) found = action;
  return found;
}

// Opens the menus that hold the named item so that it is evaluated, as a person would before
// choosing it, and says whether it is enabled.
inline bool enabledOnceShown(QWidget& window, const char* objectName) {
  for (QMenu* menu : window.findChildren<QMenu*>())
    if (menu->actions().contains(namedItem(window, objectName))) emit menu->aboutToShow();
  return namedItem(window, objectName)->isEnabled();
}

// The real application over a library folder of the test's own, launched as the program
// launches; quitting and launching again keeps the folder and the user's defaults.
class MainWindowAppTest : public ::testing::Test {
 protected:
  MainWindowAppTest() {
    confineToFolder(temp_.path());
    library_ = temp_.path() / "library";
    std::filesystem::create_directory(library_);
  }
  ~MainWindowAppTest() override { quit(); }

  void launch() {
    quit();
    delegate_ = std::make_unique<AppDelegate>(
        std::vector<std::string>{"kivonotes-app", "--data-dir", library_.string()});
    delegate_->openScenes();
    delegate_->applicationDidFinishLaunching();
    ASSERT_NE(delegate_->app(), nullptr);
    ASSERT_NE(delegate_->mainWindow(), nullptr);
    ASSERT_TRUE(pumpUntil([this] { return delegate_->mainWindow()->mainWindow() != nullptr; }));
    settle();
  }
  // Launched, with the main window in front.
  void launchInFront() {
    ASSERT_NO_FATAL_FAILURE(launch());
    host().resize(1000, 600);
    host().activateWindow();
    pumpUntil([this] { return QApplication::activeWindow() == &host(); });
  }
  void quit() {
    if (!delegate_) return;
    delegate_.reset();
    settle();
  }

  AppModel& app() { return *delegate_->app(); }
  AppEnvironment& environment() { return app().environment(); }
  MainWindowHost& host() { return *delegate_->mainWindow(); }
  MainWindow& window() { return *host().mainWindow(); }
  MainWindowState& state() { return window().state(); }
  LibraryModel& model() { return state().model(); }
  SidebarView& sidebar() { return *window().sidebar(); }
  NoteListView& list() { return *window().noteList(); }
  EditorPane& pane() { return *window().editorPane(); }

  // A note through the store, as the application writes; back once the list shows it.
  std::string create(const std::string& text) {
    const std::string id = environment().store().createNote(text, environment().now()).id;
    EXPECT_TRUE(pumpUntil([&] { return model().isListed(id); })) << text;
    return id;
  }
  std::int64_t count(const std::string& sql) {
    return *scalar<std::int64_t>(environment().database(), sql.c_str());
  }

  // The titles of the list's rows, in order, once their texts are in.
  QStringList listTitles() {
    auto* rows = qobject_cast<NoteListModel*>(list().listView().model());
    QStringList titles;
    if (rows == nullptr) return titles;
    pumpUntil([&] {
      for (int row = 0; row < rows->rowCount(); ++row)
        if (!rows->item(row)) return false;
      return true;
    });
    for (int row = 0; row < rows->rowCount(); ++row) {
      const auto item = rows->item(row);
      titles << QString::fromStdString(item ? item->title : std::string("<no texts>"));
    }
    return titles;
  }

  // The defaults as they are on disk now.
  static UserDefaults storedDefaults() { return UserDefaults::standard(); }

  TempDir temp_;
  std::filesystem::path library_;
  std::unique_ptr<AppDelegate> delegate_;
};

}  // namespace kivo::test
