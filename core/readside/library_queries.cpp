#include "readside/library_queries.h"

#include <sqlite3.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstring>
#include <nlohmann/json.hpp>
#include <string_view>
#include <utility>

#include "db/sorted_list.h"
#include "readside/list_dates.h"
#include "readside/templates.h"
#include "search/search_parser.h"
#include "store/tag_text.h"

namespace kivo {
namespace {

using Kind = SidebarScope::Kind;

void append(std::vector<DatabaseValue>& to, const std::vector<DatabaseValue>& values) {
  to.insert(to.end(), values.begin(), values.end());
}

// The rowids as the JSON array that json_each lists.
// Whether a condition reads the search content joined as c (or a table of its own named c,
// which keeps the join too).
bool readsContent(std::string_view sql) {
  for (std::size_t at = sql.find("c."); at != std::string_view::npos; at = sql.find("c.", at + 1)) {
    const char before = at == 0 ? ' ' : sql[at - 1];
    if (!std::isalnum(static_cast<unsigned char>(before)) && before != '_') return true;
  }
  return false;
}

std::string jsonArray(const std::vector<std::int64_t>& rowids) {
  std::string text = "[";
  for (const std::int64_t rowid : rowids) {
    if (text.size() > 1) text += ',';
    text += std::to_string(rowid);
  }
  return text + "]";
}

using list_dates::DateReader;

// Decodes the list columns of a row. One reader serves every row of a statement, so that
// consecutive rows share its work.
class ItemReader {
 public:
  void read(const Statement& row, NoteListItem& item) {
    sqlite3_stmt* statement = row.handle();
    assignText(statement, 0, item.id);
    assignText(statement, 1, item.title);
    assignText(statement, 2, item.subtitle);
    const TextColumn modified(statement, 3);
    const TextColumn created(statement, 4);
    item.modifiedAt = modified_.read(row, 3, modified.text, modified.bytes);
    // A note never edited since it was made has both dates in the same text.
    item.createdAt =
        modified == created ? item.modifiedAt : created_.read(row, 4, created.text, created.bytes);
    item.isLocked = sqlite3_column_int64(statement, 5) != 0;
    item.isReadOnly = sqlite3_column_int64(statement, 6) != 0;
    item.hasAttachments = sqlite3_column_int64(statement, 7) != 0;
    if (sqlite3_column_type(statement, 8) != SQLITE_NULL) {
      item.firstImageFilename.emplace();
      assignText(statement, 8, *item.firstImageFilename);
    }
    item.isPinned = sqlite3_column_int64(statement, 9) != 0;
    if (sqlite3_column_type(statement, 10) != SQLITE_NULL)
      item.captureSource = captureSourceFromRaw(row.columnTextView(10));
    if (sqlite3_column_type(statement, 11) != SQLITE_NULL)
      item.noteType = noteTypeFromRawValue(row.columnTextView(11));
  }

 private:
  // A column's text when it holds text.
  struct TextColumn {
    TextColumn(sqlite3_stmt* statement, int column) {
      if (sqlite3_column_type(statement, column) != SQLITE_TEXT) return;
      text = reinterpret_cast<const char*>(sqlite3_column_text(statement, column));
      bytes = sqlite3_column_bytes(statement, column);
    }
    bool operator==(const TextColumn& other) const {
      return text != nullptr && other.text != nullptr && bytes == other.bytes &&
             std::memcmp(text, other.text, static_cast<std::size_t>(bytes)) == 0;
    }
    const char* text = nullptr;
    int bytes = 0;
  };

  // A column's text (empty for NULL) straight into the item's string.
  static void assignText(sqlite3_stmt* statement, int column, std::string& to) {
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement, column));
    if (text == nullptr) return to.clear();
    to.assign(text, static_cast<std::size_t>(sqlite3_column_bytes(statement, column)));
  }

  DateReader modified_;
  DateReader created_;
};

NoteListItem decodeItem(const Statement& row) {
  NoteListItem item;
  ItemReader().read(row, item);
  return item;
}

constexpr const char* kSelectHead =
    "SELECT n.id, n.title, n.subtitle, n.modifiedAt, n.createdAt, n.isLocked, n.isReadOnly,\n"
    "       COALESCE(s.hasImages OR s.hasFiles, 0) AS hasAttachments, s.firstImage,\n"
    "       (";
