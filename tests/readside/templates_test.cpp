/*
 * Checks template expansion first as a function of text and context, then on a database. The early
 * tests pass a fixed instant, time zone and locale to the expansion and compare whole strings and
 * caret offsets. The later ones insert notes into in-memory databases, list the usable templates,
 * and create notes through a store whose rows are read back. Because the instant comes from the
 * context and not the clock, the expected dates can be literals.
 */
#include "readside/templates.h"

#include <gtest/gtest.h>

#include "db/app_database.h"
#include "db/note_indexer.h"
#include "db/store_error.h"
#include "foundation/canonical_key.h"
#include "store/note_store.h"
#include "test_support/db_test_support.h"
#include "test_support/temp_dir.h"

using namespace kivo;

namespace {

// 09:05 on 7 March 2026 in Berlin (08:05 UTC).
const Timestamp kMorning = Timestamp(std::chrono::seconds(1'772'870'700));

// An absent title and an empty one are different inputs: both expand to nothing, but the result's
// last field is true only for the absent one.
TemplateContext berlin(std::optional<std::string> clipboard = {},
                       std::optional<std::string> title = {}) {
  return {kMorning, "Europe/Berlin", "en_US", std::move(clipboard), std::move(title)};
}

}  // namespace

// Only exact placeholder names expand, and not inside code spans or fences, while link labels and
// lines indented by four spaces do expand. In the triple-brace case the inner pair is replaced and
// one brace stays on each side. The last case also turns CRLF into LF and drops the line that
// holds only a template tag.
TEST(Templates, PlaceholdersAndWhatStaysAsTyped) {
  struct Case {
    const char* text;
    const char* expected;
  } cases[] = {
      {"{{date}} {{time}} {{{date}}}", "2026-03-07 09:05 {2026-03-07}"},
      {"Log {{datetime}} on {{weekday}}.", "Log 2026-03-07 09:05 on Saturday."},
      {"{{nope}} {{ date }} {{}} {{DATE}} {{da\nte}}",
       "{{nope}} {{ date }} {{}} {{DATE}} {{da\nte}}"},
      {"`{{date}}` and [{{date}}](x)", "`{{date}}` and [2026-03-07](x)"},
      {"```\n{{date}}\n```\n{{date}}", "```\n{{date}}\n```\n2026-03-07"},
      {"    {{time}}", "    09:05"},
      {"{{clipboard}}|{{title}}", "{{date}} pasted|"},
      {"Plan\r\n#template/daily\r\n{{date}}", "Plan\n2026-03-07"},
  };
  // The clipboard text itself contains a placeholder, so its case fails if inserted text is ever
  // scanned again.
  for (const auto& c : cases)
    EXPECT_EQ(Templates::expand(c.text, berlin("{{date}} pasted")).text, c.expected) << c.text;
}

TEST(Templates, DatesFollowTheContextTimeZone) {
  // New York is five hours behind UTC on this date, so 00:05 on Saturday there becomes 19:05 on
  // Friday. The German locale changes the weekday's name but not the date's format.
  auto justAfterMidnightUtc = Timestamp(std::chrono::seconds(1'772'841'900));  // 00:05 UTC, 7 March
  TemplateContext utc{justAfterMidnightUtc, "UTC", "de_DE", {}, {}};
  TemplateContext newYork{justAfterMidnightUtc, "America/New_York", "de_DE", {}, {}};
  EXPECT_EQ(Templates::expand("{{datetime}} {{weekday}}", utc).text, "2026-03-07 00:05 Samstag");
  EXPECT_EQ(Templates::expand("{{datetime}} {{weekday}}", newYork).text,
            "2026-03-06 19:05 Freitag");
}

TEST(Templates, CaretAndTitle) {
  // Offsets count UTF-16 units: the emoji takes two, the space and the letter one each, giving 4.
  // The first marker sets the caret and the second is just removed.
  auto two = Templates::expand("😀 a{{cursor}}b{{cursor}}", berlin());
  EXPECT_EQ(two.text, "😀 ab");
  EXPECT_EQ(two.caretOffset, 4);
  EXPECT_FALSE(Templates::expand("no caret", berlin()).caretOffset);

  auto untitled = Templates::expand("# {{title}}", berlin());
  EXPECT_EQ(untitled, (TemplateResult{"# ", std::nullopt, true}));
  EXPECT_EQ(Templates::expand("# {{title}}", berlin({}, "")),
            (TemplateResult{"# ", std::nullopt, false}));
  // A title must stay on one line, so its line break becomes a space, and its template tag is left
  // out.
  EXPECT_EQ(Templates::expand("# {{title}}", berlin({}, "Two\r\nlines #template")).text,
            "# Two lines");
}

TEST(Templates, ListsUsableTemplatesNewestFirst) {
  auto db = AppDatabase::inMemory();
  auto add = [&](const char* id, const char* text, const char* modified, int locked = 0,
                 const char* location = "notes") {
    db.write([&](Connection& c) {
      c.execute("INSERT INTO note (id, text, createdAt, modifiedAt) VALUES (?, ?, ?, ?)", id, text,
                modified, modified);
      NoteIndexer::index(id, text, c);
      // Lock and location are set after indexing, so these notes went through the indexer like the
      // others and are left out of the list for their state.
      c.execute("UPDATE note SET isLocked = ?, location = ? WHERE id = ?", locked, location, id);
    });
  };
  // Shares its date with the next note, which is listed first although it is inserted later. Of
  // this note's two tags the list reports the deeper one.
  add("b", "Daily\n#template/Daily #template", "2026-03-01 00:00:00.000");
  add("a", "Weekly\n#Template/weekly/deep", "2026-03-01 00:00:00.000");
  add("c", "Plain\n#template", "2026-03-02 00:00:00.000");
  // This note and the next two are newer than the rest, so one wrongly let through would head the
  // list.
  add("locked", "Secret\n#template", "2026-03-05 00:00:00.000", 1);
  add("archived", "Old\n#template", "2026-03-05 00:00:00.000", 0, "archive");
  add("other", "Not one\n#templates", "2026-03-05 00:00:00.000");
  auto listed = db.read([](Connection& c) { return Templates::list(c); });
  std::vector<std::string> summary;
  for (const auto& t : listed) summary.push_back(t.id + " " + t.title + " " + t.tagPath);
  EXPECT_EQ(summary, (std::vector<std::string>{"c Plain template", "a Weekly Template/weekly/deep",
                                               "b Daily template/Daily"}));
  EXPECT_EQ(listed[0].modifiedAt, *parseTimestamp("2026-03-02 00:00:00.000"));
}

TEST(Templates, NewNotesGetTheTagsTheyLackWhereTheSettingSays) {
  // Declared before the store, so the directory is removed only after the store is destroyed.
  test::TempDir dir;
  NoteStore store(AppDatabase::inMemory(), nullptr, AppPaths{dir.path()});
  // Carets refer to the finished text. In the front matter case 13 units of front matter, 18 of
  // inserted tag line and 6 of "Title " give 37. A caret ahead of the inserted tags keeps its
  // offset, as the 2 inside "Title" does.
  struct Case {
    const char* name;
    const char* templateText;
    TagPosition position;
    std::vector<std::string> requested;
    const char* expectedText;
    std::optional<std::int64_t> expectedCaret;
  } cases[] = {
      {"empty at top", "", TagPosition::top, {"work"}, "#work\n\n", 7},
      {"empty at bottom", "", TagPosition::bottom, {"work"}, "\n\n#work", 0},
      {"bottom keeps the caret",
       "Title\n{{cursor}}",
       TagPosition::bottom,
       {"work"},
       "Title\n\n#work",
       6},
      {"top below front matter, body caret moves",
       "---\na: b\n---\nTitle {{cursor}}",
       TagPosition::top,
       {"work", "two words"},
       "---\na: b\n---\n#work #two words#\nTitle ",
       37},
      {"top, caret in the header stays",
       "Ti{{cursor}}tle\nbody",
       TagPosition::top,
       {"work"},
       "Title\n#work\nbody",
       2},
      {"already carried in any case",
       "Title #WORK",
       TagPosition::top,
       {"work"},
       "Title #WORK",
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto made = Templates::newNoteText(c.templateText, berlin(), std::nullopt, c.position,
                                       c.requested, store);
    EXPECT_EQ(made.note.text, c.expectedText);
    EXPECT_EQ(made.caretOffset, c.expectedCaret);
    EXPECT_EQ(store.note(made.note.id)->text, c.expectedText);
    EXPECT_EQ(made.note.createdAt, kMorning);
  }
  // The subtag in the first text already satisfies the required tag, whatever its case. The second
  // text lacks it and gets it in its display spelling.
  RequiredTag space{"Space", CanonicalKey::make("Space")};
  EXPECT_EQ(Templates::newNoteText("T #space/x", berlin(), space, TagPosition::bottom, {}, store)
                .note.text,
            "T #space/x");
  EXPECT_EQ(Templates::newNoteText("T", berlin(), space, TagPosition::bottom, {}, store).note.text,
            "T\n#Space");
}

TEST(Templates, CreatingFromATemplateNote) {
  test::TempDir dir;
  auto db = AppDatabase::inMemory();
  NoteStore store(db, nullptr, AppPaths{dir.path()});
  auto daily = store.createNote("Daily {{date}}\n#template/daily\n{{cursor}}", kMorning);
  auto made = Templates::createNote(daily.id, berlin(), store);
  EXPECT_EQ(made.note.text, "Daily 2026-03-07\n");
  // The tag line is gone, so the caret follows "Daily 2026-03-07" (16 units) and its newline.
  EXPECT_EQ(made.caretOffset, 17);
  auto tagged = Templates::createTaggedNote(daily.id, berlin(), std::nullopt, TagPosition::bottom,
                                            {"log"}, store);
  EXPECT_EQ(tagged.note.text, "Daily 2026-03-07\n\n#log");

  // Written straight to the row, after the creations that need the template unlocked.
  test::exec(db, "UPDATE note SET isLocked = 1 WHERE id = ?", daily.id);
  struct Refusal {
    std::string id;
    StoreError expected;
  } refusals[] = {{daily.id, StoreError::noteLocked(daily.id)},
                  {"missing", StoreError::noteNotFound("missing")}};
  for (const auto& r : refusals) {
    try {
      Templates::createNote(r.id, berlin(), store);
      // Reached only if nothing was thrown.
      ADD_FAILURE() << r.id;
    } catch (const StoreError& error) {
      EXPECT_EQ(error, r.expected);
    }
  }
}
