#include "readside/library_snapshot.h"

#include <algorithm>
#include <atomic>
#include <map>
#include <unordered_map>
#include <string_view>
#include <utility>

#include "db/database_observation.h"
#include "foundation/natural_order.h"
#include "readside/library_queries.h"
#include "readside/sidebar_fill.h"
#include "readside/templates.h"
#include "store/setting_key.h"

namespace kivo {
namespace {

// One row of the tag statement on its way into the tree.
struct Entry {
  std::string path;
  std::int64_t count = 0;
  bool isPinned = false;
  std::optional<std::string> icon;
  bool visible = false;
  bool synthesized = false;  // stands in for an ancestor without a row of its own
  // The shown children: their keys and entries in the table, whose nodes never move.
  std::vector<std::pair<const std::string*, const Entry*>> children;
};
using EntryTable = std::map<std::string, Entry, std::less<>>;

// Siblings by name in natural order, equal names by key. One order serves a whole tree: opening
// its collator costs more than sorting most tags' few children.
void sortSiblings(std::vector<TagNode>& nodes, const NaturalOrder& order) {
  if (nodes.size() < 2) return;
  std::sort(nodes.begin(), nodes.end(), [&](const TagNode& a, const TagNode& b) {
    const int byName = order.compare(a.name, b.name);
    return byName != 0 ? byName < 0 : a.id < b.id;
  });
}

TagNode makeTagNode(const std::string& key, const Entry& entry, const NaturalOrder& order) {
  TagNode node;
  node.id = key;
  node.path = entry.path;
  const std::size_t slash = entry.path.rfind('/');
  node.name = slash == std::string::npos ? entry.path : entry.path.substr(slash + 1);
  node.isPinned = entry.isPinned;
  node.iconName = entry.icon;
  node.children.reserve(entry.children.size());
  for (const auto& [childKey, child] : entry.children)
    node.children.push_back(makeTagNode(*childKey, *child, order));
  sortSiblings(node.children, order);
  if (entry.synthesized) {
    for (const TagNode& child : node.children) node.noteCount += child.noteCount;
  } else {
    node.noteCount = entry.count;
  }
  return node;
}

// Text keys looked up by the view of a row's text, without a copy.
struct TextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view text) const {
    return std::hash<std::string_view>{}(text);
  }
};

// A tag row (key, display path, icon, pinned) with its count, and whether it is shown.
void addEntry(EntryTable& table, const Statement& row, std::int64_t count,
              const std::optional<Workspace>& workspace) {
  Entry entry;
  std::string key = row.columnText(0);
  entry.path = row.columnText(1);
  entry.icon = row.column<std::optional<std::string>>(2);
  entry.isPinned = row.columnBool(3);
  entry.count = count;
  if (entry.count == 0 && !entry.isPinned) {
    entry.visible = false;
  } else if (entry.count == 0 && workspace) {
    entry.visible = false;  // an empty pinned tag is hidden inside a workspace
  } else {
    // A type tag gets no node for its own sake, only as the parent of a shown tag.
    entry.visible = !noteTypeFromTag(key).has_value();
  }
  table.emplace(std::move(key), std::move(entry));
}

// The roots of the shown tags, with the ancestors they need. The ancestors are the prefixes of
// a key up to each "/", named by the same prefixes of its display path.
std::vector<TagNode> treeOf(EntryTable table) {
  std::vector<EntryTable::iterator> shown;
  for (auto it = table.begin(); it != table.end(); ++it)
    if (it->second.visible) shown.push_back(it);
  for (const EntryTable::iterator& it : shown) {
    const std::string& key = it->first;
    const std::string& path = it->second.path;
    if (std::count(key.begin(), key.end(), '/') != std::count(path.begin(), path.end(), '/'))
      continue;
    std::size_t keySlash = 0, pathSlash = 0;
    while ((keySlash = key.find('/', keySlash)) != std::string::npos) {
      pathSlash = path.find('/', pathSlash);
      const std::string_view ancestor(key.data(), keySlash);
      auto found = table.find(ancestor);
      if (found != table.end()) {
        found->second.visible = true;
      } else {
        Entry synthesized;
        synthesized.path = path.substr(0, pathSlash);
        synthesized.visible = true;
        synthesized.synthesized = true;
        table.emplace(std::string(ancestor), std::move(synthesized));
      }
      ++keySlash;
      ++pathSlash;
    }
  }

  std::vector<std::pair<const std::string*, const Entry*>> roots;
  for (auto& [key, entry] : table) {
    if (!entry.visible) continue;
    const std::size_t slash = key.rfind('/');
    auto parent = slash == std::string::npos
                      ? table.end()
                      : table.find(std::string_view(key).substr(0, slash));
    (parent != table.end() ? parent->second.children : roots).emplace_back(&key, &entry);
  }
  const NaturalOrder order;
  std::vector<TagNode> nodes;
  nodes.reserve(roots.size());
  for (const auto& [key, entry] : roots) nodes.push_back(makeTagNode(*key, *entry, order));
  sortSiblings(nodes, order);
  return nodes;
}

}  // namespace

