/*
 * Parses search queries, compiles them to SQL joins, a predicate and bound values, and checks the
 * outcome in two ways. The first tests compare the SQL text and the values exactly, with the
 * current time and the calendar fixed so that date bounds never move. The fixture further down
 * puts the same pieces into a statement, runs it on an in-memory library and compares the ids of
 * the notes found. Full-text matches come in a list form and a per-note form, which must find the
 * same notes.
 */
#include "search/search_compiler.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "db/app_database.h"
#include "foundation/canonical_key.h"
#include "foundation/search_fold.h"
#include "search/search_parser.h"

namespace kivo {
namespace {

using Values = std::vector<DatabaseValue>;

// 2024-03-31 12:00 UTC: the day Berlin moves its clocks forward.
const Timestamp kNow = *parseTimestamp("2024-03-31 12:00:00.000");
const SearchCalendar kBerlin{"Europe/Berlin"};

// perNote feeds two parameters of compile, so these tests see both switched together and never
// apart.
SearchFilter compiled(std::string_view query, const SearchCalendar& calendar = kBerlin,
                      bool perNote = false) {
  return SearchCompiler::compile(SearchParser::parse(query, "en_US"), kNow, calendar, perNote,
                                 false, perNote);
}

TEST(SearchCompiler, TextMatchingShapes) {
  // A note without a content row has NULL in every c column after the LEFT JOIN, and NOT NULL is
  // still NULL. COALESCE turns that into 0, so a negated term keeps such a note instead of losing
  // it.
  const std::string instrAll =
      "COALESCE(instr(c.title, ?) > 0 OR instr(c.body, ?) > 0 OR instr(c.attachmentNames, ?) > 0 "
      "OR instr(c.ocrText, ?) > 0, 0)";
  // A trigram index cannot find fewer than three characters, so "ab" takes the instr form with one
  // value per column, while "abc" comes here with a single value. A column limit is written into
  // that value, as in title : "abc".
  const std::string trigram =
      "COALESCE(c.rowid IN (SELECT rowid FROM note_fts_trigram WHERE note_fts_trigram MATCH ?), 0)";
  // A quoted single word is looked up as a whole word, so "hello" in quotes does not find
  // "helloworld". When the word holds punctuation, as in "e-mail", the trigram match must hold as
  // well.
  const std::string words =
      "COALESCE(c.rowid IN (SELECT rowid FROM note_fts WHERE note_fts MATCH ?), 0)";
  struct Case {
    std::string query;
    std::string predicate;
    Values arguments;
  };
  const Case cases[] = {
      {"ab", instrAll, {"ab", "ab", "ab", "ab"}},
      {"AB", instrAll, {"ab", "ab", "ab", "ab"}},
      {"@title ab", "(COALESCE(instr(c.title, ?) > 0, 0))", {"ab"}},
      {"abc", trigram, {"\"abc\""}},
      {"Ünï", trigram, {"\"uni\""}},
      {"@title abc", "(" + trigram + ")", {"title : \"abc\""}},
      {"abc @ocr", "(" + trigram + ")", {"ocrText : \"abc\""}},
      {"-@title abc", "(" + trigram + ")", {"\"abc\""}},
      {"a\"bc", trigram, {"\"a\"\"bc\""}},
      {"\"hello\"", words, {"\"hello\""}},
      {"\"e-mail\"", "(" + words + " AND " + trigram + ")", {"\"e-mail\"", "\"e-mail\""}},
      {"\"hello world\"", trigram, {"\"hello world\""}},
      {"\"東京都\"", trigram, {"\"東京都\""}},
      {"\"!?\"", instrAll, {"!?", "!?", "!?", "!?"}},
      {"@title", "1", {}},
      {"@title OR @ocr", "0", {}},
      {"a -b",
       "(" + instrAll + " AND NOT " + instrAll + ")",
       {"a", "a", "a", "a", "b", "b", "b", "b"}},
  };
  // Values are bound by position, so their order matters as much as their content: "a -b" needs
  // four times "a" and then four times "b". They are already folded, and a quote inside a term is
  // doubled to stay within its phrase.
  for (const Case& c : cases) {
    SearchFilter filter = compiled(c.query);
    EXPECT_EQ(filter.predicate, c.predicate) << c.query;
    EXPECT_EQ(filter.arguments, c.arguments) << c.query;
    EXPECT_EQ(filter.joins,
              "LEFT JOIN note_stats s ON s.noteId = n.id\n"
              "LEFT JOIN note_search_content c ON c.noteId = n.id");
  }
  // Per note, a full-text match probes the note's own row of the index, with the same values.
  const std::string trigramProbe =
      "(c.rowid IS NOT NULL AND EXISTS (SELECT 1 FROM note_fts_trigram WHERE note_fts_trigram "
      "MATCH ? AND rowid = c.rowid))";
  // Both parts of a probe give 0 or 1 and never NULL, so it can be negated without COALESCE. The
  // instr form has no probe, since it reads the note's own row anyway.
  const std::string wordsProbe =
      "(c.rowid IS NOT NULL AND EXISTS (SELECT 1 FROM note_fts WHERE note_fts MATCH ? AND "
      "rowid = c.rowid))";
  const Case probes[] = {
      {"ab", instrAll, {"ab", "ab", "ab", "ab"}},
      {"abc", trigramProbe, {"\"abc\""}},
      {"@title abc", "(" + trigramProbe + ")", {"title : \"abc\""}},
      {"\"hello\"", wordsProbe, {"\"hello\""}},
      {"\"e-mail\"", "(" + wordsProbe + " AND " + trigramProbe + ")", {"\"e-mail\"", "\"e-mail\""}},
      {"abc -\"hello\"",
       "(" + trigramProbe + " AND NOT " + wordsProbe + ")",
       {"\"abc\"", "\"hello\""}},
  };
  for (const Case& c : probes) {
    SearchFilter filter = compiled(c.query, kBerlin, true);
    EXPECT_EQ(filter.predicate, c.predicate) << c.query;
    EXPECT_EQ(filter.arguments, c.arguments) << c.query;
  }
}

TEST(SearchCompiler, TagKeysAndBounds) {
  SearchFilter exact = compiled("!#Café/X");
  // The number is the length of "café/x/" in characters, as SQLite's text functions count them; in
  // bytes it would be 8, because "é" takes two.
  EXPECT_EQ(exact.arguments, (Values{"café/x", std::int64_t{7}, "café/x/"}));
  SearchFilter sub = compiled("#*/Méeting");
  // "/méeting" has 8 characters but 9 bytes.
  EXPECT_EQ(sub.arguments, (Values{std::int64_t{8}, std::int64_t{8}, "/méeting"}));
  EXPECT_EQ(compiled("#CAFÉ").arguments, compiled("#Café").arguments);
}

TEST(SearchCompiler, DatesStartAtLocalMidnight) {
  struct Case {
    std::string query;
    std::string predicate;
    Values arguments;
    // Cases name a calendar only when it is not Berlin.
    SearchCalendar calendar = kBerlin;
  };
  // Bounds are UTC times in fixed-width text, so comparing them as text follows time. Berlin is
  // two hours ahead in summer, so May begins on April 30 at 22:00, and one hour ahead in winter,
  // so 2024 begins at 23:00 the day before. Upper bounds are exclusive and equal the start of the
  // next period; a period ending with year 9999 has none.
  const Case cases[] = {
      {"@date(2024-05)",
       "(n.modifiedAt >= ? AND n.modifiedAt < ?)",
       {"2024-04-30 22:00:00.000", "2024-05-31 22:00:00.000"}},
      {"@date(2024-05)",
       "(n.modifiedAt >= ? AND n.modifiedAt < ?)",
       {"2024-05-01 00:00:00.000", "2024-06-01 00:00:00.000"},
       SearchCalendar{"UTC"}},
      {"@date(2024)",
       "(n.modifiedAt >= ? AND n.modifiedAt < ?)",
       {"2023-12-31 23:00:00.000", "2024-12-31 23:00:00.000"}},
      {"@cdate(<2024-05-01)", "n.createdAt < ?", {"2024-04-30 22:00:00.000"}},
      {"@date(>2024-05)", "n.modifiedAt >= ?", {"2024-05-31 22:00:00.000"}},
      {"@date(9999-12)", "n.modifiedAt >= ?", {"9999-11-30 23:00:00.000"}},
      {"@date(>9999)", "0", {}},
      {"@date(<9999)", "n.modifiedAt < ?", {"9998-12-31 23:00:00.000"}},
      // Berlin kept local mean time (+0:53:28) then; an instant before year 1 binds year 1.
      {"@date(0001)",
       "(n.modifiedAt >= ? AND n.modifiedAt < ?)",
       {"0001-01-01 00:00:00.000", "0001-12-31 23:06:32.000"}},
      // Today is 23 hours long in Berlin on this day.
      {"@today",
       "(n.modifiedAt >= ? AND n.modifiedAt < ?)",
       {"2024-03-30 23:00:00.000", "2024-03-31 22:00:00.000"}},
      {"@yesterday",
       "(n.modifiedAt >= ? AND n.modifiedAt < ?)",
       {"2024-03-29 23:00:00.000", "2024-03-30 23:00:00.000"}},
      {"@ctoday",
       "(n.createdAt >= ? AND n.createdAt < ?)",
       {"2024-03-30 23:00:00.000", "2024-03-31 22:00:00.000"}},
      {"@last0days", "n.modifiedAt >= ?", {"2024-03-30 23:00:00.000"}},
      {"@last2days", "n.modifiedAt >= ?", {"2024-03-28 23:00:00.000"}},
      {"@created1days", "n.createdAt >= ?", {"2024-03-29 23:00:00.000"}},
      {"@last1000000days", "n.modifiedAt >= ?", {"0001-01-01 00:00:00.000"}},
  };
  // Day counts run back from today's local midnight: @last2days starts on March 29 in Berlin,
  // which is March 28 at 23:00 UTC. A count reaching past year 1 stops there.
  for (const Case& c : cases) {
    SearchFilter filter = compiled(c.query, c.calendar);
    EXPECT_EQ(filter.predicate, c.predicate) << c.query;
    EXPECT_EQ(filter.arguments, c.arguments) << c.query;
  }
  // A filter built by hand outside the parser's range still compiles to valid bounds.
  SearchCompiler::Context context{SearchCompiler::TextColumns::all, kNow, kBerlin, {}};
  DateFilter farFuture{DateComparison::on, 4'000'000'000, std::nullopt, std::nullopt};
  EXPECT_EQ(
      SearchCompiler::compileNode(SearchExpr::keyword(SpecialSearch::modified(farFuture)), context),
      "n.modifiedAt >= ?");
  // compileNode returns only the SQL and leaves its values in the context, so they are read after
  // the call.
  EXPECT_EQ(context.arguments, (Values{"0001-01-01 00:00:00.000"}));
}

TEST(SearchCompiler, HighlightTermsSkipNegationsKeywordsAndRepeats) {
  SearchExpr e = SearchParser::parse("a #t -b @today \"p q\" a or -#t c", "en_US");
  // The second "a" is dropped and the rest keep the order of first appearance. Terms from both
  // sides of an "or" count, a tag keeps its hash and a phrase loses its quotes.
  EXPECT_EQ(SearchCompiler::highlightTerms(e), (std::vector<std::string>{"a", "#t", "p q", "c"}));
}

// Runs compiled queries against a real library database.
class SearchDatabase : public ::testing::Test {
 protected:
  // The tests fill this with designated initializers, which must follow the order of declaration,
  // so moving a field breaks those calls. The default time lies before the day of kNow, which
  // keeps such notes out of @today.
  struct NoteSpec {
    std::string id{};
    std::string title{};
    std::string body{};
    std::vector<std::string> tags{};  // direct tags; ancestors are added
    std::string modifiedAt = "2024-03-20 10:00:00.000";
    std::string ocr{};
    bool locked = false;
    bool searchable = true;  // false: no search content row
    int openTodos = 0;
    int doneTodos = 0;
    std::vector<std::string> links{};  // titles this note links to
  };

  void add(const NoteSpec& spec) {
    db_.write([&](Connection& c) {
      c.execute(
          "INSERT INTO note (id, text, title, titleKey, createdAt, modifiedAt, isLocked) "
          "VALUES (?, ?, ?, ?, ?, ?, ?)",
          spec.id, spec.title + "\n" + spec.body, spec.title, searchFold(spec.title),
          spec.modifiedAt, spec.modifiedAt, spec.locked);
      // Only the body decides whether a note is empty, so one that has nothing but recognized text
      // still matches @empty.
      c.execute(
          "INSERT INTO note_stats (noteId, openTodos, doneTodos, isEmpty) VALUES (?, ?, ?, ?)",
          spec.id, spec.openTodos, spec.doneTodos, spec.body.empty());
      if (spec.searchable) {
        // Queries bind folded values, so the content has to be folded here too or nothing with
        // capitals or accents would match. Nothing in this method writes the full-text tables that
        // the queries read; they have to follow from this insert.
        c.execute(
            "INSERT INTO note_search_content (noteId, title, body, ocrText) VALUES (?, ?, ?, ?)",
            spec.id, searchFold(spec.title), searchFold(spec.body), searchFold(spec.ocr));
      }
      for (const std::string& tag : spec.tags) {
        std::string key = CanonicalKey::make(tag);
        // Each pass takes the key up to the next slash: "work/meeting" gives "work" and then the
        // whole key. The search for a slash fails on the last pass, which both marks the tag as
        // direct and ends the loop.
        for (std::size_t end = 0; end != std::string::npos;) {
          end = key.find('/', end + 1);
          std::string path = key.substr(0, end);
          // Notes share tags and ancestors, so the row may exist already. The path serves as the
          // id as well, which lets the next insert refer to it without a lookup.
          c.execute("INSERT OR IGNORE INTO tag (id, pathKey, displayPath) VALUES (?, ?, ?)", path,
                    path, path);
          // A note tagged "work" and "work/x" reaches "work" twice, once directly and once as an
          // ancestor. The OR keeps it direct whichever comes first.
          c.execute(
              "INSERT INTO note_tag (noteId, tagId, isDirect) VALUES (?, ?, ?) "
              "ON CONFLICT (noteId, tagId) DO UPDATE SET isDirect = isDirect OR excluded.isDirect",
              spec.id, path, end == std::string::npos);
        }
      }
      int ordinal = 0;
      for (const std::string& link : spec.links)
        c.execute(
            "INSERT INTO wiki_link (sourceNoteId, ordinal, targetKey, targetTitle) "
            "VALUES (?, ?, ?, ?)",
            spec.id, ordinal++, searchFold(link), link);
      return 0;
    });
  }

  // Returns the matching ids in ascending order with spaces between them, or an empty string when
  // nothing matches. The predicate holds all the placeholders, so the values bind in the order
  // they were compiled.
  std::string ids(std::string_view query, bool perNote = false) {
    SearchFilter filter = compiled(query, kBerlin, perNote);
    std::string sql = "SELECT n.id FROM note n\n" + filter.joins + "\nWHERE " + filter.predicate +
                      "\nORDER BY n.id";
    return db_.read([&](Connection& c) {
      std::string out;
      auto statement = c.prepare(sql);
      statement.bindValues(filter.arguments);
      while (statement.step()) out += (out.empty() ? "" : " ") + statement.columnText(0);
      return out;
    });
  }

  AppDatabase db_ = AppDatabase::inMemory();
};

TEST_F(SearchDatabase, FindsTheRightNotes) {
  add({.id = "n1", .title = "Café plans", .body = "hello world, send an e-mail", .tags = {"work"}});
  add({.id = "n2", .title = "helloworld", .body = "email me", .tags = {"work/meeting"}});
  add({.id = "n3", .title = "Meeting", .body = "ab", .tags = {"meeting", "work", "work/x"}});
  add({.id = "n4", .title = "Scan", .body = "", .tags = {"idea"}, .ocr = "receipt café"});
  // Without a content row this note is out of reach for text searches, although its body says
  // "café", but @title alone and negations still have to list it.
  add({.id = "n5", .title = "hidden", .body = "café", .searchable = false});
  add({.id = "n6",
       .title = "Tasks",
       .body = "- [ ] x",
       .modifiedAt = "2024-03-31 08:00:00.000",
       .openTodos = 1,
       .links = {"Meeting"}});
  add({.id = "n7",
       .title = "Done",
       .body = "- [x] y",
       .tags = {"Café"},
       .locked = true,
       .doneTodos = 1});
  struct Case {
    const char* query;
    const char* ids;
  };
  // "!#work" leaves out n2, which has the tag only as an ancestor, and n3, which also holds
  // "work/x". In "plans OR meeting -#work" the negation belongs to "meeting" alone, so n1 stays
  // although it is tagged work.
  const Case cases[] = {
      {"cafe", "n1 n4"},
      {"CAFÉ", "n1 n4"},
      {"@title café", "n1"},
      {"@ocr café", "n4"},
      {"@title", "n1 n2 n3 n4 n5 n6 n7"},
      {"-@title plans", "n1"},
      {"@title OR @ocr", ""},
      {"ab", "n3"},
      {"\"hello\"", "n1"},
      {"hello", "n1 n2"},
      {"\"e-mail\"", "n1"},
      {"\"hello world\"", "n1"},
      {"#work", "n1 n2 n3"},
      {"!#work", "n1"},
      {"#*/meeting", "n2"},
      {"#meeting", "n3"},
      {"#CAFÉ", "n7"},
      {"-#work", "n4 n5 n6 n7"},
      {"#work -#work/meeting", "n1 n3"},
      {"@untagged", "n4 n5 n6"},
      {"@tagged", "n1 n2 n3 n4 n7"},
      {"@todo", "n6"},
      {"@done", "n7"},
      {"@task", "n6 n7"},
      {"@locked", "n7"},
      {"@wikilinks", "n6"},
      {"@backlinks", "n3"},
      {"@empty", "n4"},
      {"@today", "n6"},
      {"-@today", "n1 n2 n3 n4 n5 n7"},
      {"@date(2024-03)", "n1 n2 n3 n4 n5 n6 n7"},
      {"@date(<2024-03-31)", "n1 n2 n3 n4 n5 n7"},
      {"@date(>2024-03-30)", "n6"},
      {"plans OR meeting -#work", "n1"},
      {"a -or", ""},
  };
  // Matches probed per note find the same notes as their lists.
  for (const Case& c : cases) {
    // Each query runs in both forms against one expected list, so a difference between them shows
    // as a failure of one.
    EXPECT_EQ(ids(c.query), c.ids) << c.query;
    EXPECT_EQ(ids(c.query, true), c.ids) << c.query << " per note";
  }
}

TEST_F(SearchDatabase, UserTextNeverActsAsSql) {
  // The title is made of full-text syntax: a column filter, a NEAR group and a prefix star. The
  // body tries to end the SQL string.
  add({.id = "n1", .title = "title:abc NEAR(x y) abc*", .body = "'); DROP TABLE note;--"});
  add({.id = "n2", .title = "abc", .body = "plain"});
  struct Case {
    const char* query;
    const char* ids;
  };
  // Had the syntax taken effect, "abc*" as a prefix search and "title:abc" as a column filter
  // would find n2 as well, and the open parenthesis in "NEAR(x" would be an error.
  const Case cases[] = {
      {"'); DROP TABLE note;--", "n1"},
      {"\"'); DROP TABLE note;--\"", "n1"},
      {"abc*", "n1"},
      {"title:abc", "n1"},
      {"NEAR(x", "n1"},
      {"\"abc*\"", "n1"},
      {"a\"b\"c", ""},
      {"#'); @date(');)", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(ids(c.query), c.ids) << c.query;
  // Finding a note at the end also shows that the table outlived the queries before it.
  EXPECT_EQ(ids("plain"), "n2");
}

}  // namespace
}  // namespace kivo