constexpr const char* kSelectHeadWithoutAttachments =
    "SELECT n.id, n.title, n.subtitle, n.modifiedAt, n.createdAt, n.isLocked, n.isReadOnly,\n"
    "       0 AS hasAttachments, NULL AS firstImage,\n"
    "       (";
constexpr const char* kSelectTail = ") AS isPinned, n.captureSource, n.noteType\nFROM note n";

// A list reads only the attachment columns of the statistics, which few notes set; joining on
// that condition lets the join probe the small index of those notes.
constexpr const char* kAttachmentsJoin =
    " LEFT JOIN note_stats s ON s.noteId = n.id\n"
    "    AND (s.hasImages OR s.hasFiles OR s.firstImage IS NOT NULL)";
constexpr const char* kStatsJoin = " LEFT JOIN note_stats s ON s.noteId = n.id";

// Lists at least this long read every note with attachments at once; shorter ones look up
// their own rows.
constexpr std::size_t kRowsForOneAttachmentRead = 2'000;
// A full-text probe of one note's row, per token, beside reading one more match of the whole
// match (measured: 50–300 on the generated libraries, the word index at the high end).
constexpr double kProbePerMatch = 100;

// The attachment columns of notes by id, in open addressing over the ids' hashes: most rows of
// a list have none and find that in one probe of a small array, where a node-based map cost a
// pointer chase into the heap per row.
class AttachmentTable {
 public:
  struct Entry {
    std::string id;
    bool hasAttachments = false;
    std::optional<std::string> firstImage;
  };

  void add(std::string_view id, bool hasAttachments, std::optional<std::string> firstImage) {
    entries_.push_back({std::string(id), hasAttachments, std::move(firstImage)});
  }
  bool empty() const { return entries_.empty(); }

  // Builds the slots once every entry is added.
  void index() {
    std::size_t size = 16;
    // At most three quarters full: a miss probes a slot or two, in an array that stays cached.
    while (size * 3 < entries_.size() * 4) size *= 2;
    mask_ = size - 1;
    slots_.assign(size, Slot{});
    for (std::size_t i = 0; i < entries_.size(); ++i) {
      const std::size_t hash = hashOf(entries_[i].id);
      std::size_t at = hash & mask_;
      while (slots_[at].entry != kEmpty) at = (at + 1) & mask_;
      slots_[at] = {tagOf(hash), static_cast<std::uint32_t>(i)};
    }
  }

  Entry* find(std::string_view id) {
    const std::size_t hash = hashOf(id);
    const std::uint32_t tag = tagOf(hash);
    for (std::size_t at = hash & mask_; slots_[at].entry != kEmpty; at = (at + 1) & mask_) {
      if (slots_[at].tag == tag && entries_[slots_[at].entry].id == id)
        return &entries_[slots_[at].entry];
    }
    return nullptr;
  }

 private:
  static constexpr std::uint32_t kEmpty = 0xffffffff;
  struct Slot {
    std::uint32_t tag = 0;
    std::uint32_t entry = kEmpty;
  };
  static std::size_t hashOf(std::string_view id) { return std::hash<std::string_view>{}(id); }
  // The hash's high bits, which the slot's position does not already give.
  static std::uint32_t tagOf(std::size_t hash) { return static_cast<std::uint32_t>(hash >> 32); }

  std::vector<Entry> entries_;
  std::vector<Slot> slots_;
  std::size_t mask_ = 0;
};

