#include "db/side_library.h"

#include <gtest/gtest.h>

#include "db/database_error.h"
#include "test_support/temp_dir.h"

namespace kivo {
namespace {

namespace fs = std::filesystem;

std::int64_t rows(Connection& c) {
  return c.selectOne<std::int64_t>("SELECT COUNT(*) FROM t").value_or(-1);
}

// A database in write-ahead-log mode with `count` rows, and a second connection to it.
struct Library {
  explicit Library(const fs::path& file)
      : own(file.string(), Connection::OpenMode::readWriteCreate),
        other(file.string(), Connection::OpenMode::readWrite) {
    own.executeScript("PRAGMA journal_mode = WAL; CREATE TABLE t (v TEXT)");
    for (int i = 0; i < 200; ++i) own.execute("INSERT INTO t VALUES (?)", std::string(600, 'o'));
  }
  Connection own;
  Connection other;
};

// A copy changed beside a library replaces it whole in one transaction; a change another
// connection committed after the library's writer was let go is refused as busy, not
// overwritten, and the library keeps it.
TEST(SideLibrary, ReplacesTheLibraryWholeUnlessAnotherConnectionChangedItMeanwhile) {
  for (const bool changedMeanwhile : {false, true}) {
    SCOPED_TRACE(changedMeanwhile);
    test::TempDir temp;
    Library library(temp.path() / "library.sqlite");
    SideLibrary side(temp.path() / "side.sqlite");
    ASSERT_TRUE(side.copyFrom(library.own, {}));
    side.connection().execute("DELETE FROM t");
    side.connection().execute("INSERT INTO t VALUES ('restored')");
    const std::uint32_t seen = SideLibrary::dataVersion(library.own);
    if (changedMeanwhile) library.other.execute("INSERT INTO t VALUES ('meanwhile')");

    if (changedMeanwhile) {
      try {
        side.replace(library.own, seen, {});
        FAIL() << "replaced over another connection's change";
      } catch (const DatabaseError& error) {
        EXPECT_TRUE(error.isBusy());
      }
      EXPECT_EQ(rows(library.other), 201);
    } else {
      EXPECT_TRUE(side.replace(library.own, seen, {}));
      EXPECT_EQ(rows(library.other), 1);
      EXPECT_EQ(library.other.selectOne<std::string>("SELECT v FROM t"), "restored");
    }
    EXPECT_EQ(library.other.selectOne<std::string>("PRAGMA integrity_check"), "ok");
  }
}

// A stop between runs of pages rolls the replacement back: the library stays as it was.
TEST(SideLibrary, AStoppedReplacementLeavesTheLibraryAsItWas) {
  test::TempDir temp;
  Library library(temp.path() / "library.sqlite");
  SideLibrary side(temp.path() / "side.sqlite");
  ASSERT_TRUE(side.copyFrom(library.own, {}));
  side.connection().execute("DELETE FROM t");
  std::stop_source stop;
  EXPECT_FALSE(side.replace(library.own, SideLibrary::dataVersion(library.own), stop.get_token(),
                            [&] { stop.request_stop(); }));
  EXPECT_EQ(rows(library.other), 200);
  EXPECT_EQ(library.other.selectOne<std::string>("PRAGMA integrity_check"), "ok");
}

}  // namespace
}  // namespace kivo
