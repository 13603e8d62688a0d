#include "readside/quick_open_index.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <optional>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "db/database_pool.h"
#include "foundation/search_fold.h"
#include "readside/library_queries.h"
#include "readside/list_dates.h"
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

std::size_t countTags(const std::vector<TagNode>& nodes) {
  std::size_t count = nodes.size();
  for (const TagNode& node : nodes) count += countTags(node.children);
  return count;
}

void addTags(const std::vector<TagNode>& nodes, QuickOpen::Entries& tags) {
  for (const TagNode& node : nodes) {
    QuickOpenResult result;
    result.target = QuickOpenTarget::scopeOf(SidebarScope::tag(node.path));
    result.kind = QuickOpenResult::Kind::tag;
    result.title = node.path;
    result.iconName = node.iconName;
    tags.addFolding(std::move(result), node.path);
    addTags(node.children, tags);
  }
}

// The notes quick open offers: every note outside the trash and not deleted, the most recently
// modified first (ties: the greater id first).
constexpr const char* kNoteColumns =
    "n.id, n.title, julianday(n.modifiedAt), n.location = 'archive',\n"
    "  n.location = 'notes' AND NOT n.isLocked AS mayBeTemplate";

// The same notes read in runs, the day number left to JulianDays. The Notes run's location and
// lock are those of its condition, so it reads the three columns alone: an expression or a
// typeof() for every row cost twice the read of the row. A run's order key (the date and the
// id) compares as the database compares text only when both are text.
constexpr const char* kRunColumns = "n.id, n.title, n.modifiedAt";
constexpr const char* kSmallRunColumns =
    "n.id, n.title, n.modifiedAt, n.location = 'archive',\n"
    "  n.location = 'notes' AND NOT n.isLocked AS mayBeTemplate";

bool plainKeys(const Statement& row) { return row.isText(0) && row.isText(2); }

struct NoteRow {
  std::string id;
  std::string title;
  double day = 0;
  bool archived = false;
  bool mayBeTemplate = false;
  std::string modifiedAt;  // the order's key, with the id
};

// Whether a row with the first key comes before one with the second: the newest first, then
// the greater id.
bool comesBefore(std::string_view modifiedA, std::string_view idA, std::string_view modifiedB,
                 std::string_view idB) {
  if (const int c = modifiedA.compare(modifiedB); c != 0) return c > 0;
  return idA.compare(idB) > 0;
}