// Sets the attachment columns of rows read without them, as kAttachmentsJoin gives them.
void fillAttachments(std::vector<NoteListItem>& items, Connection& connection) {
  constexpr const char* kColumns =
      "SELECT s.noteId, COALESCE(s.hasImages OR s.hasFiles, 0), s.firstImage FROM note_stats s\n"
      "WHERE (s.hasImages OR s.hasFiles OR s.firstImage IS NOT NULL)";
  const auto fill = [](NoteListItem& item, const Statement& row) {
    item.hasAttachments = row.columnBool(1);
    if (!row.isNull(2)) item.firstImageFilename = row.columnText(2);
  };
  if (items.empty()) return;
  if (items.size() < kRowsForOneAttachmentRead) {
    // One statement for the rows' ids, bound as one array; its key is the row's position.
    nlohmann::json ids = nlohmann::json::array();
    for (const NoteListItem& item : items) ids.push_back(item.id);
    auto statement = connection.prepare(
        "SELECT j.key, COALESCE(s.hasImages OR s.hasFiles, 0), s.firstImage\n"
        "FROM json_each(?) j JOIN note_stats s ON s.noteId = j.value\n"
        "  AND (s.hasImages OR s.hasFiles OR s.firstImage IS NOT NULL)");
    statement.bindAll(ids.dump());
    while (statement.step())
      fill(items.at(static_cast<std::size_t>(statement.columnInt64(0))), statement);
    return;
  }
  // The few notes with attachments are held by id and every row looks itself up: a table of
  // every row of the list cost more to build than the rest of the fill.
  AttachmentTable table;
  auto statement = connection.prepare(kColumns);
  while (statement.step()) {
    std::optional<std::string> firstImage;
    if (!statement.isNull(2)) firstImage = statement.columnText(2);
    table.add(statement.columnTextView(0), statement.columnBool(1), std::move(firstImage));
  }
  if (table.empty()) return;
  table.index();
  for (NoteListItem& item : items) {
    AttachmentTable::Entry* found = table.find(item.id);
    if (found == nullptr) continue;
    item.hasAttachments = found->hasAttachments;
    // Ids are unique in a list, so each entry is taken once.
    if (found->firstImage) item.firstImageFilename = std::move(found->firstImage);
  }
}

// A list's pin order: the global pin, which the list indexes hold, or a pin to the scope's tag.
// The tag's pins are listed once for the statement: asked of each row, they cost a subquery per
// note of the tag.
constexpr const char* kPinnedGlobally = "n.isPinnedGlobal";
constexpr const char* kPinnedToTag =
    "n.id IN (SELECT p.noteId FROM note_pin p\n"
    "    WHERE p.tagId = (SELECT id FROM tag WHERE pathKey = ?))";

}  // namespace

ScopeCondition LibraryQueries::scopeCondition(const SidebarScope& scope, Timestamp now,
                                              const SearchCalendar& calendar) {
  ScopeCondition out;
  out.pinnedExpression = kPinnedGlobally;
  // Templates stay out of the working sections, not out of the library.
  auto notTemplate = [&] {
    auto [sql, arguments] = Templates::sqlCondition("n");
    out.condition += "NOT " + sql;
    append(out.arguments, arguments);
  };
  switch (scope.kind) {
    case Kind::notes:
      out.condition = "n.location = 'notes'";
      break;
    case Kind::inbox:
      out.condition = "n.location = 'notes' AND n.noteType IS NULL AND NOT n.isLocked AND ";
      notTemplate();
      break;
    case Kind::pinned:
      out.pinnedExpression = "1";
      // Started from the pinned notes, a few hundred in a library of any size, which are then
      // found by id: asked of every note of the location, the pins cost a probe per note.
      out.condition =
          "n.location = 'notes' AND n.id IN (SELECT id FROM note WHERE location = 'notes'\n"
          "    AND isPinnedGlobal UNION ALL SELECT p.noteId FROM note_pin p)";
      break;
    case Kind::untagged:
      out.condition =
          "n.location = 'notes' AND NOT EXISTS (SELECT 1 FROM note_tag t JOIN tag g ON g.id = "
          "t.tagId\n    WHERE t.noteId = n.id AND NOT (t.isDirect AND g.pathKey IN ('idea', "
          "'log', 'ref')))";
      break;
    case Kind::todo:
      out.condition = "n.location = 'notes' AND COALESCE(s.openTodos, 0) > 0 AND ";
      notTemplate();
      break;
    case Kind::today: {
      auto [start, end] = calendar.dayRange(now);
      out.condition = "n.location = 'notes' AND n.modifiedAt >= ? AND n.modifiedAt < ? AND ";
      out.arguments = {std::move(start), std::move(end)};
      notTemplate();
      break;
    }
    case Kind::locked:
      out.condition = "n.location = 'notes' AND n.isLocked";
      break;
    case Kind::archive:
      out.condition = "n.location = 'archive'";
      break;
    case Kind::trash:
      out.condition = "n.location = 'trash'";
      break;
    case Kind::type:
      out.condition = "n.location = 'notes' AND n.noteType = ? AND ";
      out.arguments = {std::string(rawValue(scope.noteType))};
      notTemplate();
      break;
    case Kind::tag: {
      const std::string key = tagKey(scope.tagPath);
      out.pinnedExpression = kPinnedToTag;
      out.pinnedArguments = {key};
      out.condition =
          "n.location = 'notes' AND EXISTS (SELECT 1 FROM note_tag t WHERE t.noteId = n.id\n"
          "    AND t.tagId = (SELECT id FROM tag WHERE pathKey = ?))";
      out.arguments = {key};
      break;
    }
  }
  return out;
}