namespace {

// Only the notes whose ids fall in the range.
void onlyInRange(ReadStatement& statement, std::string_view column, const IdRange& range) {
  if (range.from) {
    statement.sql += std::string("\n  AND ") + std::string(column) + " >= ?";
    statement.arguments.emplace_back(*range.from);
  }
  if (range.to) {
    statement.sql += std::string("\n  AND ") + std::string(column) + " < ?";
    statement.arguments.emplace_back(*range.to);
  }
}

// Inside a workspace only the notes of its tag; the tag's notes are read for the range alone,
// or every range would read all of them.
void onlyInWorkspace(ReadStatement& statement, std::string_view column,
                     const std::optional<Workspace>& workspace, const IdRange& range = {}) {
  if (!workspace) return;
  statement.sql += std::string("\n  AND ") + std::string(column) +
                   " IN (SELECT ws_nt.noteId FROM note_tag ws_nt\n"
                   "    WHERE ws_nt.tagId = (SELECT id FROM tag WHERE pathKey = ?)";
  const Workspace::Condition w = workspace->sqlCondition("n");
  statement.arguments.insert(statement.arguments.end(), w.arguments.begin(), w.arguments.end());
  onlyInRange(statement, "ws_nt.noteId", range);
  statement.sql += ")";
}

}  // namespace

ReadStatement LibraryQueries::countsStatement(const std::optional<Workspace>& workspace,
                                              const IdRange& range) {
  // The note's own columns; `counts` compares the modification date with the day's bounds.
  ReadStatement statement{
      "SELECT n.location, n.isPinnedGlobal, n.isLocked, n.noteType, n.modifiedAt, n.id\n"
      "FROM note n WHERE 1",
      {}};
  // A workspace's notes are found from its tag's notes rather than by a probe of each note.
  onlyInWorkspace(statement, "n.id", workspace, range);
  onlyInRange(statement, "n.id", range);
  // In id order, as countMembersStatements lists its notes.
  statement.sql += "\nORDER BY n.id";
  return statement;
}

std::vector<ReadStatement> LibraryQueries::countMembersStatements(
    const std::optional<Workspace>& workspace, const IdRange& range) {
  // Each set comes from an index of its own, in id order; inside a workspace only its notes.
  struct Set {
    const char* column;
    const char* sql;
  };
  const Set sets[] = {
      {"x.noteId",
       "SELECT x.noteId FROM note_tag x WHERE x.tagId = (SELECT id FROM tag WHERE pathKey = ?)"},
      {"p.noteId", "SELECT p.noteId FROM note_pin p WHERE 1"},
      {"s.noteId", "SELECT s.noteId FROM note_stats s WHERE s.openTodos > 0"},
      {"m.noteId", "SELECT m.noteId FROM note_tagged m WHERE 1"},
  };
  std::vector<ReadStatement> statements;
  for (const Set& set : sets) {
    ReadStatement statement{set.sql, {}};
    if (statements.empty()) statement.arguments.emplace_back(std::string(Templates::tagPath));
    onlyInWorkspace(statement, set.column, workspace, range);
    onlyInRange(statement, set.column, range);
    statement.sql += std::string("\nORDER BY ") + set.column;
    statements.push_back(std::move(statement));
  }
  return statements;
}

namespace {

// Note ids in ascending order, read as the notes pass in the same order.
class AscendingIds {
 public:
  AscendingIds(Connection& connection, const ReadStatement& statement)
      : rows_(connection.prepare(statement.sql)) {
    rows_.bindValues(statement.arguments);
    more_ = rows_.step();
  }
  bool contains(std::string_view id) {
    while (more_ && rows_.columnTextView(0) < id) more_ = rows_.step();
    return more_ && rows_.columnTextView(0) == id;
  }

 private:
  Statement rows_;
  bool more_ = false;
};

}  // namespace

