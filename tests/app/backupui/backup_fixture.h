#pragma once

#include <gtest/gtest.h>

#include <QWidget>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "backuppackage/backup_package.h"
#include "db/app_database.h"
#include "foundation/app_paths.h"
#include "foundation/main_executor.h"
#include "store/note_rows.h"

namespace kivo::test {

// A second library with notes of known ids, where backup files come from.
struct BackupSource {
  explicit BackupSource(const std::filesystem::path& root)
      : paths{root}, db((paths.createDirectories(), AppDatabase(paths.databaseURL()))) {}

  void insert(const std::string& id, const std::string& text) {
    db.write([&](Connection& c) {
      NoteRows::insertNote(c, id, text, Timestamp(std::chrono::seconds(1'765'000'000)),
                           std::nullopt);
    });
  }
  // A backup file of the library as it is now.
  std::filesystem::path write(const std::filesystem::path& file) {
    BackupPackage package(LibraryBackup{db, paths});
    package.notifier = nullptr;
    package.create(file);
    return file;
  }

  AppPaths paths;
  AppDatabase db;
};

// The ids of a backup's notes: fixed, so that a library can already hold some of them.
inline std::string noteId(int n) {
  char text[40];
  std::snprintf(text, sizeof text, "0190a1b2-c3d4-7e5f-8a9b-%012d", n);
  return text;
}

// Runs the main thread until `done` holds; background threads post their answers meanwhile.
inline bool pumpUntil(ManualMainExecutor& main, const std::function<bool()>& done,
                      std::chrono::seconds limit = std::chrono::seconds(60)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    main.runUntilIdle();
    if (done()) return true;
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

// A latch a background runner waits on until the test opens it.
class Latch {
 public:
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    wake_.notify_all();
  }
  void wait() {
    std::unique_lock lock(mutex_);
    wake_.wait(lock, [&] { return open_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable wake_;
  bool open_ = false;
};

#ifdef KIVO_SCREENSHOT_DIR
// Saves what the widget shows now.
inline void saveScreenshotOf(QWidget& widget, const std::string& name) {
  const std::filesystem::path folder = KIVO_SCREENSHOT_DIR;
  std::filesystem::create_directories(folder);
  ASSERT_TRUE(widget.grab().save(QString::fromStdString((folder / name).string())));
}
#endif

}  // namespace kivo::test
