#include "readside/quick_open_index.h"

#include <chrono>
#include <cmath>

#include "foundation/search_fold.h"
#include "readside/library_queries.h"
#include "readside/templates.h"

namespace kivo {

namespace {

struct SectionRow {
  const char* word;
  const char* title;
  SidebarScope::Kind scope;
};

constexpr SectionRow kSections[] = {
    {"notes", "Notes", SidebarScope::Kind::notes},
    {"pinned", "Pinned", SidebarScope::Kind::pinned},
    {"untagged", "Untagged", SidebarScope::Kind::untagged},
    {"todo", "Todo", SidebarScope::Kind::todo},
    {"today", "Today", SidebarScope::Kind::today},
    {"locked", "Locked", SidebarScope::Kind::locked},
    {"archive", "Archive", SidebarScope::Kind::archive},
    {"trash", "Trash", SidebarScope::Kind::trash},
};

struct KeywordRow {
  const char* word;
  const char* title;
};

constexpr KeywordRow kKeywordSearches[] = {
    {"tagged", "Tagged"},
    {"yesterday", "Yesterday"},
    {"ctoday", "Created Today"},
    {"task", "Tasks"},
    {"done", "Done"},
    {"images", "Images"},
    {"files", "Files"},
    {"attachments", "Attachments"},
    {"code", "Code"},
    {"readonly", "Read-only"},
    {"empty", "Empty"},
    {"untitled", "Untitled"},
    {"wikilinks", "Wiki Links"},
    {"backlinks", "Backlinks"},
};

// Sections with nothing in them to show are not offered.
bool isOffered(SidebarScope::Kind scope, const SidebarCounts& counts) {
  switch (scope) {
    case SidebarScope::Kind::pinned:
      return counts.pinned > 0;
    case SidebarScope::Kind::locked:
      return counts.locked > 0;
    case SidebarScope::Kind::archive:
      return counts.archive > 0;
    default:
      return true;
  }
}

// Full weight for a note changed now, halving every 30 days.
std::int64_t recencyBonus(double nowDay, double day) {
  const double age = std::max(0.0, nowDay - day);
  return static_cast<std::int64_t>(std::round(12.0 * std::exp2(-age / 30.0)));
}

void addTags(const std::vector<TagNode>& nodes, QuickOpen::Entries& tags) {
  for (const TagNode& node : nodes) {
    QuickOpenResult result;
    result.target = QuickOpenTarget::scopeOf(SidebarScope::tag(node.path));
    result.kind = QuickOpenResult::Kind::tag;
    result.title = node.path;
    result.iconName = node.iconName;
    tags.add(std::move(result), {searchFold(node.path)});
    addTags(node.children, tags);
  }
}

}  // namespace

QuickOpen QuickOpenIndex::build(Connection& connection, Timestamp now,
                                const SearchCalendar& calendar,
                                const std::optional<Workspace>& workspace,
                                std::string_view locale) {
  QuickOpen index;

  auto [templateCondition, arguments] = Templates::sqlCondition("n");
  std::string sql =
      "SELECT n.id, n.title, julianday(n.modifiedAt), n.location = 'archive', c.title\n"
      "FROM note n LEFT JOIN note_search_content c ON c.noteId = n.id\n"
      "WHERE n.location != 'trash' AND n.deletedAt IS NULL AND NOT " +
      templateCondition;
  if (workspace) {
    Workspace::Condition condition = workspace->sqlCondition("n");
    sql += " AND " + condition.sql;
    arguments.insert(arguments.end(), condition.arguments.begin(), condition.arguments.end());
  }
  sql += " ORDER BY n.modifiedAt DESC, n.id DESC";

  const double nowDay =
      std::chrono::duration<double>(now.time_since_epoch()).count() / 86400.0 + 2440587.5;
  Statement statement = connection.prepare(sql);
  statement.bindValues(arguments);
  for (std::size_t i = 0; statement.step(); ++i) {
    const double day = statement.columnDouble(2);
    const bool archived = statement.columnBool(3);
    index.noteIds.push_back(statement.columnText(0));
    index.noteTitles.push_back(statement.columnText(1));
    index.noteModified.push_back(day);
    index.noteArchived.push_back(archived);
    index.noteBaseScores.push_back(recencyBonus(nowDay, day) - (archived ? 20 : 0));
    (archived ? index.archivedByRecency : index.inNotesByRecency).push_back(i);
    // The indexer keeps the folded title; fold here only when it has none yet.
    if (statement.isNull(4)) {
      index.noteCorpus.append(searchFold(index.noteTitles.back()));
    } else {
      index.noteCorpus.append(statement.columnTextView(4));
    }
  }

  addTags(LibraryQueries::tagTree(workspace, connection), index.tags);

  const SidebarCounts counts = LibraryQueries::counts(workspace, now, calendar, connection);
  for (const SectionRow& row : kSections) {
    if (!isOffered(row.scope, counts)) continue;
    QuickOpenResult result;
    result.target = QuickOpenTarget::scopeOf(SidebarScope::of(row.scope));
    result.kind = QuickOpenResult::Kind::section;
    result.title = row.title;
    index.locations.add(std::move(result), QuickOpen::entryKeys(row.word, locale));
  }
  for (const KeywordRow& row : kKeywordSearches) {
    const std::string word = std::string("@") + row.word;
    QuickOpenResult result;
    result.target = QuickOpenTarget::search(word);
    result.kind = QuickOpenResult::Kind::search;
    result.title = row.title;
    result.detail = "Search \u201C" + word + "\u201D";
    index.locations.add(std::move(result), QuickOpen::entryKeys(row.word, locale));
  }

  for (const TemplateInfo& info : Templates::list(connection)) {
    QuickOpenResult result;
    result.target = QuickOpenTarget::template_(info.id);
    result.kind = QuickOpenResult::Kind::template_;
    result.title = info.title;
    index.templates.add(std::move(result), {searchFold(info.title)});
  }
  return index;
}

}  // namespace kivo