namespace {

// The day's bounds are found once for all the parts of a parallel count.
SidebarCounts countNotes(const std::optional<Workspace>& workspace,
                         const std::pair<std::string, std::string>& day, Connection& connection,
                         const IdRange& range) {
  using Q = LibraryQueries;
  // Template notes leave the sections they would fall in; pins to a tag, open to-dos and the
  // notes with a tag row other than a direct note-type tag are other tables. Their notes are
  // read from their own indexes and met as the notes pass in the same order: a probe of those
  // tables for every note cost more than the pass itself.
  const std::vector<ReadStatement> members = Q::countMembersStatements(workspace, range);
  AscendingIds templates(connection, members[0]), pinnedToTag(connection, members[1]),
      withOpenTodos(connection, members[2]), tagged(connection, members[3]);
  // The notes are tallied here as they are read: summing a dozen expressions for every note in
  // SQL cost more than reading the notes.
  // A date in its text form is today when it sorts between the day's bounds, as SQLite
  // compares text; a date stored otherwise never compares between two texts. Compared in SQL,
  // the column's numeric affinity was tried on both bounds for every note.
  const auto& [dayStart, dayEnd] = day;
  const auto isToday = [start = std::string_view(dayStart),
                        end = std::string_view(dayEnd)](const Statement& row) {
    if (!row.isText(4)) return false;
    const std::string_view modified = row.columnTextView(4);
    return modified >= start && modified < end;
  };
  SidebarCounts counts;
  const ReadStatement notes = Q::countsStatement(workspace, range);
  auto pass = connection.prepare(notes.sql);
  pass.bindValues(notes.arguments);
  while (pass.step()) {
    const std::string_view location = pass.columnTextView(0);
    if (location == "archive") {
      ++counts.archive;
      continue;
    }
    if (location == "trash") {
      ++counts.trash;
      continue;
    }
    if (location != "notes") continue;
    ++counts.notes;
    const bool isLocked = pass.columnBool(2);
    const std::string_view id = pass.columnTextView(5);
    counts.pinned += pass.columnBool(1) || pinnedToTag.contains(id);
    counts.locked += isLocked;
    counts.untagged += !tagged.contains(id);
    if (!isLocked && templates.contains(id)) continue;
    counts.today += isToday(pass);
    counts.todo += withOpenTodos.contains(id);
    if (pass.isNull(3)) {
      counts.inbox += !isLocked;
    } else {
      const std::string_view type = pass.columnTextView(3);
      counts.ideas += type == "idea";
      counts.logs += type == "log";
      counts.references += type == "reference";
    }
  }
  return counts;
}

}  // namespace

SidebarCounts LibraryQueries::counts(const std::optional<Workspace>& workspace, Timestamp now,
                                     const SearchCalendar& calendar, Connection& connection,
                                     const IdRange& range) {
  return countNotes(workspace, calendar.dayRange(now), connection, range);
}

namespace {

void add(SidebarCounts& total, const SidebarCounts& part) {
  total.notes += part.notes;
  total.pinned += part.pinned;
  total.untagged += part.untagged;
  total.todo += part.todo;
  total.today += part.today;
  total.locked += part.locked;
  total.archive += part.archive;
  total.trash += part.trash;
  total.inbox += part.inbox;
  total.ideas += part.ideas;
  total.logs += part.logs;
  total.references += part.references;
}

// Readers, each a thread of its own, as many as a pool has; they take ranges of ids in turn,
// several each, so that one reader slowed by a busy machine holds up little of the count.
constexpr std::size_t kCountReaders = 4;
constexpr std::size_t kCountRanges = 16;

}  // namespace

