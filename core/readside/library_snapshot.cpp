#include "readside/library_snapshot.h"

#include <algorithm>
#include <map>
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
  std::vector<std::string> childKeys;
};
using EntryTable = std::map<std::string, Entry, std::less<>>;

std::vector<std::string_view> components(std::string_view path) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    const std::size_t slash = path.find('/', start);
    parts.push_back(path.substr(start, slash == std::string_view::npos ? slash : slash - start));
    if (slash == std::string_view::npos) return parts;
    start = slash + 1;
  }
}

std::string joined(const std::vector<std::string_view>& parts, std::size_t count) {
  std::string out;
  for (std::size_t i = 0; i < count; ++i) {
    if (i > 0) out += '/';
    out += parts[i];
  }
  return out;
}

TagNode makeTagNode(const std::string& key, const EntryTable& table) {
  const Entry& entry = table.find(key)->second;
  TagNode node;
  node.id = key;
  node.path = entry.path;
  const std::size_t slash = entry.path.rfind('/');
  node.name = slash == std::string::npos ? entry.path : entry.path.substr(slash + 1);
  node.isPinned = entry.isPinned;
  node.iconName = entry.icon;
  for (const std::string& child : entry.childKeys)
    node.children.push_back(makeTagNode(child, table));
  LibraryQueries::sortTagNodes(node.children);
  if (entry.synthesized) {
    for (const TagNode& child : node.children) node.noteCount += child.noteCount;
  } else {
    node.noteCount = entry.count;
  }
  return node;
}

}  // namespace

ReadStatement LibraryQueries::countsStatement(const std::optional<Workspace>& workspace,
                                              Timestamp now, const SearchCalendar& calendar) {
  auto [start, end] = calendar.dayRange(now);
  // The note's own columns, and a probe of its tags for the untagged count (a tag row's
  // isDirect, outside the index, is only read for a type tag).
  std::string sql =
      "WITH typeTag AS MATERIALIZED (SELECT id FROM tag WHERE pathKey IN ('idea', 'log', 'ref'))\n"
      "SELECT n.location, n.isPinnedGlobal, n.isLocked, n.noteType,\n"
      "  n.modifiedAt >= ? AND n.modifiedAt < ? AS isToday,\n"
      "  CASE WHEN n.location = 'notes' THEN NOT EXISTS (SELECT 1 FROM note_tag t\n"
      "    WHERE t.noteId = n.id AND NOT (t.tagId IN (SELECT id FROM typeTag) AND t.isDirect))\n"
      "  END AS isUntagged\n"
      "FROM note n";
  std::vector<DatabaseValue> arguments{std::move(start), std::move(end)};
  if (workspace) {
    // A workspace's notes are found from its tag's notes rather than by a probe of each note.
    const Workspace::Condition w = workspace->sqlCondition("n");
    sql +=
        " WHERE n.id IN (SELECT ws_nt.noteId FROM note_tag ws_nt\n"
        "    WHERE ws_nt.tagId = (SELECT id FROM tag WHERE pathKey = ?))";
    arguments.insert(arguments.end(), w.arguments.begin(), w.arguments.end());
  }
  return {std::move(sql), std::move(arguments)};
}

ReadStatement LibraryQueries::countAdjustmentsStatement(const std::optional<Workspace>& workspace,
                                                        Timestamp now,
                                                        const SearchCalendar& calendar) {
  auto [start, end] = calendar.dayRange(now);
  const std::optional<Workspace::Condition> w =
      workspace ? std::optional(workspace->sqlCondition("n")) : std::nullopt;
  const std::string inWorkspace = w ? " AND " + w->sql : std::string();
  const auto [isTemplate, templateArguments] = Templates::sqlCondition("n");
  const DatabaseValue& templateKey = templateArguments.at(0);
  std::string sql =
      "WITH template AS MATERIALIZED (\n"
      "  SELECT n.modifiedAt >= ? AND n.modifiedAt < ? AS isToday, n.noteType\n"
      "  FROM note_tag x JOIN note n ON n.id = x.noteId\n"
      "  WHERE x.tagId = (SELECT id FROM tag WHERE pathKey = ?) AND n.location = 'notes'\n"
      "    AND NOT n.isLocked" +
      inWorkspace +
      ")\n"
      "SELECT (SELECT COUNT(*) FROM (SELECT DISTINCT noteId FROM note_pin) pin\n"
      "        JOIN note n ON n.id = pin.noteId\n"
      "        WHERE n.location = 'notes' AND NOT n.isPinnedGlobal" +
      inWorkspace +
      ") AS pinnedToTagsOnly,\n"
      "    (SELECT COUNT(*) FROM note_stats s JOIN note n ON n.id = s.noteId\n"
      "        WHERE s.openTodos > 0 AND n.location = 'notes' AND NOT " +
      isTemplate + inWorkspace +
      ") AS todo,\n"
      "    (SELECT COUNT(*) FROM template WHERE isToday) AS templatesToday,\n"
      "    (SELECT COUNT(*) FROM template WHERE noteType IS NULL) AS templatesInInbox,\n"
      "    (SELECT COUNT(*) FROM template WHERE noteType = 'idea') AS templateIdeas,\n"
      "    (SELECT COUNT(*) FROM template WHERE noteType = 'log') AS templateLogs,\n"
      "    (SELECT COUNT(*) FROM template WHERE noteType = 'reference') AS templateRefs";
  std::vector<DatabaseValue> arguments{std::move(start), std::move(end), templateKey};
  const auto addWorkspace = [&] {
    if (w) arguments.insert(arguments.end(), w->arguments.begin(), w->arguments.end());
  };
  addWorkspace();
  addWorkspace();
  arguments.push_back(templateKey);
  addWorkspace();
  return {std::move(sql), std::move(arguments)};
}

