/*
 * Checks which cached rows survive dropChanged, with one table of cases run by one loop. Each case
 * fills a fresh cache through put, hands over one or more key lists, then compares the size and
 * each looked-up row with the expected set. A title made from the id shows that a row found is the
 * row put under that id, which matters for the ids that end alike.
 */
#include "library/library_row_cache.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace kivo::test {
namespace {

using Revisions = std::vector<std::pair<std::string, std::int64_t>>;

NoteListKey cacheKey(const std::string& id, std::int64_t revision) {
  NoteListKey key;
  key.id = id;
  key.revision = revision;
  return key;
}

// Two ids of one length that end alike, as two notes' ids may in their last digits.
const std::string kFirstTwin = "0190aaaa-0000-7000-8000-00000000abcd";
const std::string kSecondTwin = "0190bbbb-0000-7000-8000-00000000abcd";
const std::string kOther = "0190cccc-0000-7000-8000-0000000012ef";

struct DropCase {
  const char* name;
  // With capacity 1 the second put pushes the first row out. The other cases use 10 and put at
  // most three rows, so nothing is evicted there.
  std::size_t capacity;
  Revisions cached;              // put in this order
  bool clearedAndPutAgain;       // cleared after the puts, then the same rows put again
  std::vector<Revisions> lists;  // each handed to dropChanged in turn
  std::set<std::string> kept;
};

TEST(LibraryRowCacheDropTest, DropsExactlyTheRowsListedAtAnotherRevision) {
  const DropCase cases[] = {
      {"listed at its revision", 10, {{kOther, 1}}, false, {{{kOther, 1}}}, {kOther}},
      {"listed at another revision", 10, {{kOther, 1}}, false, {{{kOther, 2}}}, {}},
      {"not listed", 10, {{kOther, 1}, {kFirstTwin, 1}}, false, {{{kFirstTwin, 2}}}, {kOther}},
      {"ids ending alike, one changed", 10, {{kFirstTwin, 1}, {kSecondTwin, 1}}, false,
       {{{kFirstTwin, 2}, {kSecondTwin, 1}}}, {kSecondTwin}},
      {"the one ending alike left is still dropped when it changes", 10,
       {{kFirstTwin, 1}, {kSecondTwin, 1}}, false,
       {{{kFirstTwin, 2}}, {{kSecondTwin, 3}}}, {}},
      {"an evicted row leaves the one ending alike found", 1, {{kFirstTwin, 1}, {kSecondTwin, 1}},
       false, {{{kSecondTwin, 2}}}, {}},
      {"short ids", 10, {{"a", 1}, {"b", 1}, {"", 1}}, false, {{{"a", 2}, {"", 2}}}, {"b"}},
      {"rows put again after a clear", 10, {{kOther, 1}, {kFirstTwin, 1}}, true,
       {{{kOther, 2}, {kFirstTwin, 1}}}, {kFirstTwin}},
      {"a long list that lists few kept rows", 10, {{kOther, 1}, {kFirstTwin, 4}}, false,
       {[] {
         // 5000 ids that were never put come first, then the two cached ones. kFirstTwin was put
         // at 4 and is listed at 5, so it goes; kOther is at 1 in both and stays.
         Revisions listed;
         for (int i = 0; i < 5000; ++i) listed.emplace_back("0190dddd-0000-7000-8000-" +
                                                            std::to_string(100000000000 + i), 1);
         listed.emplace_back(kFirstTwin, 5);
         listed.emplace_back(kOther, 1);
         return listed;
       }()},
       {kOther}},
  };
  for (const DropCase& c : cases) {
    SCOPED_TRACE(c.name);
    LibraryRowCache cache(c.capacity);
    const auto putAll = [&] {
      for (const auto& [id, revision] : c.cached) {
        NoteListItem texts;
        texts.id = id;
        texts.title = "T" + id;
        cache.put(texts, revision);
      }
    };
    putAll();
    if (c.clearedAndPutAgain) {
      cache.clear();
      // The second fill repeats the same ids and revisions, so anything the clear left behind
      // would show in the sizes or in what is dropped.
      EXPECT_EQ(cache.size(), 0u);
      putAll();
    }
    for (const Revisions& list : c.lists) {
      std::vector<NoteListKey> keys;
      for (const auto& [id, revision] : list) keys.push_back(cacheKey(id, revision));
      cache.dropChanged(keys);
    }
    // Compared before the lookups, because looking up a row can itself drop it.
    EXPECT_EQ(cache.size(), c.kept.size());
    // Asked at the revision each was put at, so that the look itself drops nothing.
    for (const auto& [id, revision] : c.cached) {
      const auto row = cache.row(cacheKey(id, revision));
      EXPECT_EQ(row.has_value(), c.kept.contains(id)) << id;
      if (row) {
        EXPECT_EQ(row->title, "T" + id);
      }
    }
  }
}

}  // namespace
}  // namespace kivo::test