std::vector<std::string> LibraryQueries::idBounds(std::string_view first, std::string_view last,
                                                  std::size_t parts) {
  // The ids are taken as numbers from the first byte where the two differ, a few bytes deep,
  // and the bounds spread evenly between; how well they balance the parts depends on the ids,
  // the counts never do. Bytes are read as 7 bits so that every bound stays ASCII text.
  std::vector<std::string> bounds;
  if (parts < 2 || !(first < last)) return bounds;
  std::size_t common = 0;
  while (common < first.size() && common < last.size() && first[common] == last[common]) ++common;
  constexpr std::size_t kDigits = 6;
  const auto valueOf = [&](std::string_view id) {
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < kDigits; ++i) {
      const std::size_t at = common + i;
      const unsigned char byte = at < id.size() ? static_cast<unsigned char>(id[at]) : 0;
      value = value * 128 + std::min<unsigned>(byte, 127);
    }
    return value;
  };
  const std::uint64_t low = valueOf(first), high = valueOf(last);
  if (high <= low) return bounds;
  const std::string prefix(first.substr(0, common));
  for (std::size_t i = 1; i < parts; ++i) {
    std::uint64_t value = low + (high - low) * i / parts;
    std::string digits(kDigits, '\0');
    for (std::size_t d = kDigits; d-- > 0; value /= 128) digits[d] = static_cast<char>(value % 128);
    while (!digits.empty() && digits.back() == '\0') digits.pop_back();
    std::string bound = prefix + digits;
    // A bound with a NUL byte would end early on the way into SQL: such ids balance no matter.
    if (bound.find('\0') != std::string::npos) continue;
    if (bound <= first || bound > last || (!bounds.empty() && bound <= bounds.back())) continue;
    bounds.push_back(std::move(bound));
  }
  return bounds;
}

SidebarCounts LibraryQueries::parallelCounts(const std::optional<Workspace>& workspace,
                                             Timestamp now, const SearchCalendar& calendar,
                                             Connection& connection) {
  // Each part of the pass, the member streams and the probes, is in id order, so the notes of a
  // range of ids are counted on their own and the parts add up to the whole.
  const auto first = connection.selectOne<std::string>("SELECT MIN(id) FROM note");
  const auto last = connection.selectOne<std::string>("SELECT MAX(id) FROM note");
  if (first && last) {
    const std::vector<std::string> bounds = idBounds(*first, *last, kCountRanges);
    if (!bounds.empty()) {
      std::vector<IdRange> ranges(bounds.size() + 1);
      for (std::size_t i = 0; i < bounds.size(); ++i) {
        ranges[i].to = bounds[i];
        ranges[i + 1].from = bounds[i];
      }
      const auto day = calendar.dayRange(now);
      // Fewer readers when the pool has fewer to spare.
      for (std::size_t readers = std::min(kCountReaders, ranges.size()); readers >= 2; --readers) {
        std::vector<SidebarCounts> parts(readers);
        std::atomic<std::size_t> nextRange = 0;
        std::vector<DatabasePool::ReadBody> bodies;
        for (std::size_t i = 0; i < readers; ++i) {
          bodies.push_back([&, i](Connection& reader) {
            for (std::size_t r = nextRange++; r < ranges.size(); r = nextRange++)
              add(parts[i], countNotes(workspace, day, reader, ranges[r]));
          });
        }
        if (DatabasePool::readAlongside(connection, bodies)) {
          SidebarCounts total;
          for (const SidebarCounts& part : parts) add(total, part);
          return total;
        }
      }
    }
  }
  return counts(workspace, now, calendar, connection);
}

ReadStatement LibraryQueries::tagTreeStatement(const std::optional<Workspace>& workspace) {
  // Counting a tag's notes from its index range, less the few notes outside Notes, reads no
  // note row; a join to `note` for every tag row cost one lookup per row.
  if (!workspace) {
    return {"WITH outside AS MATERIALIZED (\n"
            "  SELECT nt.tagId, COUNT(*) AS notes FROM note n JOIN note_tag nt ON nt.noteId = n.id\n"
            "  WHERE n.location IN ('archive', 'trash') GROUP BY nt.tagId)\n"
            "SELECT t.pathKey, t.displayPath, t.iconName, t.isPinned,\n"
            "  (SELECT COUNT(*) FROM note_tag nt WHERE nt.tagId = t.id)\n"
            "    - COALESCE((SELECT o.notes FROM outside o WHERE o.tagId = t.id), 0) AS noteCount\n"
            "FROM tag t ORDER BY t.id",
            {}};
  }
  // Inside a workspace only its notes count: those few are found first, then their tags.
  const Workspace::Condition w = workspace->sqlCondition("n");
  return {"WITH member AS MATERIALIZED (\n"
          "  SELECT n.id FROM note n WHERE n.location = 'notes' AND " +
              w.sql +
              "),\n"
              "counted AS MATERIALIZED (\n"
              "  SELECT nt.tagId, COUNT(*) AS notes FROM member m JOIN note_tag nt ON nt.noteId = m.id\n"
              "  GROUP BY nt.tagId)\n"
              "SELECT t.pathKey, t.displayPath, t.iconName, t.isPinned,\n"
              "  COALESCE((SELECT c.notes FROM counted c WHERE c.tagId = t.id), 0) AS noteCount\n"
              "FROM tag t ORDER BY t.id",
          w.arguments};
}