std::string LibraryQueries::tagKey(std::string_view path) { return kivo::tagKey(path); }

void LibraryQueries::restrictToWorkspace(ScopeCondition& scope,
                                         const std::optional<Workspace>& workspace) {
  if (!workspace) return;
  const Workspace::Condition w = workspace->sqlCondition("n");
  scope.condition = "(" + scope.condition + ") AND " + w.sql;
  append(scope.arguments, w.arguments);
}

std::string LibraryQueries::selectClause(std::string_view pinnedExpression) {
  return kSelectHead + std::string(pinnedExpression) + kSelectTail;
}

std::string LibraryQueries::orderClause(NoteSort sort) {
  std::string_view order = "n.modifiedAt DESC";
  switch (sort) {
    case NoteSort::modifiedDescending:
      break;
    case NoteSort::modifiedAscending:
      order = "n.modifiedAt ASC";
      break;
    case NoteSort::createdDescending:
      order = "n.createdAt DESC";
      break;
    case NoteSort::createdAscending:
      order = "n.createdAt ASC";
      break;
    case NoteSort::titleAscending:
      order = "n.titleKey ASC, n.modifiedAt DESC";
      break;
    case NoteSort::titleDescending:
      order = "n.titleKey DESC, n.modifiedAt DESC";
      break;
  }
  return "\nORDER BY isPinned DESC, " + std::string(order) + ", n.id";
}

ReadStatement LibraryQueries::listStatement(const SidebarScope& scope, NoteSort sort,
                                            const std::optional<Workspace>& workspace,
                                            Timestamp now, const SearchCalendar& calendar) {
  ScopeCondition c = scopeCondition(scope, now, calendar);
  restrictToWorkspace(c, workspace);
  ReadStatement list;
  // Only the to-do list's condition reads other statistics.
  const char* join = scope.kind == Kind::todo ? kStatsJoin : kAttachmentsJoin;
  list.sql = selectClause(c.pinnedExpression) + join + "\nWHERE " + c.condition + orderClause(sort);
  list.arguments = std::move(c.pinnedArguments);
  append(list.arguments, c.arguments);
  return list;
}

std::vector<NoteListItem> LibraryQueries::notes(const SidebarScope& scope, NoteSort sort,
                                                const std::optional<Workspace>& workspace,
                                                Timestamp now, const SearchCalendar& calendar,
                                                Connection& connection) {
  if (scope.kind == Kind::todo) {
    const ReadStatement list = listStatement(scope, sort, workspace, now, calendar);
    return fetchItems(connection, list.sql, list.arguments);
  }
  // The rows of listStatement without their attachment columns, which few notes set and which
  // are then read apart: a probe of the statistics for every row cost more than the rest of it.
  ScopeCondition c = scopeCondition(scope, now, calendar);
  restrictToWorkspace(c, workspace);
  const std::string sql = kSelectHeadWithoutAttachments + c.pinnedExpression + kSelectTail +
                          "\nWHERE " + c.condition + orderClause(sort);
  std::vector<DatabaseValue> arguments = std::move(c.pinnedArguments);
  append(arguments, c.arguments);
  std::vector<NoteListItem> items = fetchItems(connection, sql, arguments);
  fillAttachments(items, connection);
  return items;
}

std::optional<NoteListItem> LibraryQueries::item(const std::string& id, Connection& connection) {
  auto statement = connection.prepare(
      "SELECT n.id, n.title, n.subtitle, n.modifiedAt, n.createdAt, n.isLocked, n.isReadOnly,\n"
      "       COALESCE(s.hasImages OR s.hasFiles, 0) AS hasAttachments, s.firstImage,\n"
      "       n.isPinnedGlobal, n.captureSource, n.noteType\n"
      "FROM note n LEFT JOIN note_stats s ON s.noteId = n.id\n"
      "WHERE n.id = ? AND n.deletedAt IS NULL AND n.location != 'trash'");
  statement.bindAll(id);
  if (!statement.step()) return std::nullopt;
  return decodeItem(statement);
}