SidebarCounts LibraryQueries::counts(const std::optional<Workspace>& workspace, Timestamp now,
                                     const SearchCalendar& calendar, Connection& connection) {
  // The notes are tallied here as they are read: summing a dozen expressions for every note in
  // SQL cost more than reading the notes.
  SidebarCounts counts;
  const ReadStatement notes = countsStatement(workspace, now, calendar);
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
    counts.pinned += pass.columnBool(1);
    counts.locked += isLocked;
    counts.today += pass.columnBool(4);
    counts.untagged += pass.columnBool(5);
    if (pass.isNull(3)) {
      counts.inbox += !isLocked;
    } else {
      const std::string_view type = pass.columnTextView(3);
      counts.ideas += type == "idea";
      counts.logs += type == "log";
      counts.references += type == "reference";
    }
  }
  // The few template notes leave the sections they would fall in; notes pinned to a tag only
  // and open to-dos are counted from their own indexes.
  const ReadStatement adjusting = countAdjustmentsStatement(workspace, now, calendar);
  auto adjustments = connection.prepare(adjusting.sql);
  adjustments.bindValues(adjusting.arguments);
  if (!adjustments.step()) return counts;
  counts.pinned += adjustments.columnInt64(0);
  counts.todo = adjustments.columnInt64(1);
  counts.today -= adjustments.columnInt64(2);
  counts.inbox -= adjustments.columnInt64(3);
  counts.ideas -= adjustments.columnInt64(4);
  counts.logs -= adjustments.columnInt64(5);
  counts.references -= adjustments.columnInt64(6);
  return counts;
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

std::vector<TagNode> LibraryQueries::tagTree(const std::optional<Workspace>& workspace,
                                             Connection& connection) {
  return tagTreeFrom(tagTreeStatement(workspace), workspace, connection);
}

std::vector<TagNode> LibraryQueries::tagTreeShape(const std::optional<Workspace>& workspace,
                                                  Connection& connection) {
  // A workspace's few notes are counted as fast as they are probed.
  if (workspace) return tagTree(workspace, connection);
  return tagTreeFrom(
      {"SELECT t.pathKey, t.displayPath, t.iconName, t.isPinned,\n"
       "  EXISTS (SELECT 1 FROM note_tag nt JOIN note n ON n.id = nt.noteId\n"
       "    WHERE nt.tagId = t.id AND n.location = 'notes') AS noteCount\n"
       "FROM tag t ORDER BY t.id",
       {}},
      workspace, connection);
}

std::vector<TagNode> LibraryQueries::tagTreeFrom(const ReadStatement& tags,
                                                 const std::optional<Workspace>& workspace,
                                                 Connection& connection) {
  EntryTable table;
  auto statement = connection.prepare(tags.sql);
  statement.bindValues(tags.arguments);
  while (statement.step()) {
    Entry entry;
    std::string key = statement.columnText(0);
    entry.path = statement.columnText(1);
    entry.icon = statement.column<std::optional<std::string>>(2);
    entry.isPinned = statement.columnBool(3);
    entry.count = statement.columnInt64(4);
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

  std::vector<std::string> shown;
  for (const auto& [key, entry] : table)
    if (entry.visible) shown.push_back(key);
  for (const std::string& key : shown) {
    const std::vector<std::string_view> keyParts = components(key);
    const std::string path = table.find(key)->second.path;
    const std::vector<std::string_view> pathParts = components(path);
    if (keyParts.size() != pathParts.size() || keyParts.size() < 2) continue;
    for (std::size_t j = 1; j < keyParts.size(); ++j) {
      std::string ancestor = joined(keyParts, j);
      auto found = table.find(ancestor);
      if (found != table.end()) {
        found->second.visible = true;
        continue;
      }
      Entry synthesized;
      synthesized.path = joined(pathParts, j);
      synthesized.visible = true;
      synthesized.synthesized = true;
      table.emplace(std::move(ancestor), std::move(synthesized));
    }
  }

  std::vector<std::string> roots;
  for (auto& [key, entry] : table) {
    if (!entry.visible) continue;
    const std::size_t slash = key.rfind('/');
    auto parent = slash == std::string::npos ? table.end() : table.find(key.substr(0, slash));
    if (parent != table.end()) {
      parent->second.childKeys.push_back(key);
    } else {
      roots.push_back(key);
    }
  }
  std::vector<TagNode> nodes;
  nodes.reserve(roots.size());
  for (const std::string& key : roots) nodes.push_back(makeTagNode(key, table));
  sortTagNodes(nodes);
  return nodes;
}

void LibraryQueries::sortTagNodes(std::vector<TagNode>& nodes) {
  const NaturalOrder order;
  std::sort(nodes.begin(), nodes.end(), [&](const TagNode& a, const TagNode& b) {
    const int byName = order.compare(a.name, b.name);
    return byName != 0 ? byName < 0 : a.id < b.id;
  });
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
