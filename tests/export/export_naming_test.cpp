#include "export/export_naming.h"

#include <gtest/gtest.h>

#include "db/store_error.h"
#include "export/export_fixture.h"
#include "export/export_plan.h"
#include "test_support/error_of.h"

namespace kivo {
namespace {

std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

TEST(ExportNamingTest, StemsAreSafeAndBounded) {
  const std::string flag = "\xF0\x9F\x87\xA9\xF0\x9F\x87\xAA";  // one cluster of 8 bytes
  const struct {
    std::string title;
    std::string stem;
  } cases[] = {
      {"", "Untitled"},
      {"   ", "Untitled"},
      {". . .", "Untitled"},
      {"a/b:c", "a-b-c"},
      {"Plan\n", "Plan-"},
      {"\tIndented", "-Indented"},
      {"x\x7Fy", "x-y"},
      {".hidden", "hidden"},
      {"..env", "env"},
      {" . x", "x"},
      {"e\xCC\x81", "\xC3\xA9"},  // composed
      {repeat("a", 181), repeat("a", 180)},
      {repeat("\xC3\xA9", 100), repeat("\xC3\xA9", 90)},
      {repeat("a", 175) + flag, repeat("a", 175)},  // the cluster does not fit whole
      {repeat("a", 178) + "   x", repeat("a", 178)},
      {"a" + repeat("\xCC\x81", 100), "Untitled"},  // one cluster past 180 bytes
      {"Caf\xC3\xA9 \xE2\x80\xA8", "Caf\xC3\xA9"},
  };
  for (const auto& c : cases) EXPECT_EQ(ExportNaming::stem(c.title), c.stem) << c.title;
}

TEST(ExportNamingTest, AllocatorNumbersFoldedCollisionsPerFolder) {
  StemAllocator folder;
  const std::string composed = "Caf\xC3\xA9";
  const std::string decomposed = "Cafe\xCC\x81";
  const struct {
    std::string requested;
    std::string given;
  } sequence[] = {{"Note", "Note"},       {"note", "note 2"},   {"NOTE", "NOTE 3"},
                  {"Note 2", "Note 2 2"}, {composed, composed}, {decomposed, decomposed + " 2"}};
  for (const auto& step : sequence) EXPECT_EQ(folder.allocate(step.requested), step.given);
  StemAllocator other;
  EXPECT_EQ(other.allocate("Note"), "Note");
}

ExportCandidate candidate(std::string id, std::string title, std::vector<std::string> tags,
                          NoteLocation location = NoteLocation::notes, bool locked = false) {
  return {std::move(id), std::move(title), std::move(tags), location, locked};
}

TEST(ExportPlanTest, FlatPlanSkipsLockedAndNumbersDuplicates) {
  const auto result = ExportPlan::makeFlat(
      {candidate("1", "Idea", {}), candidate("2", "idea", {}, NoteLocation::notes, true),
       candidate("3", "Idea", {}), candidate("4", "Old", {}, NoteLocation::trash)});
  EXPECT_EQ(result.items,
            (std::vector<ExportItem>{{"1", {}, "Idea"}, {"3", {}, "Idea 2"}, {"4", {}, "Old"}}));
  EXPECT_EQ(result.skippedLocked, std::vector<std::string>{"2"});
}

TEST(ExportPlanTest, TagPlanMirrorsTheDeepestTags) {
  const struct {
    std::string root;
    std::vector<ExportCandidate> candidates;
    std::vector<ExportItem> items;
    std::vector<std::string> skipped;
  } cases[] = {
      {"Work",
       {candidate("1", "Trip", {"Work/Projects/Alpha", "Work/Projects"})},
       {{"1", {"Work", "Projects", "Alpha"}, "Trip"}},
       {}},
      {"Work",
       {candidate("1", "Trip", {"Work/A", "Work/B"})},
       {{"1", {"Work", "A"}, "Trip"}, {"1", {"Work", "B"}, "Trip"}},
       {}},
      {"Work/Projects",
       {candidate("1", "A", {"Work/Projects"}), candidate("2", "B", {"work/projects/beta"})},
       {{"1", {"Projects"}, "A"}, {"2", {"Projects", "beta"}, "B"}},
       {}},
      {"Work", {candidate("1", "A", {"Workshop"})}, {}, {}},
      {"Work",
       {candidate("1", "A", {"Work"}, NoteLocation::archive),
        candidate("2", "B", {}, NoteLocation::notes, true)},
       {},
       {"2"}},
      {"Work",
       {candidate("1", "Plan", {"Work/x"}), candidate("2", "plan", {"work/X"})},
       {{"1", {"Work", "x"}, "Plan"}, {"2", {"Work", "X"}, "plan 2"}},
       {}},
      {"Work",
       {candidate("1", "A", {"Work/a:b/.."})},
       {{"1", {"Work", "a-b", "Untitled"}, "A"}},
       {}},
  };
  for (const auto& c : cases) {
    const auto result = ExportPlan::make(c.root, c.candidates);
    EXPECT_EQ(result.items, c.items) << c.root;
    EXPECT_EQ(result.skippedLocked, c.skipped) << c.root;
  }
}

using ExportCandidatesTest = test::ExportTest;

TEST_F(ExportCandidatesTest, NotesInOrderOrTheFirstUnknownId) {
  note("a", "Alpha\n#work");
  note("b", "Beta");
  lock("b");
  const auto candidates = ExportPlan::candidatesForNotes({"b", "a", "a"}, store_);
  ASSERT_EQ(candidates.size(), 3u);
  EXPECT_EQ(candidates[0], (ExportCandidate{"b", "Beta", {}, NoteLocation::notes, true}));
  EXPECT_EQ(candidates[1], (ExportCandidate{"a", "Alpha", {"work"}, NoteLocation::notes, false}));

  const auto error = test::errorOf<StoreError>([&] {
    ExportPlan::candidatesForNotes({"a", "missing", "b", "other"}, store_);
  });
  ASSERT_TRUE(error);
  EXPECT_EQ(*error, StoreError::noteNotFound("missing"));
}

TEST_F(ExportCandidatesTest, TagCandidatesIncludeDescendantsNewestFirst) {
  note("old", "Old\n#work/projects");
  note("new", "New\n#Work");
  note("other", "Other\n#workshop");
  note("gone", "Gone\n#work");
  exec("UPDATE note SET modifiedAt = ? WHERE id = 'new'", at(7200));
  exec("UPDATE note SET location = 'trash' WHERE id = 'gone'");
  const auto candidates = ExportPlan::candidatesForTag("WORK", store_);
  ASSERT_EQ(candidates.size(), 2u);
  EXPECT_EQ(candidates[0].noteId, "new");
  EXPECT_EQ(candidates[1].noteId, "old");
  EXPECT_EQ(candidates[1].directTags, std::vector<std::string>{"work/projects"});
  EXPECT_TRUE(ExportPlan::candidatesForTag("nothing", store_).empty());
}

}  // namespace
}  // namespace kivo