SearchResult LibraryQueries::search(std::string_view query, const SidebarScope& scope,
                                    NoteSort sort, const std::optional<Workspace>& workspace,
                                    Timestamp now, const SearchCalendar& calendar,
                                    std::string_view locale, std::optional<std::int64_t> limit,
                                    std::int64_t offset, Connection& connection) {
  const SearchExpr expr = SearchParser::parseExpression(query, locale);
  std::vector<ListedMatch> matches;
  const PagePlan plan = pagePlan(expr, now, calendar, limit, offset, connection, &matches);
  const PageStatement page =
      pageStatement(expr, scope, sort, workspace, now, calendar, limit, offset, plan, matches);
  SearchResult result;
  result.items = fetchPage(connection, page);
  result.terms = SearchCompiler::highlightTerms(expr);
  return result;
}

LibraryQueries::PageStatement LibraryQueries::pageStatement(
    const SearchExpr& expr, const SidebarScope& scope, NoteSort sort,
    const std::optional<Workspace>& workspace, Timestamp now, const SearchCalendar& calendar,
    std::optional<std::int64_t> limit, std::int64_t offset, PagePlan plan,
    const std::vector<ListedMatch>& matches) {
  ScopeCondition c = scopeCondition(scope, now, calendar);
  restrictToWorkspace(c, workspace);
  // A walk stops at a full page only where the list's index gives the page its order; a walk
  // sorted afterwards tests every note of the scope, and then one list of the matches is cheaper
  // than a probe per note.
  const bool stopsWhenFull = plan == PagePlan::inListOrder &&
                             sort == NoteSort::modifiedDescending &&
                             c.pinnedExpression == kPinnedGlobally;
  // A walk given the whole list of every full-text match tests each note against those lists
  // instead of probing the index per note.
  bool walksListed = false;
  if (plan == PagePlan::inListOrder) {
    const std::vector<SearchCompiler::TextLookup> lookups =
        SearchCompiler::textLookups(expr, now, calendar, 1);
    walksListed = !lookups.empty() && lookups.size() == matches.size();
    for (std::size_t i = 0; walksListed && i < lookups.size(); ++i)
      walksListed = !lookups[i].table.empty() && matches[i];
  }
  SearchFilter filter =
      SearchCompiler::compile(expr, now, calendar, plan == PagePlan::inListOrder,
                              plan == PagePlan::fromMatches || walksListed, stopsWhenFull);
  PageStatement page;
  // Every match of a rare term would otherwise probe the statistics, most for no attachment;
  // the page's own rows look theirs up afterwards.
  page.attachmentsApart = !filter.readsStats && scope.kind != Kind::todo;
  page.arguments = std::move(c.pinnedArguments);
  page.arguments.insert(page.arguments.end(), c.arguments.begin(), c.arguments.end());
  // The same matches again as lookups by identifier, which the planner can start from, so the
  // outer joins only meet notes that matched.
  // A match already listed is looked up from its list rather than run again.
  std::string lookedUp;
  bool lookupsReadContent = false;
  std::vector<DatabaseValue> listed;
  // The first listed match, when there is one, is where the statement starts: its rowids, each
  // mapped to its note through the narrow index of rowids, then the note. As a condition it cost
  // two temporary indexes (of the rowids and of their notes) before the first note was read.
  // Full-text rowids are distinct, and each names one note, so the notes are those of the
  // condition, each once. Its list comes in the text before the scope's values, so it is bound
  // right after the pins' values.
  std::string startsFrom;
  if (plan == PagePlan::fromMatches) {
    std::vector<SearchCompiler::TextLookup> lookups =
        SearchCompiler::textLookups(expr, now, calendar, page.arguments.size() + 1);
    std::optional<std::size_t> start;
    for (std::size_t i = 0; i < lookups.size() && !start; ++i)
      if (!lookups[i].table.empty() && i < matches.size() && matches[i]) start = i;
    if (start) {
      const std::size_t pins = page.arguments.size() - c.arguments.size();
      startsFrom = "FROM json_each(?" + std::to_string(pins + 1) +
                   ") lm\n"
                   "CROSS JOIN note_search_content lc INDEXED BY note_search_content_on_rowid\n"
                   "  ON lc.rowid = lm.value\n"
                   "CROSS JOIN note n ON n.id = lc.noteId";
      page.arguments.insert(page.arguments.begin() + static_cast<std::ptrdiff_t>(pins),
                            DatabaseValue(jsonArray(*matches[*start])));
      lookups = SearchCompiler::textLookups(expr, now, calendar, page.arguments.size() + 1);
    }
    const std::size_t firstListed = page.arguments.size() + filter.arguments.size() + 1;
    for (std::size_t i = 0; i < lookups.size(); ++i) {
      if (lookups[i].table.empty() || i >= matches.size() || !matches[i]) {
        lookedUp += "\n  AND " + lookups[i].sql;
        lookupsReadContent = lookupsReadContent || readsContent(lookups[i].sql);
        continue;
      }
      if (start && i == *start) continue;
      lookedUp +=
          "\n  AND n.id IN (SELECT c.noteId FROM note_search_content c\n"
          "    WHERE c.rowid IN (SELECT value FROM json_each(?" +
          std::to_string(firstListed + listed.size()) + ")))";
      listed.emplace_back(jsonArray(*matches[i]));
    }
  }
  if (walksListed) {
    // Not a condition the planner can start from, so the walk keeps the list's order. Each
    // walked note is a search in the sorted list, where an IN would first build an index of
    // the whole list, which cost more than the rest of the page.
    for (const ListedMatch& match : matches) {
      lookedUp +=
          "\n  AND sorted_list_has(?" +
          std::to_string(page.arguments.size() + filter.arguments.size() + listed.size() + 1) +
          ", c.rowid)";
      lookupsReadContent = true;
      listed.emplace_back(sortedList(*match));
    }
  }
  // A page whose every match is listed finds its notes by their ids: nothing reads the search
  // content then, and its join cost a seek per note (the planner keeps the join, as it reaches
  // the content through an index that is not unique). Each note has one row of it at most.
  const bool joinsContent = lookupsReadContent || readsContent(filter.predicate) ||
                            readsContent(c.condition) || readsContent(c.pinnedExpression);
  page.sql = (page.attachmentsApart ? kSelectHeadWithoutAttachments : kSelectHead) +
             c.pinnedExpression + kSelectTail;
  if (!startsFrom.empty()) {
    constexpr std::string_view kFromNote = "FROM note n";
    page.sql.replace(page.sql.size() - kFromNote.size(), kFromNote.size(), startsFrom);
  }
  if (!page.attachmentsApart) {
    page.sql += "\n" + filter.joins;
  } else if (joinsContent) {
    page.sql += "\n" + std::string(SearchCompiler::kContentJoin);
  }
  page.sql += "\nWHERE (" + c.condition + ") AND " + filter.predicate + lookedUp;
  page.sql += orderClause(sort);
  page.arguments.insert(page.arguments.end(), filter.arguments.begin(), filter.arguments.end());
  page.arguments.insert(page.arguments.end(), listed.begin(), listed.end());
  if (limit) {
    // The limit is written into the text: SQLite plans for the value of a bound limit, so it
    // prepares the statement again each time one is bound, which cost a rare word's page about
    // a tenth of its time. SQLite reads a negative limit as none; a negative offset would be
    // an error.
    page.sql += "\nLIMIT " + std::to_string(*limit) + " OFFSET ?";
    page.arguments.emplace_back(std::max<std::int64_t>(offset, 0));
  }
  return page;
}

