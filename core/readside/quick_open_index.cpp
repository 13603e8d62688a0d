#include "readside/quick_open_index.h"

#include <chrono>
#include <cmath>
#include <string>
#include <unordered_set>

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

// Whether the sections that may be empty hold a note, as the sidebar counts them; each stops at
// its first note instead of counting them all.
struct NonEmptySections {
  bool pinned = false;
  bool locked = false;
  bool archive = false;
};

NonEmptySections nonEmptySections(const std::optional<Workspace>& workspace,
                                  Connection& connection) {
  std::string inWorkspace;
  std::vector<DatabaseValue> arguments;
  if (workspace) {
    const Workspace::Condition w = workspace->sqlCondition("n");
    inWorkspace = " AND " + w.sql;
    for (int i = 0; i < 4; ++i) arguments.push_back(w.arguments.at(0));
  }
  auto statement = connection.prepare(
      "SELECT EXISTS (SELECT 1 FROM note n WHERE n.location = 'notes' AND n.isPinnedGlobal" +
      inWorkspace +
      ")\n"
      "    OR EXISTS (SELECT 1 FROM note_pin p JOIN note n ON n.id = p.noteId\n"
      "        WHERE n.location = 'notes'" +
      inWorkspace +
      "),\n"
      "  EXISTS (SELECT 1 FROM note n WHERE n.location = 'notes' AND n.isLocked" +
      inWorkspace +
      "),\n"
      "  EXISTS (SELECT 1 FROM note n WHERE n.location = 'archive'" + inWorkspace + ")");
  statement.bindValues(arguments);
  NonEmptySections sections;
  if (!statement.step()) return sections;
  sections.pinned = statement.columnBool(0);
  sections.locked = statement.columnBool(1);
  sections.archive = statement.columnBool(2);
  return sections;
}

// Sections with nothing in them to show are not offered.
bool isOffered(SidebarScope::Kind scope, const NonEmptySections& sections) {
  switch (scope) {
    case SidebarScope::Kind::pinned:
      return sections.pinned;
    case SidebarScope::Kind::locked:
      return sections.locked;
    case SidebarScope::Kind::archive:
      return sections.archive;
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
                                const SearchCalendar& /*calendar*/,
                                const std::optional<Workspace>& workspace,
                                std::string_view locale) {
  QuickOpen index;

  // The few template notes are listed first and skipped as the notes are read, instead of
  // probing every note's tags.
  const DatabaseValue templateKey = Templates::sqlCondition("n").second.at(0);
  std::unordered_set<std::string> templateIds;
  {
    auto templates = connection.prepare(
        "SELECT x.noteId FROM note_tag x WHERE x.tagId = (SELECT id FROM tag WHERE pathKey = ?)");
    templates.bindValues({templateKey});
    while (templates.step()) templateIds.insert(templates.columnText(0));
  }
  std::string sql =
      "SELECT n.id, n.title, julianday(n.modifiedAt), n.location = 'archive',\n"
      "  n.location = 'notes' AND NOT n.isLocked AS mayBeTemplate\n"
      "FROM note n\n"
      "WHERE n.location != 'trash' AND n.deletedAt IS NULL";
  std::vector<DatabaseValue> arguments;
  if (workspace) {
    Workspace::Condition condition = workspace->sqlCondition("n");
    sql += " AND " + condition.sql;
    arguments = condition.arguments;
  }
  sql += " ORDER BY n.modifiedAt DESC, n.id DESC";

  // The indexer keeps each title folded; an ASCII title folds to its lower case, as it was
  // folded there, so only the others are looked up (and folded here while they have none).
  auto foldedTitle = connection.prepare("SELECT title FROM note_search_content WHERE noteId = ?");
  const double nowDay =
      std::chrono::duration<double>(now.time_since_epoch()).count() / 86400.0 + 2440587.5;
  Statement statement = connection.prepare(sql);
  statement.bindValues(arguments);
  for (std::size_t i = 0; statement.step();) {
    if (statement.columnBool(4) && !templateIds.empty() &&
        templateIds.contains(std::string(statement.columnTextView(0))))
      continue;
    const double day = statement.columnDouble(2);
    const bool archived = statement.columnBool(3);
    index.noteIds.push_back(statement.columnText(0));
    index.noteTitles.push_back(statement.columnText(1));
    index.noteModified.push_back(day);
    index.noteArchived.push_back(archived);
    index.noteBaseScores.push_back(recencyBonus(nowDay, day) - (archived ? 20 : 0));
    (archived ? index.archivedByRecency : index.inNotesByRecency).push_back(i);
    const std::string& title = index.noteTitles.back();
    if (!containsNonASCII(title)) {
      index.noteCorpus.append(searchFold(title));
    } else {
      foldedTitle.reset();
      foldedTitle.bindAll(index.noteIds.back());
      if (foldedTitle.step()) {
        index.noteCorpus.append(foldedTitle.columnTextView(0));
      } else {
        index.noteCorpus.append(searchFold(title));
      }
    }
    ++i;
  }

  addTags(LibraryQueries::tagTreeShape(workspace, connection), index.tags);

  const NonEmptySections sections = nonEmptySections(workspace, connection);
  for (const SectionRow& row : kSections) {
    if (!isOffered(row.scope, sections)) continue;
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
