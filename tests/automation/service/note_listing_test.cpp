#include "automation/service/note_listing.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <limits>

#include "test_support/store_fixture.h"

namespace kivo {
namespace {

class NoteListingTest : public test::StoreTest {
 protected:
  void SetUp() override {
    // Titles, dates and tags in different orders, so that each sort gives its own sequence.
    const char* titles[] = {"Kiwi", "apple", "Mango", "banana", "Cherry", "date", "Elder"};
    for (int i = 0; i < 7; ++i) {
      const std::string tag = i % 3 == 0 ? " #fruit/red" : i % 3 == 1 ? " #fruit" : "";
      insert("n" + std::to_string(i), std::string(titles[i]) + tag, at(100 - (i * 37) % 11));
    }
    store_.setPinned({"n4", "n1"}, true);
  }

  // The ids of a page, with how often its statement was prepared again.
  std::pair<std::vector<std::string>, int> page(const NoteFilter& filter, const SortSpec& sort,
                                                std::optional<std::int64_t> limit,
                                                std::int64_t offset) {
    return db_.read([&](Connection& connection) {
      Statement statement = filter.page(connection, sort, limit, offset);
      std::vector<std::string> ids;
      while (statement.step()) ids.push_back(statement.columnText(0));
      return std::pair(ids,
                       sqlite3_stmt_status(statement.handle(), SQLITE_STMTSTATUS_REPREPARE, 0));
    });
  }
};

// Every page is its slice of the whole ordered listing, for each sort, with and without a
// bound tag filter before the paging, and its statement is never prepared a second time.
TEST_F(NoteListingTest, PagesAreSlicesOfTheWholeListingAndArePreparedOnce) {
  NoteFilter all(LocationFilter::notes);
  NoteFilter tagged(LocationFilter::notes);
  tagged.addTag("fruit");
  for (const NoteFilter* filter : {&all, &tagged}) {
    for (const char* order : {"pinned,modified", "title", "created:asc,title:desc", "modified"}) {
      const SortSpec sort = SortSpec::parse(std::string(order));
      const auto [whole, wholeReprepared] = page(*filter, sort, std::nullopt, 0);
      ASSERT_EQ(whole.size(), filter == &all ? 7u : 5u);
      EXPECT_EQ(wholeReprepared, 0);
      using Limit = std::optional<std::int64_t>;
      // A negative limit is no limit, as it was when bound.
      for (const Limit limit : {Limit(0), Limit(1), Limit(3), Limit(50), Limit(), Limit(-3),
                                Limit(std::numeric_limits<std::int64_t>::min())}) {
        for (const std::int64_t offset : {0, 2, 6, -4}) {
          const std::size_t from =
              std::min<std::size_t>(std::max<std::int64_t>(offset, 0), whole.size());
          const std::size_t to = limit && *limit >= 0
                                     ? std::min<std::size_t>(from + *limit, whole.size())
                                     : whole.size();
          const auto [ids, reprepared] = page(*filter, sort, limit, offset);
          const std::string shown = std::string(order) + " limit " +
                                    (limit ? std::to_string(*limit) : "none") + " from " +
                                    std::to_string(offset);
          EXPECT_EQ(ids, std::vector<std::string>(whole.begin() + from, whole.begin() + to))
              << shown;
          EXPECT_EQ(reprepared, 0) << shown;
        }
      }
    }
  }
}

}  // namespace
}  // namespace kivo