LibraryQueries::PagePlan LibraryQueries::pagePlan(const SearchExpr& expr, Timestamp now,
                                                  const SearchCalendar& calendar,
                                                  std::optional<std::int64_t> limit,
                                                  std::int64_t offset, Connection& connection,
                                                  std::vector<ListedMatch>* matches) {
  if (matches) matches->clear();
  if (!limit || *limit <= 0) return PagePlan::fromMatches;
  // Numbered from 1 here, the lookups name the compiled filter's own values.
  const std::vector<DatabaseValue> values = SearchCompiler::compile(expr, now, calendar).arguments;
  const std::vector<SearchCompiler::TextLookup> lookups =
      SearchCompiler::textLookups(expr, now, calendar, 1);
  const std::vector<std::string> tagKeys = SearchCompiler::requiredTagKeys(expr);
  bool anyFullText = false;
  for (const auto& lookup : lookups) anyFullText = anyFullText || !lookup.table.empty();
  if (!anyFullText && tagKeys.empty()) return PagePlan::fromMatches;
  // A walk tests its notes against lists only when every match is listed, the short terms'
  // scans among them.
  bool listsServeTheWalk = matches != nullptr;
  for (const auto& lookup : lookups) listsServeTheWalk = listsServeTheWalk && !lookup.table.empty();
  const auto notes =
      connection.selectOne<std::int64_t>("SELECT max(rowid) FROM note_search_content").value_or(0);
  const auto enough = static_cast<std::int64_t>(
      std::ceil(std::sqrt(static_cast<double>(std::max<std::int64_t>(offset, 0) + *limit) *
                          static_cast<double>(notes))));
  for (std::size_t i = 0; i < lookups.size(); ++i) {
    const auto& lookup = lookups[i];
    if (lookup.table.empty()) continue;
    const std::string table(lookup.table);
    auto rows = connection.prepare("SELECT rowid FROM " + table + " WHERE " + table + " MATCH ?");
    rows.bindValues({values.at(lookup.value - 1)});
    // A walk probes about enough² / count listed notes, each a seek per token. Reading on costs
    // the rest of the match, and then a lookup per match to sort them, or, while every match
    // before it was read whole, a test per walked note against its list, where a probe costs
    // about kProbePerMatch times reading one more match. Past `enough` matches, the match is
    // read on while its estimated count stays below enough × √(tokens × that ratio), where the
    // two cost alike.
    const double probePerMatch = listsServeTheWalk ? kProbePerMatch : 1;
    const double readOn =
        static_cast<double>(enough) *
        std::sqrt(static_cast<double>(std::max<std::size_t>(lookup.tokens, 1)) * probePerMatch);
    std::int64_t found = 0;
    bool common = false;
    std::vector<std::int64_t> listed;
    while (rows.step()) {
      const std::int64_t rowid = rows.columnInt64(0);
      listed.push_back(rowid);
      if (++found == enough) {
        // Matches come in rowid order: the share of rowids passed estimates how many there are.
        const double estimated = static_cast<double>(found) * static_cast<double>(notes) /
                                 static_cast<double>(std::max<std::int64_t>(rowid, 1));
        if (estimated >= readOn) {
          common = true;
          break;
        }
      }
    }
    if (!common) {
      // Every match was read: the page looks them up from this list instead of matching again.
      if (matches) {
        matches->resize(i + 1);
        (*matches)[i] = std::move(listed);
      }
      // Sorting them costs a lookup each; with at least `enough` of each match read whole, a
      // walk meets a note listed in all of them soon enough to fill the page first.
      if (found < enough || !listsServeTheWalk) return PagePlan::fromMatches;
    } else {
      // A match probed per note: the walk tests no list.
      listsServeTheWalk = false;
    }
  }
  for (const std::string& key : tagKeys) {
    const auto found = connection.selectOne<std::int64_t>(
        "SELECT count(*) FROM (SELECT 1 FROM note_tag nt JOIN tag t ON t.id = nt.tagId\n"
        "  WHERE t.pathKey = ? LIMIT ?)",
        key, enough);
    if (found.value_or(0) < enough) return PagePlan::fromMatches;
  }
  return PagePlan::inListOrder;
}

std::vector<NoteListItem> LibraryQueries::fetchPage(Connection& connection,
                                                    const PageStatement& page) {
  std::vector<NoteListItem> items = fetchItems(connection, page.sql, page.arguments);
  if (page.attachmentsApart) fillAttachments(items, connection);
  return items;
}

std::vector<NoteListItem> LibraryQueries::fetchItems(Connection& connection, std::string_view sql,
                                                     const std::vector<DatabaseValue>& arguments) {
  auto statement = connection.prepare(sql);
  statement.bindValues(arguments);
  std::vector<NoteListItem> items;
  ItemReader reader;
  while (statement.step()) reader.read(statement, items.emplace_back());
  return items;
}

}  // namespace kivo
