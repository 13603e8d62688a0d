#include "captureinbox/recent_notes_file.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "captureinbox/capture_inbox.h"
#include "foundation/durable_file.h"
#include "test_support/attachment_test_support.h"
#include "test_support/error_of.h"
#include "test_support/store_fixture.h"

namespace kivo {
namespace {

namespace fs = std::filesystem;
using test::listNames;
using test::readAll;

class RecentNotesTest : public test::StoreTest {
 protected:
  // A note modified at `second`, titled by its first line.
  void note(const std::string& id, const std::string& text, std::int64_t second) {
    insert(id, text);
    exec("UPDATE note SET modifiedAt = ? WHERE id = ?", at(second), id);
  }
  std::vector<std::string> ids(const std::optional<RecentNotesFile>& file) {
    std::vector<std::string> out;
    for (const auto& entry : file.value().notes) out.push_back(entry.id);
    return out;
  }
  fs::path file() const { return container_ / "recent-notes.json"; }
  static std::string name(int i) { return (i < 10 ? "n0" : "n") + std::to_string(i); }

  fs::path container_ = temp_.path() / "group";
};

TEST_F(RecentNotesTest, TheTwentyNewestEligibleNotesNewestFirst) {
  EXPECT_EQ(RecentNotesFile::recentNotes(store_, false), RecentNotesFile{});
  for (int i = 0; i < 25; ++i) {
    const std::string id = name(i);
    note(id, "# Note " + id, 100 + i);
  }
  note("tie-a", "", 200);
  note("tie-b", "# B", 200);
  for (const char* id : {"locked", "readonly", "archived", "trashed", "deleted"})
    note(id, "x", 300);
  lock("locked");
  makeReadOnly("readonly");
  exec("UPDATE note SET location = 'archive' WHERE id = 'archived'");
  exec("UPDATE note SET location = 'trash' WHERE id = 'trashed'");
  exec("UPDATE note SET deletedAt = '2025-01-01 00:00:00.000' WHERE id = 'deleted'");

  const auto list = RecentNotesFile::recentNotes(store_, false);
  std::vector<std::string> expected{"tie-b", "tie-a"};
  for (int i = 24; expected.size() < 20; --i) {
    expected.push_back(name(i));
  }
  EXPECT_EQ(ids(list), expected);
  EXPECT_EQ(list->notes[0].title, "B");
  EXPECT_EQ(list->notes[1].title, "Untitled");
  EXPECT_EQ(RecentNotesFile::recentNotes(store_, true), std::nullopt);
}

TEST_F(RecentNotesTest, TheListIsReadFromTheFrontOfOneIndex) {
  // No note row is read and nothing is sorted, however many notes the library holds.
  const auto plan = store_.db().read([](Connection& c) {
    std::vector<std::string> lines;
    auto statement = c.prepare(std::string("EXPLAIN QUERY PLAN ") + RecentNotesFile::sql);
    statement.bindAll(static_cast<std::int64_t>(RecentNotesFile::limit));
    while (statement.step()) lines.push_back(statement.columnText(3));
    return lines;
  });
  EXPECT_EQ(plan, std::vector<std::string>{
                      "SEARCH note USING COVERING INDEX note_on_recent_list (location=?)"});
}

TEST_F(RecentNotesTest, TheFileIsCompactSortedJsonReplacedOrRemoved) {
  fs::create_directories(container_);
  RecentNotesFile::write(RecentNotesFile{{{"b", "Title \"q\""}, {"a", "Untitled"}}}, container_);
  EXPECT_EQ(readAll(file()),
            R"({"notes":[{"id":"b","title":"Title \"q\""},{"id":"a","title":"Untitled"}]})");
  RecentNotesFile::write(std::nullopt, container_);
  EXPECT_FALSE(fs::exists(file()));
  RecentNotesFile::write(std::nullopt, container_);  // already gone: no error
  EXPECT_EQ(listNames(container_), std::vector<std::string>{});

  fs::create_directories(file() / "inside");  // a folder in its place cannot be removed
  EXPECT_EQ(test::fileErrorCode([&] { RecentNotesFile::write(std::nullopt, container_); }), EISDIR);
}

TEST(CaptureContainerProbeTest, AProbeLeavesNothingBehind) {
  test::TempDir dir;
  const fs::path container = dir.path() / "data" / "group.id";
  EXPECT_TRUE(CaptureInbox::probeContainer(container));
  EXPECT_EQ(listNames(container), std::vector<std::string>{});
  EXPECT_EQ(fs::status(container).permissions() & fs::perms::all, fs::perms::owner_all);

  test::writeFile(dir.path() / "file", "x");
  EXPECT_FALSE(CaptureInbox::probeContainer(dir.path() / "file" / "group.id"));
  EXPECT_FALSE(CaptureInbox::probeContainer(dir.path() / "file"));
}

}  // namespace
}  // namespace kivo
