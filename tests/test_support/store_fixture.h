#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "db/app_database.h"
#include "db/change_notifier.h"
#include "db/store_error.h"
#include "foundation/app_paths.h"
#include "store/note_rows.h"
#include "store/note_store.h"
#include "test_support/db_test_support.h"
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
    return test::scalar<T>(db_, sql, args...);
  }
  template <class... Args>
  int exec(const char* sql, const Args&... args) {
    return test::exec(db_, sql, args...);
  }

  // A note with a chosen id, as the store inserts it.
  Note insert(const std::string& id, const std::string& text, Timestamp date = at(0)) {
    return db_.write(
        [&](Connection& c) { return NoteRows::insertNote(c, id, text, date, std::nullopt); });
  }

  std::string text(const std::string& id) {
    return scalar<std::string>("SELECT text FROM note WHERE id = ?", id).value_or("<none>");
  }
  std::int64_t revision(const std::string& id) {
    return scalar<std::int64_t>("SELECT revision FROM note WHERE id = ?", id).value_or(-1);
  }
  bool tagExists(const std::string& key) {
    return *scalar<bool>("SELECT EXISTS (SELECT 1 FROM tag WHERE pathKey = ?)", key);
  }
  std::optional<std::string> icon(const std::string& key) {
    return scalar<std::string>("SELECT iconName FROM tag WHERE pathKey = ?", key);
  }
  bool pinned(const std::string& key) {
    return scalar<bool>("SELECT isPinned FROM tag WHERE pathKey = ?", key).value_or(false);
  }
  // The path keys of the tags a note is pinned under, in order.
  std::vector<std::string> pinKeys(const std::string& id) {
    return textColumn(db_,
                      "SELECT t.pathKey FROM note_pin p JOIN tag t ON t.id = p.tagId "
                      "WHERE p.noteId = ? ORDER BY t.pathKey",
                      id);
  }
  // Whether a full-text table's index pages or page separators hold the bytes anywhere, live
  // or stale.
  bool indexHolds(const std::string& table, const std::string& bytes) {
    const std::string sql =
        "SELECT EXISTS (SELECT 1 FROM " + table +
        "_data WHERE instr(block, CAST(?1 AS BLOB)) > 0) OR EXISTS (SELECT 1 FROM " + table +
        "_idx WHERE instr(term, CAST(?1 AS BLOB)) > 0)";
    return *scalar<bool>(sql.c_str(), bytes);
  }
  void lock(const std::string& id) { exec("UPDATE note SET isLocked = 1 WHERE id = ?", id); }
  void makeReadOnly(const std::string& id) {
    exec("UPDATE note SET isReadOnly = 1 WHERE id = ?", id);
  }

  // The StoreError an operation is refused with.
  static StoreError refusal(const std::function<void()>& operation) {
    try {
      operation();
    } catch (const StoreError& error) {
      return error;
    }
    ADD_FAILURE() << "no StoreError";
    return StoreError::noteNotFound("");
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