// The same notes as the one ordered statement, read without looking up every note's row (its
// deletion mark sits behind the note's whole text): the partial index of unlocked, writable
// notes holds each location's notes already in order, and the few locked or read-only notes
// are read apart from a partial index of their own. The two small runs (the archive's and the
// guarded notes') are read first and merged into the Notes run as it passes, so its rows go
// straight into the index. A key of another type leaves the choice to the database: false,
// and whatever was added is for the caller to drop.
template <class AddNote>
bool addNotesFromRecentRuns(Connection& connection, list_dates::JulianDays& days,
                            AddNote&& add) {
  const std::string writable = " AND n.deletedAt IS NULL AND n.isLocked = 0 AND n.isReadOnly = 0";
  const auto prepare = [&](const char* columns, const std::string& from,
                           const std::string& where) {
    return connection.prepare(std::string("SELECT ") + columns + "\nFROM " + from + "\nWHERE " +
                              where + "\nORDER BY n.modifiedAt DESC, n.id DESC");
  };
  // A location is 'notes', 'archive' or 'trash' (the table checks it).
  std::vector<NoteRow> small[2];
  Statement smallRuns[2] = {
      prepare(kSmallRunColumns, "note n INDEXED BY note_on_recent_list",
              "n.location = 'archive'" + writable),
      prepare(kSmallRunColumns, "note n INDEXED BY note_on_guarded_recent_list",
              "n.location != 'trash' AND NOT (n.isLocked = 0 AND n.isReadOnly = 0)\n"
              "  AND n.deletedAt IS NULL")};
  for (int r = 0; r < 2; ++r) {
    Statement& statement = smallRuns[r];
    while (statement.step()) {
      if (!plainKeys(statement)) return false;
      NoteRow row;
      row.id = statement.columnText(0);
      row.title = statement.columnText(1);
      row.modifiedAt = statement.columnText(2);
      row.day = days.of(row.modifiedAt);
      row.archived = statement.columnBool(3);
      row.mayBeTemplate = statement.columnBool(4);
      small[r].push_back(std::move(row));
    }
  }
  std::size_t at[2] = {0, 0};
  // The small run whose row comes next, or -1 once both are used up; chosen again only when a
  // row is taken, not for every row of the Notes run.
  const auto chooseNext = [&] {
    int next = -1;
    for (int r = 0; r < 2; ++r) {
      if (at[r] == small[r].size()) continue;
      const NoteRow& row = small[r][at[r]];
      if (next < 0 || comesBefore(row.modifiedAt, row.id, small[next][at[next]].modifiedAt,
                                  small[next][at[next]].id))
        next = r;
    }
    return next;
  };
  int next = chooseNext();
  // The next small row, if one comes before the given key (or any, without one).
  const auto nextSmall = [&](const std::string_view* modifiedAt,
                             const std::string_view* id) -> NoteRow* {
    if (next < 0) return nullptr;
    NoteRow& row = small[next][at[next]];
    if (modifiedAt && !comesBefore(row.modifiedAt, row.id, *modifiedAt, *id)) return nullptr;
    ++at[next];
    next = chooseNext();
    return &row;
  };
  Statement notes = prepare(kRunColumns, "note n INDEXED BY note_on_recent_list",
                            "n.location = 'notes'" + writable);
  while (notes.step()) {
    if (!plainKeys(notes)) return false;
    const std::string_view id = notes.columnTextView(0), modifiedAt = notes.columnTextView(2);
    while (NoteRow* row = nextSmall(&modifiedAt, &id))
      add(std::move(row->id), std::move(row->title), row->day, row->archived,
          row->mayBeTemplate);
    // Unlocked and in Notes: it may be a template.
    add(std::string(id), notes.columnText(1), days.of(modifiedAt), false, true);
  }
  while (NoteRow* row = nextSmall(nullptr, nullptr))
    add(std::move(row->id), std::move(row->title), row->day, row->archived, row->mayBeTemplate);
  return true;
}

