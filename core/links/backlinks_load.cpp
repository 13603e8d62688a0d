/*
 * Collects the notes that link to a note's title and those that merely mention it. Linked notes
 * come from the link table in one query, and only when the title resolves to this very note.
 * Unlinked ones are full-text candidates read page by page and checked with findMentions(), until
 * the mention limit, the scan limit or the last page is reached. Notes with a link to the title
 * are kept out of the second search, so no note is in both lists.
 */
#include <algorithm>
#include <map>

#include "foundation/text_normalization.h"
#include "foundation/title_key.h"
#include "links/backlinks.h"
#include "search/search_compiler.h"
#include "search/search_expr.h"
#include "store/wiki_link_resolver.h"

namespace kivo {

namespace {

// The subquery yields a note once however many of its links match. Ordering by id after the time
// makes the cut at the limit repeatable.
constexpr const char* kLinkedSQL =
    "SELECT * FROM note WHERE id IN (SELECT sourceNoteId FROM wiki_link WHERE targetKey = ?)\n"
    "    AND id != ? AND location != 'trash' AND deletedAt IS NULL\n"
    "ORDER BY modifiedAt DESC, id LIMIT ?";

MentioningNote mentioningNote(const Note& note) {
  return MentioningNote{note.id, note.title, note.location, note.isLocked, note.isReadOnly, {}};
}

void addLinkedMentions(MentioningNote& entry, const Note& note, const std::string& key) {
  static constexpr std::u32string_view kOpen = U"[[";
  const NoteParser::Builder parse = NoteParser::parse(
      TextNormalization::normalizeLineEndings(note.text), false, true,
      [](std::u32string_view line) { return indexOfScalars(kOpen, line, 0) != line.npos; });
  // The pointers lead into parse, which must outlive this map.
  std::map<int, const NoteParser::ProseLine*> prose;
  for (const auto& line : parse.proseLines) prose.emplace(line.index, &line);
  for (const auto& occurrence : parse.wikiLinkOccurrences) {
    const WikiLinkParser::Link& link = occurrence.link;
    // The note was chosen for one matching link; its links to other titles are passed over here.
    if (TitleKey::make(link.ref.target) != key) continue;
    auto it = prose.find(occurrence.line);
    if (it == prose.end()) continue;
    // Stepping back 2 takes in the opening brackets: for "[[Plan]]" at scalar 10 the target starts
    // at 12, and the range is 10 to 18.
    entry.mentions.push_back(Mention{note.id, occurrence.line,
                                     ScalarRange{link.targetRange.lower - 2, link.end},
                                     Backlinks::snippet(it->second->visibleText, link.display)});
  }
}

}  // namespace

Backlinks Backlinks::load(Connection& connection, const std::string& noteId, int linkedLimit,
                          int unlinkedLimit, Timestamp now) {
  const std::optional<Note> note = Note::fetchOne(connection, noteId);
  if (!note || note->title.empty()) return empty();
  const std::string key = TitleKey::make(note->title);
  const std::optional<std::string> resolved = WikiLinkResolver::noteId(key, connection);

  Backlinks result;
  // Links to this title lead to another note when the title resolves elsewhere.
  if (resolved && *resolved == noteId) {
    result.canLink = linkText(note->title).has_value();
    // Asks for one row more than the limit to learn whether there are more: with 200, a 201st row
    // sets the flag and is dropped. The cast comes before the addition, so the largest int does
    // not overflow.
    std::vector<Note> rows =
        Note::fetchAll(connection, kLinkedSQL,
                       {key, noteId, static_cast<std::int64_t>(std::max(linkedLimit, 0)) + 1});
    const auto limit = static_cast<std::size_t>(std::max(linkedLimit, 0));
    result.linkedTruncated = rows.size() > limit;
    if (rows.size() > limit) rows.resize(limit);
    for (const Note& row : rows) {
      MentioningNote entry = mentioningNote(row);
      // A locked note is still listed, but without mentions or snippets.
      if (!row.isLocked) addLinkedMentions(entry, row, key);
      result.linked.push_back(std::move(entry));
    }
  }

  // Candidates come from the full-text index; the title finder decides.
  SearchCompiler::Context context{
      SearchCompiler::TextColumns::all, now, SearchCalendar::current(), {}};
  // Compiling also fills context.arguments with the values for the condition's placeholders. The
  // condition comes first in the query, so these must be bound first.
  const std::string condition = SearchCompiler::compileNode(SearchExpr::term(note->title), context);
  const std::string query =
      "SELECT n.* FROM note n JOIN note_search_content c ON c.noteId = n.id\nWHERE " + condition +
      " AND n.id != ? AND n.location != 'trash' AND n.deletedAt IS NULL AND NOT n.isLocked\n"
      "    AND n.id NOT IN (SELECT sourceNoteId FROM wiki_link WHERE targetKey = ?)";
  const std::string firstPage = query + "\nORDER BY n.modifiedAt DESC, n.id LIMIT ?";
  // Continues strictly after the last row seen, in the same order. After a row with time 50 and id
  // "b" come rows with an earlier time, or time 50 and an id above "b". Without the id, notes
  // sharing a time could be skipped or repeated.
  const std::string nextPage = query +
                               " AND (n.modifiedAt < ? OR (n.modifiedAt = ? AND n.id > ?))\n"
                               "ORDER BY n.modifiedAt DESC, n.id LIMIT ?";

  // Holds the column value as the database gave it, so the comparison does not depend on
  // converting the time back.
  std::optional<std::pair<DatabaseValue, std::string>> cursor;
  int found = 0;
  int scanned = 0;
  for (;;) {
    std::vector<DatabaseValue> arguments = context.arguments;
    arguments.emplace_back(noteId);
    arguments.emplace_back(key);
    if (cursor) {
      arguments.push_back(cursor->first);
      // The time is bound twice, once for each placeholder in nextPage.
      arguments.push_back(cursor->first);
      arguments.emplace_back(cursor->second);
    }
    arguments.emplace_back(static_cast<std::int64_t>(pageSize));

    Statement page = connection.prepare(cursor ? nextPage : firstPage);
    page.bindValues(arguments);
    const int modifiedAtColumn = page.columnIndex("modifiedAt");
    std::vector<std::pair<Note, DatabaseValue>> rows;
    while (page.step()) rows.emplace_back(Note::fromRow(page), page.columnValue(modifiedAtColumn));
    page.reset();

    // Fewer than 250 rows means no page follows. A last page of exactly 250 costs one more query,
    // which comes back empty.
    const bool shortPage = rows.size() < static_cast<std::size_t>(pageSize);
    for (std::size_t i = 0; i < rows.size(); ++i) {
      const Note& row = rows[i].first;
      ++scanned;
      cursor = {rows[i].second, row.id};
      const bool lastOfShortPage = shortPage && i + 1 == rows.size();

      const std::vector<Match> matches =
          findMentions(note->title, TextNormalization::normalizeLineEndings(row.text));
      std::size_t take = 0;
      if (!matches.empty()) {
        // The limit counts mentions, not notes. With a limit of 50, 48 found and 5 matches, 2 are
        // taken and the result is marked truncated.
        take =
            std::min(matches.size(), static_cast<std::size_t>(std::max(unlinkedLimit - found, 0)));
        MentioningNote entry = mentioningNote(row);
        for (std::size_t m = 0; m < take; ++m) {
          const Match& match = matches[m];
          const std::u32string_view needle =
              std::u32string_view(match.line.scalars).substr(match.range.lower, match.range.size());
          entry.mentions.push_back(Mention{row.id, match.line.index, match.range,
                                           snippet(match.line.visibleText, encodeUtf8(needle))});
        }
        result.unlinked.push_back(std::move(entry));
        found += static_cast<int>(take);
      }
      // Stopping is no truncation when this was the last match of the last candidate. At the end
      // of a full page it counts as one, since more rows may follow.
      if (found >= unlinkedLimit) {
        result.unlinkedTruncated = take < matches.size() || !lastOfShortPage;
        return result;
      }
      // Counts each candidate read, with or without a match, so a title that rarely passes the
      // finder cannot make the search run on.
      if (scanned >= scanLimit) {
        result.unlinkedTruncated = !lastOfShortPage;
        return result;
      }
    }
    if (shortPage) return result;
  }
}

}  // namespace kivo
