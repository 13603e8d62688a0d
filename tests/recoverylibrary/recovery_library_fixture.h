#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include "backuppackage/backup_package.h"
#include "db/app_database.h"
#include "foundation/app_paths.h"
#include "store/note_rows.h"
#include "test_support/file_bytes.h"
#include "test_support/temp_dir.h"

namespace kivo::test {

// A library "Lib" with three notes (one with an attachment) and a portable backup of it, as
// the application makes before a copy. The library's database is closed between steps, so
// that its files show exactly what each step wrote.
class RecoveryLibraryTest : public ::testing::Test {
 protected:
  // `library` is relative to the test's folder.
  explicit RecoveryLibraryTest(const std::filesystem::path& library = "Lib")
      : origin_{temp_.path() / library} {
    origin_.createDirectories();
    AppDatabase database(origin_.databaseURL());
    addNote(database, "11111111-1111-4111-8111-111111111111", "# First\n\nbody");
    addNote(database, "22222222-2222-4222-8222-222222222222",
            "# Second\n\n![](photo.png)\n![](sketch.png)\n");
    for (const std::string name : {"photo.png", "sketch.png"}) {
      database.write([&](Connection& c) {
        // The links in the text made the rows already.
        c.execute(
            "INSERT INTO attachment(id,noteId,filename,filenameKey,createdAt,updatedAt) "
            "VALUES(?,'22222222-2222-4222-8222-222222222222',?,?,?,?) "
            "ON CONFLICT(noteId,filenameKey) DO UPDATE SET id=excluded.id",
            "att-" + name.substr(0, name.find('.')), name, name, at(1), at(2));
      });
      putBytes(origin_.attachmentsURL() / "22222222-2222-4222-8222-222222222222" / name,
               "DATA of " + name);
    }
    addNote(database, "33333333-3333-4333-8333-333333333333", "# Third");
    backup_ = BackupPackage(LibraryBackup{database, origin_}, tmp()).createRolling();
  }

  static Timestamp at(std::int64_t seconds) {
    return Timestamp(std::chrono::seconds(1'765'000'000 + seconds));
  }
  static void addNote(const AppDatabase& database, const std::string& id, const std::string& text) {
    database.write([&](Connection& c) { NoteRows::insertNote(c, id, text, at(0), std::nullopt); });
  }
  static std::int64_t noteCount(const AppPaths& library) {
    return AppDatabase(library.databaseURL()).read([](Connection& c) {
      return c.selectOne<std::int64_t>("SELECT COUNT(*) FROM note").value_or(-1);
    });
  }
  std::filesystem::path tmp() const { return temp_.path() / "tmp"; }
  // Names in the folder that start with `prefix`.
  static std::vector<std::string> entriesStartingWith(const std::filesystem::path& folder,
                                                      const std::string& prefix) {
    std::vector<std::string> found;
    if (!std::filesystem::exists(folder)) return found;
    for (const auto& entry : std::filesystem::directory_iterator(folder))
      if (entry.path().filename().string().starts_with(prefix))
        found.push_back(entry.path().filename().string());
    return found;
  }

  TempDir temp_;
  AppPaths origin_;
  std::filesystem::path backup_;
};

}  // namespace kivo::test
