/*
 * Checks the queries behind the sidebar and the note list against small libraries built note by
 * note. The same scope, sort, workspace, moment and calendar go to separate queries for lists,
 * keys, counts and searches, and the results are compared, so a rule changed in just one of them
 * shows up as a difference. Lists are compared in the order returned, except through sortedIds,
 * where only membership matters.
 */
#include "readside/library_queries.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "test_support/library_fixture.h"

namespace kivo::test {
namespace {

using Strings = std::vector<std::string>;

// One library that separates every scope from its neighbours.
class ScopesTest : public LibraryTest {
 protected:
  // Each note differs from a neighbour in one respect that some scope depends on. Changing a tag,
  // date or state here can change the expected lists of several tests.
  void SetUp() override {
    // Notes added without a date must fall outside today: the today scope expects only notes that
    // are given one here.
    add("plain", "Plain\nbody");
    add("idea", "Idea note #idea");
    // A tag below a type tag does not give the note that type: this one is in the inbox and in the
    // "idea" tag's list, but not among the ideas.
    add("ideasub", "Under idea #idea/sub");
    add("log", "Log entry #log");
    add("ref", "Reference #ref");
    add("todo", "Tasks #work/projects\n- [ ] open");
    add("done", "Done tasks\n- [x] closed");
    add("tpl", "Template #template\n- [ ] open", utc("2026-03-29 09:00:00.000"));
    add("tplidea", "Idea template #template #idea");
    // Has the same date as the template above but is locked, so it no longer counts as a template
    // and does appear in today.
    add("lockedtpl", "Sealed #template", utc("2026-03-29 09:00:00.000"));
    sql("UPDATE note SET isLocked = 1 WHERE id = 'lockedtpl'");
    add("pinned", "Pinned #work");
    sql("UPDATE note SET isPinnedGlobal = 1 WHERE id = 'pinned'");
    add("tagpin", "Pinned to projects #work/projects");
    pinToTag("tagpin", "work/projects");
    add("locked", "Locked");
    sql("UPDATE note SET isLocked = 1 WHERE id = 'locked'");
    add("arch", "Archived #work");
    // Carries the work tag, so it shows that the tag scope drops archived notes while the archive
    // scope keeps them within the workspace.
    sql("UPDATE note SET location = 'archive' WHERE id = 'arch'");
    add("trashed", "Trashed");
    sql("UPDATE note SET location = 'trash' WHERE id = 'trashed'");
    // The edges of the 23-hour day.
    add("startOfToday", "Early", utc("2026-03-28 23:00:00.000"));
    // The day runs from 23:00 UTC to 22:00 UTC, with its start included and its end not. Adding a
    // fixed 24 hours to the start would reach 23:00 and wrongly take in startOfTomorrow.
    add("endOfToday", "Late", utc("2026-03-29 21:59:59.999"));
    add("startOfTomorrow", "Tomorrow", utc("2026-03-29 22:00:00.000"));
    // One millisecond before the day begins.
    add("beforeToday", "Yesterday", utc("2026-03-28 22:59:59.999"));
  }
};

TEST_F(ScopesTest, EveryScopeShowsItsNotes) {
  // These four have neither tags nor tasks, so they belong to notes, inbox and untagged alike.
  const Strings everyday = {"beforeToday", "endOfToday", "startOfToday", "startOfTomorrow"};
  // Sorts after joining, because the result is compared with sorted ids.
  auto with = [&](Strings extra) {
    extra.insert(extra.end(), everyday.begin(), everyday.end());
    std::sort(extra.begin(), extra.end());
    return extra;
  };
  // The tag rows also test how paths are normalised: "Work" finds #work, and " Work//Projects "
  // finds #work/projects.
  const struct {
    SidebarScope scope;
    Strings expected;
  } cases[] = {
      {SidebarScope::notes(), with({"done", "idea", "ideasub", "locked", "lockedtpl", "log",
                                    "pinned", "plain", "ref", "tagpin", "todo", "tpl", "tplidea"})},
      // Typed, locked and template notes stay out; a locked template is no template.
      {SidebarScope::inbox(), with({"done", "ideasub", "pinned", "plain", "tagpin", "todo"})},
      {SidebarScope::pinned(), {"pinned", "tagpin"}},
      // A direct type tag alone leaves a note untagged; a tag below a type tag does not.
      {SidebarScope::untagged(), with({"done", "idea", "locked", "log", "plain", "ref"})},
      {SidebarScope::todo(), {"todo"}},
      {SidebarScope::today(), {"endOfToday", "lockedtpl", "startOfToday"}},
      {SidebarScope::locked(), {"locked", "lockedtpl"}},
      {SidebarScope::archive(), {"arch"}},
      {SidebarScope::trash(), {"trashed"}},
      {SidebarScope::type(NoteType::idea), {"idea"}},
      {SidebarScope::type(NoteType::log), {"log"}},
      {SidebarScope::type(NoteType::reference), {"ref"}},
      // The tag scope includes the notes of descendant tags; archived notes stay out.
      {SidebarScope::tag("Work"), {"pinned", "tagpin", "todo"}},
      {SidebarScope::tag(" Work//Projects "), {"tagpin", "todo"}},
      {SidebarScope::tag("idea"), {"idea", "ideasub", "tplidea"}},
      {SidebarScope::tag("nothing"), {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sortedIds(c.scope), c.expected)
        << static_cast<int>(c.scope.kind) << " " << c.scope.tagPath;
  }
}

TEST_F(ScopesTest, CountsEqualTheLengthsOfTheLists) {
  // Covers no workspace, one with notes, and one whose tag no note carries, where counts and lists
  // must both come out empty.
  for (const std::optional<Workspace>& workspace :
       {std::optional<Workspace>(), std::optional<Workspace>(Workspace("work")),
        std::optional<Workspace>(Workspace("gone"))}) {
    const SidebarCounts counts =
        db.read([&](Connection& c) { return LibraryQueries::counts(workspace, now, calendar, c); });
    const std::pair<std::int64_t, SidebarScope> pairs[] = {
        {counts.notes, SidebarScope::notes()},
        {counts.pinned, SidebarScope::pinned()},
        {counts.untagged, SidebarScope::untagged()},
        {counts.todo, SidebarScope::todo()},
        {counts.today, SidebarScope::today()},
        {counts.locked, SidebarScope::locked()},
        {counts.archive, SidebarScope::archive()},
        {counts.trash, SidebarScope::trash()},
        {counts.inbox, SidebarScope::inbox()},
        {counts.ideas, SidebarScope::type(NoteType::idea)},
        {counts.logs, SidebarScope::type(NoteType::log)},
        {counts.references, SidebarScope::type(NoteType::reference)},
    };
    // The counts come from one query and each list from its own, so the two have to apply the same
    // rules for every scope and workspace.
    for (const auto& [count, scope] : pairs) {
      EXPECT_EQ(count, static_cast<std::int64_t>(list(scope, workspace).size()))
          << static_cast<int>(scope.kind) << (workspace ? " in " + workspace->key() : "");
    }
  }
  const SidebarCounts work = db.read(
      [&](Connection& c) { return LibraryQueries::counts(Workspace("work"), now, calendar, c); });
  EXPECT_EQ(work.archive, 1);
  EXPECT_EQ(work.trash, 0);
  EXPECT_EQ(work.notes, 3);
}

TEST_F(ScopesTest, WorkspaceRestrictsEveryScopeThroughDescendantTags) {
  // Written in capitals to show that a workspace matches its tag whatever the case.
  const Workspace work("WORK");
  EXPECT_EQ(sortedIds(SidebarScope::notes(), work), (Strings{"pinned", "tagpin", "todo"}));
  EXPECT_EQ(sortedIds(SidebarScope::archive(), work), Strings{"arch"});
  // The trashed note has no tag, so no workspace holds it.
  EXPECT_EQ(sortedIds(SidebarScope::trash(), work), Strings{});
  EXPECT_EQ(sortedIds(SidebarScope::todo(), Workspace("work/projects")), Strings{"todo"});
}

TEST_F(ScopesTest, PinsCountInTheSenseOfTheScope) {
  add("globalInProjects", "Global pin #work/projects", utc("2026-03-25 10:00:00.000"));
  sql("UPDATE note SET isPinnedGlobal = 1 WHERE id = 'globalInProjects'");
  add("otherTagPin", "Pinned elsewhere #work/projects #home", utc("2026-03-26 10:00:00.000"));
  pinToTag("otherTagPin", "home");

  // In a tag's list only a pin to that tag moves a note up.
  const auto projects = list(SidebarScope::tag("work/projects"));
  EXPECT_EQ(ids(projects), (Strings{"tagpin", "otherTagPin", "globalInProjects", "todo"}));
  EXPECT_TRUE(projects[0].isPinned);
  EXPECT_FALSE(projects[2].isPinned);

  // Everywhere else the global pin counts; in `pinned` every row is pinned.
  for (const auto& item : list(SidebarScope::tag("work"))) EXPECT_FALSE(item.isPinned) << item.id;
  // Two notes are pinned globally in this library, and the later of them leads the list.
  EXPECT_EQ(ids(list(SidebarScope::notes())).front(), "globalInProjects");
  for (const auto& item : list(SidebarScope::pinned())) EXPECT_TRUE(item.isPinned) << item.id;
}

// Pinned holds each note of Notes pinned globally or to any tag once, in the list's order, in
// every sort and workspace: its list, its keys and a search in it. Pins of archived and trashed
// notes stay out.
TEST_F(LibraryTest, PinnedHoldsEachPinnedNoteOnce) {
  // Sets the column directly, which leaves the dates that the sorts depend on as they were.
  const auto pinGlobally = [&](const char* id) {
    sql("UPDATE note SET isPinnedGlobal = 1 WHERE id = ?", std::string(id));
  };
  add("global", "Global note #work", utc("2026-03-25 10:00:00.000"));
  pinGlobally("global");
  add("tagged", "Tag pin note #work/projects", utc("2026-03-26 10:00:00.000"));
  pinToTag("tagged", "work/projects");
  // Pinned globally and to two tags. A query that gave a row for each pin would list it three
  // times.
  add("both", "Both note #work #home", utc("2026-03-24 10:00:00.000"));
  pinGlobally("both");
  pinToTag("both", "work");
  pinToTag("both", "home");
  add("twoTags", "Two pins note #home #idea", utc("2026-03-27 10:00:00.000"));
  pinToTag("twoTags", "home");
  pinToTag("twoTags", "idea");
  // Moves only the creation date, so the two date sorts differ: twoTags is the latest by
  // modification but the earliest by creation.
  sql("UPDATE note SET createdAt = ? WHERE id = 'twoTags'", utc("2026-03-01 10:00:00.000"));
  // Shares the tags and the search word with the pinned notes and is newer than they are, so it
  // would lead the list if the scope let in unpinned notes.
  add("plain", "Plain note #work #home", utc("2026-03-28 10:00:00.000"));
  // Both have a global pin and a tag pin, so neither kind may bring a note back from the archive
  // or the trash.
  for (const char* id : {"archived", "trashed"}) {
    add(id, "Put away note #work #home", utc("2026-03-28 11:00:00.000"));
    pinGlobally(id);
    pinToTag(id, "work");
    sql("UPDATE note SET location = ? WHERE id = ?",
        std::string(id == std::string("archived") ? "archive" : "trash"), std::string(id));
  }
  // Has a tag pin and no global one, which tests the archive rule for tag pins separately.
  add("archivedTagPin", "Put away note #home", utc("2026-03-28 12:00:00.000"));
  pinToTag("archivedTagPin", "home");
  sql("UPDATE note SET location = 'archive' WHERE id = 'archivedTagPin'");

  // Global pins get no precedence over tag pins here: by modification, tagged of 26 March stands
  // before global of 25 March.
  const struct {
    NoteSort sort;
    const char* workspace;  // none when null
    Strings expected;
  } cases[] = {
      {NoteSort::modifiedDescending, nullptr, {"twoTags", "tagged", "global", "both"}},
      {NoteSort::modifiedAscending, nullptr, {"both", "global", "tagged", "twoTags"}},
      {NoteSort::createdDescending, nullptr, {"tagged", "global", "both", "twoTags"}},
      {NoteSort::createdAscending, nullptr, {"twoTags", "both", "global", "tagged"}},
      {NoteSort::titleAscending, nullptr, {"both", "global", "tagged", "twoTags"}},
      {NoteSort::titleDescending, nullptr, {"twoTags", "tagged", "global", "both"}},
      {NoteSort::modifiedDescending, "work", {"tagged", "global", "both"}},
      {NoteSort::titleDescending, "work", {"tagged", "global", "both"}},
      {NoteSort::modifiedDescending, "home", {"twoTags", "both"}},
      {NoteSort::modifiedAscending, "idea", {"twoTags"}},
      {NoteSort::modifiedDescending, "nothing", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("sort " + std::to_string(static_cast<int>(c.sort)) + " in " +
                 (c.workspace ? c.workspace : "every note"));
    std::optional<Workspace> workspace;
    // A null name leaves the optional empty, which stands for the whole library and not for a
    // workspace without a name.
    if (c.workspace) workspace.emplace(c.workspace);
    const std::vector<NoteListItem> rows = list(SidebarScope::pinned(), workspace, c.sort);
    EXPECT_EQ(ids(rows), c.expected);
    for (const NoteListItem& row : rows) EXPECT_TRUE(row.isPinned) << row.id;
    // The keys come from a query of their own and must agree with the full rows in ids, order and
    // pin state.
    const std::vector<NoteListKey> keys = db.read([&](Connection& connection) {
      return LibraryQueries::listKeys(SidebarScope::pinned(), c.sort, workspace, now, calendar,
                                      connection);
    });
    Strings keyIds;
    for (const NoteListKey& key : keys) {
      keyIds.push_back(key.id);
      EXPECT_TRUE(key.isPinned) << key.id;
    }
    EXPECT_EQ(keyIds, c.expected);
    // Every match, and a first page, which a match this common fills by walking the list.
    for (const std::optional<std::int64_t> limit : {std::optional<std::int64_t>(), {2}}) {
      const SearchResult found = db.read([&](Connection& connection) {
        return LibraryQueries::search("note", SidebarScope::pinned(), c.sort, workspace, now,
                                      calendar, "en_US", limit, 0, connection);
      });
      // Each pinned note has "note" in its title, so the search must return the whole list, or its
      // first two rows when limited.
      Strings page = c.expected;
      // The size check matters for the idea workspace, which has one match: resize(2) would add an
      // empty id to the expected page.
      if (limit && page.size() > 2) page.resize(2);
      EXPECT_EQ(ids(found.items), page) << (limit ? "first page" : "every match");
    }
  }
}

TEST_F(LibraryTest, OrderIsTotalWhateverTheSort) {
  const Timestamp same = utc("2026-03-01 08:00:00.000");
  // Added before "a" with the same date, so a tie broken by insertion order would put them the
  // wrong way round.
  add("b", "Beta", same);
  add("a", "alpha", same);
  add("c", "Gamma", utc("2026-03-02 08:00:00.000"));
  // Has the oldest modification date and the last title, so only its pin can explain why it leads
  // in every sort.
  add("p", "Pinned zeta", utc("2026-02-01 08:00:00.000"));
  sql("UPDATE note SET isPinnedGlobal = 1 WHERE id = 'p'");
  // Modified last but created first, which makes c change places between the two kinds of date
  // sort.
  sql("UPDATE note SET createdAt = ? WHERE id = 'c'", utc("2026-01-01 08:00:00.000"));

  // Equal dates fall back to the id in ascending order in both directions, so a stays before b.
  // Titles compare without regard to case: in byte order "Beta" would come before "alpha".
  const struct {
    NoteSort sort;
    Strings expected;
  } cases[] = {
      {NoteSort::modifiedDescending, {"p", "c", "a", "b"}},
      {NoteSort::modifiedAscending, {"p", "a", "b", "c"}},
      {NoteSort::createdDescending, {"p", "a", "b", "c"}},
      {NoteSort::createdAscending, {"p", "c", "a", "b"}},
      {NoteSort::titleAscending, {"p", "a", "b", "c"}},
      {NoteSort::titleDescending, {"p", "c", "b", "a"}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(ids(list(SidebarScope::notes(), std::nullopt, c.sort)), c.expected)
        << rawValue(c.sort);
}

TEST_F(LibraryTest, RowsDecodeEveryColumn) {
  // The half second in the date checks that milliseconds survive storing and reading.
  add("full", "Title line\nSubtitle here ![](photo.png) #idea", utc("2026-03-10 10:00:00.500"));
  sql("UPDATE note SET isReadOnly = 1, captureSource = 'voice' WHERE id = 'full'");
  // Dates written as numbers, and a type this build does not know.
  sql("INSERT INTO note (id, text, createdAt, modifiedAt, noteType) "
      "VALUES ('raw', '', 1700000000, 1700000000.25, 'poem')");

  const auto items = list(SidebarScope::notes());
  ASSERT_EQ(items.size(), 2u);
  // The note of 2026 comes first, as the numeric dates of the other one lie in 2023.
  const NoteListItem& full = items[0];
  EXPECT_EQ(full.title, "Title line");
  // Tests only how the subtitle begins; what becomes of the image and the tag after it is left
  // open.
  EXPECT_EQ(full.subtitle.rfind("Subtitle here", 0), 0u) << full.subtitle;
  EXPECT_EQ(full.modifiedAt, utc("2026-03-10 10:00:00.500"));
  EXPECT_TRUE(full.isReadOnly);
  EXPECT_FALSE(full.isLocked);
  EXPECT_TRUE(full.hasAttachments);
  // The name is taken from the image link in the text.
  EXPECT_EQ(full.firstImageFilename, "photo.png");
  EXPECT_EQ(full.captureSource, CaptureSource::voice);
  EXPECT_EQ(full.noteType, NoteType::idea);

  const NoteListItem& raw = items[1];
  // A number is read as seconds since 1970, so 1700000000 becomes 1700000000000 milliseconds.
  EXPECT_EQ(raw.createdAt, timestampFromMilliseconds(1'700'000'000'000));
  // The fraction is kept: .25 of a second gives the last 250 milliseconds.
  EXPECT_EQ(raw.modifiedAt, timestampFromMilliseconds(1'700'000'000'250));
  EXPECT_FALSE(raw.hasAttachments);
  EXPECT_EQ(raw.firstImageFilename, std::nullopt);
  EXPECT_EQ(raw.captureSource, std::nullopt);
  // An unknown type reads as no type, so one such value does not make the whole list fail.
  EXPECT_EQ(raw.noteType, std::nullopt);
}

TEST_F(LibraryTest, SingleItemAnswersForNotesAndArchiveOnly) {
  add("here", "Here");
  add("archived", "Archived");
  add("trashed", "Trashed");
  add("deleted", "Deleted");
  pinToTag("here", "none");
  sql("UPDATE note SET location = 'archive', isPinnedGlobal = 1 WHERE id = 'archived'");
  sql("UPDATE note SET location = 'trash' WHERE id = 'trashed'");
  // Unlike the trashed note, this one keeps its location and is marked by its deletion date alone.
  sql("UPDATE note SET deletedAt = ? WHERE id = 'deleted'", now);
  auto item = [&](const std::string& id) {
    return db.read([&](Connection& c) { return LibraryQueries::item(id, c); });
  };
  EXPECT_EQ(item("here")->title, "Here");
  // A single item has no tag list around it, and here its pin state shows the global pin.
  EXPECT_TRUE(item("archived")->isPinned);
  // Trashed, deleted and unknown ids all give an empty result, so a caller cannot tell them apart
  // by it.
  EXPECT_EQ(item("trashed"), std::nullopt);
  EXPECT_EQ(item("deleted"), std::nullopt);
  EXPECT_EQ(item("missing"), std::nullopt);
}

class SearchTest : public LibraryTest {
 protected:
  // Searches with the newest modification first and, unless told otherwise, in all of Notes. An
  // empty limit returns every match.
  SearchResult search(std::string_view query, std::optional<std::int64_t> limit,
                      std::int64_t offset, const SidebarScope& scope = SidebarScope::notes(),
                      const std::optional<Workspace>& workspace = std::nullopt) {
    return db.read([&](Connection& c) {
      return LibraryQueries::search(query, scope, NoteSort::modifiedDescending, workspace, now,
                                    calendar, "en_US", limit, offset, c);
    });
  }
};

TEST_F(SearchTest, PagesFollowTheListOrder) {
  for (int i = 0; i < 30; ++i) {
    // Padding to two digits makes the order of the ids match the numbers; without it "n10" would
    // sort before "n2".
    const std::string id = (i < 10 ? "n0" : "n") + std::to_string(i);
    // All thirty share one date, so the id alone decides the order, and pages could overlap or
    // leave gaps if it did not.
    add(id, "Alpha number " + std::to_string(i), utc("2026-03-01 08:00:00.000"));
  }
  // Does not match the query and must not be counted among the thirty.
  add("other", "Beta");

  const SearchResult all = search("alpha", std::nullopt, 0);
  ASSERT_EQ(all.items.size(), 30u);
  EXPECT_EQ(all.terms, Strings{"alpha"});
  EXPECT_EQ(all.items.front().id, "n00");  // equal dates: identifier order

  // A negative offset reads as zero, so this is the first page.
  const SearchResult first = search("alpha", 20, -5);
  ASSERT_EQ(first.items.size(), 20u);
  EXPECT_TRUE(std::equal(first.items.begin(), first.items.end(), all.items.begin()));

  // Starts where the first page ended: 30 matches less 20 leave 10.
  const SearchResult rest = search("alpha", 20, 20);
  ASSERT_EQ(rest.items.size(), 10u);
  EXPECT_EQ(rest.items.front(), all.items[20]);

  EXPECT_EQ(search("alpha", -1, 25).items.size(), 5u);  // a negative limit reads as none
}

TEST_F(SearchTest, SearchStaysInsideScopeAndWorkspace) {
  add("work", "Report #work/projects");
  add("home", "Report #home");
  add("archived", "Report #work");
  sql("UPDATE note SET location = 'archive' WHERE id = 'archived'");
  pinToTag("work", "work/projects");

  // Reduces a result to its ids in the order returned.
  auto found = [&](const SearchResult& r) { return ids(r.items); };
  // The path is written in another case than the note's tag, as in the list scopes.
  EXPECT_EQ(found(search("report", std::nullopt, 0, SidebarScope::tag("Work/Projects"))),
            Strings{"work"});
  EXPECT_TRUE(
      search("report", std::nullopt, 0, SidebarScope::tag("work/projects")).items.front().isPinned);
  // Scope and workspace both apply: the first leaves out the note in Notes that is under work, the
  // second would leave out archived notes of other tags.
  EXPECT_EQ(found(search("report", std::nullopt, 0, SidebarScope::archive(), Workspace("work"))),
            Strings{"archived"});
  EXPECT_EQ(found(search("report", std::nullopt, 0, SidebarScope::notes(), Workspace("home"))),
            Strings{"home"});

  const SearchResult none = search("nothing \"at all\" #tag", std::nullopt, 0);
  EXPECT_TRUE(none.items.empty());
  // The terms are reported even without a match. A quoted phrase stays one term and loses its
  // quotes, and a tag keeps its "#".
  EXPECT_EQ(none.terms, (Strings{"nothing", "at all", "#tag"}));
}

}  // namespace
}  // namespace kivo::test
