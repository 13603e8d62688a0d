#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>

#include "db/app_database.h"
#include "db/change_notifier.h"
#include "foundation/app_paths.h"
#include "store/note_store.h"
#include "test_support/temp_dir.h"

namespace kivo::test {

// A library in a private folder with a store whose change channel lives beside it.
class StoreTest : public ::testing::Test {
 protected:
  StoreTest()
      : paths_{temp_.path() / "Library"},
        notifyFolder_(temp_.path() / "notify"),
        db_((paths_.createDirectories(), AppDatabase(paths_.databaseURL()))),
        notifier_(std::make_shared<ChangeNotifier>("db-changed", notifyFolder_)),
        store_(db_, notifier_, paths_) {}

  static Timestamp at(std::int64_t seconds) {
    return Timestamp(std::chrono::seconds(1'765'000'000 + seconds));
  }

  // The first column of the first row of a query.
  template <class T, class... Args>
  std::optional<T> scalar(const char* sql, const Args&... args) {
    return db_.read([&](Connection& c) { return c.selectOne<T>(sql, args...); });
  }
  template <class... Args>
  int exec(const char* sql, const Args&... args) {
    return db_.write([&](Connection& c) { return c.execute(sql, args...); });
  }

  // A note with a chosen id, as the store inserts it.
  Note insert(const std::string& id, const std::string& text, Timestamp date = at(0)) {
    return db_.write(
        [&](Connection& c) { return NoteStore::insertNote(c, id, text, date, std::nullopt); });
  }

  static void writeFile(const std::filesystem::path& path, const std::string& content = "x") {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path) << content;
  }

  bool posted() const { return std::filesystem::exists(notifier_->channelFile()); }

  TempDir temp_;
  AppPaths paths_;
  std::filesystem::path notifyFolder_;
  AppDatabase db_;
  std::shared_ptr<ChangeNotifier> notifier_;
  NoteStore store_;
};

}  // namespace kivo::test