ReadStatement LibraryQueries::workspaceTagRowsStatement(const Workspace& workspace) {
  const Workspace::Condition w = workspace.sqlCondition("n");
  return {"SELECT nt.tagId FROM note_tag ws_nt\n"
          "JOIN note n ON n.id = ws_nt.noteId AND n.location = 'notes'\n"
          "JOIN note_tag nt ON nt.noteId = ws_nt.noteId\n"
          "WHERE ws_nt.tagId = (SELECT id FROM tag WHERE pathKey = ?)",
          w.arguments};
}

std::vector<TagNode> LibraryQueries::tagTree(const std::optional<Workspace>& workspace,
                                             Connection& connection) {
  if (!workspace) return tagTreeFrom(tagTreeStatement(workspace), workspace, connection);
  // A workspace's tag rows are counted here as they are read: grouping them in SQL sorted every
  // row of every note of the workspace first.
  std::unordered_map<std::string, std::int64_t, TextHash, std::equal_to<>> notesOfTag;
  {
    const ReadStatement rows = workspaceTagRowsStatement(*workspace);
    auto statement = connection.prepare(rows.sql);
    statement.bindValues(rows.arguments);
    while (statement.step()) {
      const std::string_view tagId = statement.columnTextView(0);
      const auto found = notesOfTag.find(tagId);
      if (found != notesOfTag.end()) {
        ++found->second;
      } else {
        notesOfTag.emplace(tagId, 1);
      }
    }
  }
  EntryTable table;
  auto tags = connection.prepare(
      "SELECT t.pathKey, t.displayPath, t.iconName, t.isPinned, t.id FROM tag t ORDER BY t.id");
  while (tags.step()) {
    const auto found = notesOfTag.find(tags.columnTextView(4));
    addEntry(table, tags, found == notesOfTag.end() ? 0 : found->second, workspace);
  }
  return treeOf(std::move(table));
}

std::vector<TagNode> LibraryQueries::tagTreeShape(const std::optional<Workspace>& workspace,
                                                  Connection& connection) {
  // A workspace's few notes are counted as fast as they are probed. The tree is keyed by the
  // tags' keys, so the rows are read in the table's own order rather than through an index.
  if (workspace) return tagTree(workspace, connection);
  return tagTreeFrom(
      {"SELECT t.pathKey, t.displayPath, t.iconName, t.isPinned,\n"
       "  EXISTS (SELECT 1 FROM note_tag nt JOIN note n ON n.id = nt.noteId\n"
       "    WHERE nt.tagId = t.id AND n.location = 'notes') AS noteCount\n"
       "FROM tag t",
       {}},
      workspace, connection);
}

std::vector<TagNode> LibraryQueries::tagTreeFrom(const ReadStatement& tags,
                                                 const std::optional<Workspace>& workspace,
                                                 Connection& connection) {
  EntryTable table;
  auto statement = connection.prepare(tags.sql);
  statement.bindValues(tags.arguments);
  while (statement.step()) addEntry(table, statement, statement.columnInt64(4), workspace);
  return treeOf(std::move(table));
}

void LibraryQueries::sortTagNodes(std::vector<TagNode>& nodes) {
  sortSiblings(nodes, NaturalOrder());
}

LibrarySnapshot LibraryQueries::snapshot(const SidebarScope& scope,
                                         const std::optional<Workspace>& workspace, Timestamp now,
                                         const SearchCalendar& calendar, Connection& connection) {
  LibrarySnapshot snapshot;
  snapshot.sort = SettingKeys::noteSort.read(connection);
  snapshot.items = notes(scope, snapshot.sort, workspace, now, calendar, connection);
  fillSidebar(snapshot, workspace, now, calendar, connection);
  return snapshot;
}

ObservationToken LibraryQueries::observeSnapshot(
    const SidebarScope& scope, const std::optional<Workspace>& workspace,
    const AppDatabase& database, const SearchCalendar& calendar, DateSource dateSource,
    MainExecutor& main, std::function<void(std::exception_ptr)> onError,
    std::function<void(const LibrarySnapshot&)> onChange) {
  DatabaseObservation<LibrarySnapshot> observation(
      [scope, workspace, calendar, dateSource = std::move(dateSource)](Connection& connection) {
        return snapshot(scope, workspace, dateSource(), calendar, connection);
      });
  observation.removeDuplicates();
  return database.observe(observation, main, std::move(onChange), std::move(onError));
}

}  // namespace kivo
