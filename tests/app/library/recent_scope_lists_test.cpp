/*
 * Checks what RecentScopeLists keeps under a limit on both the number of lists and their keys
 * together. Each case remembers lists in order and counts those handed back, then looks up what is
 * left, and last clears and expects exactly the found lists. So a list must be either findable or
 * handed back, unless it was refused.
 */
#include "library/recent_scope_lists.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kivo::test {
namespace {

using Snapshot = RecentScopeLists::Snapshot;

// Only the number of keys matters to the budget, so they stay default-made.
Snapshot listOf(std::size_t keys) {
  auto snapshot = std::make_shared<LibraryListSnapshot>();
  snapshot->keys.resize(keys);
  return snapshot;
}

struct Remembered {
  SidebarScope scope;
  std::optional<Workspace> workspace;
  std::size_t keys;  // 0: forgets the scope's list
};

struct Case {
  const char* name;
  std::vector<Remembered> remembered;  // in this order, into 2 lists of at most 10 keys
  std::vector<Remembered> kept;        // what find gives, keys 0 for nothing
  // Counts lists that were held and then evicted or replaced. A list of 11 keys is refused without
  // ever being held, so it adds 0.
  std::size_t letGo;                   // reads handed back over all the calls
};

TEST(RecentScopeListsTest, KeepsTheNewestListsThatFitAndHandsBackTheRest) {
  const SidebarScope notes = SidebarScope::notes(), archive = SidebarScope::archive(),
                     work = SidebarScope::tag("work");
  const Workspace home("home");
  const Case cases[] = {
      {"two lists fit", {{notes, {}, 4}, {archive, {}, 5}}, {{notes, {}, 4}, {archive, {}, 5}}, 0},
      {"the oldest of three goes",
       {{notes, {}, 1}, {archive, {}, 1}, {work, {}, 1}},
       {{notes, {}, 0}, {archive, {}, 1}, {work, {}, 1}},
       1},
      {"the oldest goes until the keys fit",
       {{notes, {}, 6}, {archive, {}, 6}},
       {{notes, {}, 0}, {archive, {}, 6}},
       1},
      {"a list over the budget is not kept",
       {{notes, {}, 3}, {archive, {}, 11}},
       {{notes, {}, 3}, {archive, {}, 0}},
       0},
      {"a newer read of a scope replaces it, also by nothing",
       {{notes, {}, 3}, {notes, {}, 4}, {archive, {}, 2}, {archive, {}, 0}},
       {{notes, {}, 4}, {archive, {}, 0}},
       2},
      {"another workspace is another list",
       {{notes, {}, 3}, {notes, home, 4}},
       {{notes, {}, 3}, {notes, home, 4}},
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RecentScopeLists lists(2, 10);
    std::size_t letGo = 0;
    // Two lists of 6 keys make 12, over the 10 allowed, so the older one is handed back although
    // two lists would be permitted.
    for (const Remembered& r : c.remembered)
      letGo += lists.remember(r.scope, r.workspace, r.keys ? listOf(r.keys) : nullptr).size();
    EXPECT_EQ(letGo, c.letGo);
    for (const Remembered& k : c.kept) {
      const Snapshot found = lists.find(k.scope, k.workspace);
      EXPECT_EQ(found ? found->keys.size() : 0u, k.keys);
    }
    // Clearing hands back what it held: every list found above.
    const auto found = std::count_if(c.kept.begin(), c.kept.end(),
                                     [](const Remembered& k) { return k.keys != 0; });
    EXPECT_EQ(lists.clear().size(), static_cast<std::size_t>(found));
    EXPECT_FALSE(lists.find(c.kept[0].scope, c.kept[0].workspace));
  }
}

}  // namespace
}  // namespace kivo::test