// Each note's search key, in the index's order. The indexer keeps each title folded; an ASCII
// title folds to its lower case, as it was folded there, so only the others are looked up (and
// folded here while they have none), in the index of the folded titles rather than the search
// content's rows, and in id order, so that the lookups walk that index once instead of
// reading a page of it for each.
void addNoteKeys(Connection& connection, std::vector<std::size_t>& unfolded, QuickOpen& index) {
  std::sort(unfolded.begin(), unfolded.end(), [&](std::size_t a, std::size_t b) {
    return index.noteIds[a] < index.noteIds[b];
  });
  std::vector<std::pair<std::size_t, std::string>> keys;
  keys.reserve(unfolded.size());
  auto foldedTitle = connection.prepare(QuickOpenIndex::kFoldedTitleSQL);
  for (const std::size_t at : unfolded) {
    foldedTitle.reset();
    foldedTitle.bindAll(index.noteIds[at]);
    keys.emplace_back(at, foldedTitle.step() ? foldedTitle.columnText(0)
                                             : searchFold(index.noteTitles[at]));
  }
  std::sort(keys.begin(), keys.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  // Sized once: a key has no more scalars than it has bytes.
  std::size_t bytes = 0;
  for (const std::string& title : index.noteTitles) bytes += title.size();
  for (const auto& [at, key] : keys) bytes = bytes - index.noteTitles[at].size() + key.size();
  QuickOpen::Corpus& corpus = index.noteCorpus;
  corpus.scalars.reserve(corpus.scalars.size() + bytes);
  corpus.starts.reserve(corpus.starts.size() + index.noteTitles.size());
  corpus.masks.reserve(corpus.masks.size() + index.noteTitles.size());
  auto next = keys.begin();
  for (std::size_t i = 0; i < index.noteTitles.size(); ++i) {
    if (next != keys.end() && next->first == i) {
      corpus.append((next++)->second);
    } else {
      corpus.appendAsciiFolded(index.noteTitles[i]);
    }
  }
}

// The notes quick open offers, each with its search key, in the index's order.
void addNotes(Connection& connection, Timestamp now, const std::optional<Workspace>& workspace,
              QuickOpen& index) {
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
  const double nowDay =
      std::chrono::duration<double>(now.time_since_epoch()).count() / 86400.0 + 2440587.5;
  // The titles that are not ASCII, by their place in the index; their keys come last.
  std::vector<std::size_t> unfolded;
  std::size_t offered = 0;
  const auto addNote = [&](std::string&& id, std::string&& title, double day, bool archived,
                           bool mayBeTemplate) {
    if (mayBeTemplate && !templateIds.empty() && templateIds.contains(id)) return;
    if (containsNonASCII(title)) unfolded.push_back(offered);
    index.noteIds.push_back(std::move(id));
    index.noteTitles.push_back(std::move(title));
    index.noteModified.push_back(day);
    index.noteArchived.push_back(archived);
    index.noteBaseScores.push_back(recencyBonus(nowDay, day) - (archived ? 20 : 0));
    (archived ? index.archivedByRecency : index.inNotesByRecency).push_back(offered++);
  };
  bool added = false;
  if (!workspace) {
    list_dates::JulianDays days(connection);
    added = addNotesFromRecentRuns(connection, days, addNote);
    if (!added) {
      // Only the notes' part: the tags may be read into the index meanwhile.
      index.noteIds.clear();
      index.noteTitles.clear();
      index.noteModified.clear();
      index.noteArchived.clear();
      index.noteBaseScores.clear();
      index.noteCorpus = QuickOpen::Corpus();
      index.inNotesByRecency.clear();
      index.archivedByRecency.clear();
      unfolded.clear();
      offered = 0;
    }
  }
  if (!added) {
    std::string sql("SELECT ");
    sql.append(kNoteColumns)
        .append("\nFROM note n\nWHERE n.location != 'trash' AND n.deletedAt IS NULL");
    std::vector<DatabaseValue> arguments;
    if (workspace) {
      Workspace::Condition condition = workspace->sqlCondition("n");
      sql += " AND " + condition.sql;
      arguments = condition.arguments;
    }
    sql += " ORDER BY n.modifiedAt DESC, n.id DESC";
    Statement statement = connection.prepare(sql);
    statement.bindValues(arguments);
    while (statement.step())
      addNote(statement.columnText(0), statement.columnText(1), statement.columnDouble(2),
              statement.columnBool(3), statement.columnBool(4));
  }

  addNoteKeys(connection, unfolded, index);
}

}  // namespace

QuickOpen QuickOpenIndex::build(Connection& connection, Timestamp now,
                                const SearchCalendar& /*calendar*/,
                                const std::optional<Workspace>& workspace, std::string_view locale,
                                const std::vector<TagNode>* tagTree) {
  QuickOpen index;
  const auto offerTags = [&](const std::vector<TagNode>& tree) {
    // Sized once: a library may hold thousands of tags.
    const std::size_t count = countTags(tree);
    index.tags.results.reserve(count);
    index.tags.owners.reserve(count);
    index.tags.corpus.starts.reserve(count + 1);
    index.tags.corpus.masks.reserve(count);
    addTags(tree, index.tags);
  };
  if (tagTree) {
    addNotes(connection, now, workspace, index);
    offerTags(*tagTree);
  } else {
    // The tags need none of the notes: another reader of the same snapshot reads them while
    // this one reads the notes, or this one after them when no other reader is free.
    const auto readTags = [&](Connection& reader) {
      offerTags(LibraryQueries::tagTreeShape(workspace, reader));
    };
    const std::vector<DatabasePool::ReadBody> bodies = {
        [&](Connection& reader) { addNotes(reader, now, workspace, index); }, readTags};
    if (!DatabasePool::readAlongside(connection, bodies)) {
      addNotes(connection, now, workspace, index);
      readTags(connection);
    }
  }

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
