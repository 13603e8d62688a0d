/*
 * Turns a note's text into rows that can be queried: title and subtitle, tags, wiki links,
 * headings, statistics, attachments and folded search content. index() parses the text once and
 * passes the one NoteMetadata through the writers; for a locked note it removes or blanks the rows
 * that would repeat its content. Two scope objects, found through thread-local pointers, change
 * the writing for one connection: SearchContentBatch holds search content back until apply(), and
 * UnusedTagsKept suspends the removal of unused tags.
 */
#include "db/note_indexer.h"

#include <map>
#include <optional>
#include <set>
#include <unordered_map>

#include "db/indexer_error.h"
#include "foundation/canonical_key.h"
#include "foundation/filename_key.h"
#include "foundation/search_fold.h"
#include "foundation/title_key.h"
#include "foundation/uuid_v7.h"
#include "parser/note_parser.h"
#include "parser/note_type.h"
#include "parser/tag_scanner.h"

namespace kivo {
namespace {

// nullopt is written as NULL, so a note whose tags no longer name a type loses its old one.
std::optional<std::string> noteTypeValue(const std::vector<std::string>& tags) {
  if (auto type = noteTypeFromTags(tags)) return std::string(rawValue(*type));
  return std::nullopt;
}

// A link such as "images/a.png" or "../a.png" can name no file in the note's folder: it gets
// no attachment row, which every backup and sync payload would refuse.
std::vector<std::string> attachmentFilenames(const NoteMetadata& metadata) {
  std::vector<std::string> names;
  names.reserve(metadata.attachments.size());
  for (const auto& attachment : metadata.attachments) {
    if (FilenameKey::isValidName(attachment.filename)) names.push_back(attachment.filename);
  }
  return names;
}

std::string join(const std::vector<std::string>& parts, std::string_view separator) {
  std::string joined;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) joined += separator;
    joined += parts[i];
  }
  return joined;
}

// (key, file name) of each referenced file, the first reference of each key only.
std::vector<std::pair<std::string, std::string>> distinctByKey(
    const std::vector<std::string>& names) {
  std::vector<std::pair<std::string, std::string>> result;
  std::set<std::string, std::less<>> seen;
  for (const auto& name : names) {
    auto key = FilenameKey::make(name);
    // insert reports false for a key seen before. The set keeps its own copy, so the key can then
    // be moved into the result.
    if (seen.insert(key).second) result.emplace_back(std::move(key), name);
  }
  return result;
}

// The batch that holds back search content on this thread, if any.
thread_local NoteIndexer::SearchContentBatch* tlsSearchContentBatch = nullptr;
// Like the batch above, this is compared with the connection in use, so work on another connection
// still removes unused tags.
thread_local NoteIndexer::UnusedTagsKept* tlsUnusedTagsKept = nullptr;

// Shared by the direct write and apply(). IS NOT compares NULL like any other value, and when all
// four columns match, the WHERE makes the update do nothing.
constexpr const char* kUpsertSearchContentTail =
    " ON CONFLICT(noteId) DO UPDATE SET title = excluded.title, "
    "body = excluded.body, attachmentNames = excluded.attachmentNames, "
    "ocrText = excluded.ocrText WHERE title IS NOT excluded.title OR body IS NOT excluded.body "
    "OR attachmentNames IS NOT excluded.attachmentNames OR ocrText IS NOT excluded.ocrText";

// IS NOT covers NULL on either side: going from a type to none is written, while staying without a
// type leaves the row alone.
void writeNoteType(const std::string& noteId, const std::vector<std::string>& tags,
                   Connection& connection) {
  connection.execute("UPDATE note SET noteType = ?1 WHERE id = ?2 AND noteType IS NOT ?1",
                     noteTypeValue(tags), noteId);
}

}  // namespace

NoteMetadata NoteIndexer::index(const std::string& noteId, std::string_view text,
                                Connection& connection, Timestamp now) {
  NoteMetadata metadata = NoteParser::metadata(text);
  // A missing note reads as not locked, which leads it to writeDerivedRows and the noteNotFound
  // error there.
  bool isLocked =
      connection.selectOne<bool>("SELECT isLocked FROM note WHERE id = ?", noteId).value_or(false);
  if (isLocked) {
    // Title, tags and noteType are left as they stand in this branch; indexTags can write a note's
    // tags without consulting the lock.
    connection.execute("UPDATE note SET subtitle = '' WHERE id = ?", noteId);
    connection.execute("DELETE FROM heading WHERE noteId = ?", noteId);
    connection.execute("DELETE FROM wiki_link WHERE sourceNoteId = ?", noteId);
    connection.execute("DELETE FROM note_stats WHERE noteId = ?", noteId);
  } else {
    writeDerivedRows(noteId, metadata, connection, now);
    writeNoteType(noteId, metadata.tags, connection);
  }
  // Has to come before writeSearchContent: a file linked again gets its row revived here, and only
  // rows not marked deleted give their OCR text to the search content.
  syncAttachments(noteId, metadata, isLocked, connection, now);
  writeSearchContent(noteId, text, metadata, isLocked, connection);
  return metadata;
}

// Needs no note text and does not read the lock. Tags that fall out of use stay in the tag table
// until a later writeDerivedRows removes them.
void NoteIndexer::indexTags(const std::vector<std::string>& tags, const std::string& noteId,
                            Connection& connection, Timestamp now) {
  writeTags(tags, noteId, connection, now);
  writeNoteType(noteId, tags, connection);
}

void NoteIndexer::writeDerivedRows(const std::string& noteId, const NoteMetadata& metadata,
                                   Connection& connection, Timestamp now) {
  // Rewriting the note row copies its whole text again, so unchanged values are not written.
  int changed = connection.execute(
      "UPDATE note SET title = ?1, titleKey = ?2, subtitle = ?3 WHERE id = ?4 "
      "AND (title IS NOT ?1 OR titleKey IS NOT ?2 OR subtitle IS NOT ?3)",
      metadata.title, TitleKey::make(metadata.title), metadata.subtitle, noteId);
  // Zero changed rows means either that nothing differed or that the note does not exist; the
  // second query tells the two apart.
  if (changed == 0 &&
      !connection.selectOne<std::int64_t>("SELECT 1 FROM note WHERE id = ?", noteId))
    throw IndexerError::noteNotFound(noteId);
  // Must run before the removal of unused tags below, which would otherwise still see the note's
  // old tag and pin rows and keep tags it has just dropped.
  writeTags(metadata.tags, noteId, connection, now);
  writeWikiLinks(noteId, metadata, connection);
  writeHeadings(noteId, metadata, connection);
  writeStats(noteId, metadata, connection);
  if (UnusedTagsKept* kept = tlsUnusedTagsKept; kept != nullptr && &kept->connection_ == &connection)
    return;
  // Covers the whole tag table, not just this note's tags. An ancestor survives while a tag below
  // it is in use, because writeTags gives ancestors note_tag rows of their own.
  connection.execute(
      "DELETE FROM tag WHERE isPinned = 0 "
      "AND NOT EXISTS (SELECT 1 FROM note_tag WHERE note_tag.tagId = tag.id) "
      "AND NOT EXISTS (SELECT 1 FROM note_pin WHERE note_pin.tagId = tag.id)");
}

// Remembers the scope before it, so that scopes can nest; only the innermost is consulted. They
// have to end in reverse order, on the thread that made them.
NoteIndexer::UnusedTagsKept::UnusedTagsKept(Connection& connection)
    : connection_(connection), outer_(tlsUnusedTagsKept) {
  tlsUnusedTagsKept = this;
}

// Removes no tags itself: those left unused wait for the next writeDerivedRows that runs without
// such a scope.
NoteIndexer::UnusedTagsKept::~UnusedTagsKept() { tlsUnusedTagsKept = outer_; }

// Expands each tag into its ancestor paths, merges them by key, then replaces the note's note_tag
// rows. The last path counts as the tag itself. With "a/b" expanded to "a" and "a/b", the note
// gets "a" with isDirect false and "a/b" with true; a further tag "a" turns the first to true as
// well.
void NoteIndexer::writeTags(const std::vector<std::string>& tags, const std::string& noteId,
                            Connection& connection, Timestamp now) {
  struct Remembered {
    std::string key;
    std::string displayPath;
    bool isDirect;
  };
  std::vector<Remembered> remembered;
  std::unordered_map<std::string, std::size_t> byKey;
  for (const auto& tag : tags) {
    auto paths = TagScanner::ancestorPaths(tag);
    for (std::size_t i = 0; i < paths.size(); ++i) {
      bool isTag = i + 1 == paths.size();
      auto key = CanonicalKey::make(paths[i]);
      // The map holds an index rather than a pointer, because the vector moves its elements as it
      // grows. It also copies the key, which is why the key can still be moved below.
      auto [found, inserted] = byKey.try_emplace(key, remembered.size());
      if (inserted) {
        remembered.push_back({std::move(key), paths[i], isTag});
      } else if (isTag) {
        // The flag is only raised, never lowered, so it does not matter whether "a" or "a/b" comes
        // first in the note.
        remembered[found->second].isDirect = true;
      }
    }
  }
  // The rows are replaced as a whole. byKey has left one entry per key, so the inserts below do
  // not repeat a path.
  connection.execute("DELETE FROM note_tag WHERE noteId = ?", noteId);
  for (const auto& tag : remembered) {
    // An existing tag row keeps its identifier and the way it was first written.
    auto tagId = connection.selectOne<std::string>("SELECT id FROM tag WHERE pathKey = ?", tag.key);
    if (!tagId) {
      tagId = newUUIDv7(now);
      connection.execute(
          "INSERT INTO tag (id, pathKey, displayPath) VALUES (?, ?, ?) "
          "ON CONFLICT(pathKey) DO NOTHING",
          *tagId, tag.key, tag.displayPath);
    }
    connection.execute("INSERT INTO note_tag (noteId, tagId, isDirect) VALUES (?, ?, ?)", noteId,
                       *tagId, tag.isDirect);
  }
  // A pin holds only within a tag the note carries, a locked note's tags too.
  connection.execute(
      "DELETE FROM note_pin WHERE noteId = ? "
      "AND tagId NOT IN (SELECT tagId FROM note_tag WHERE noteId = ?)",
      noteId, noteId);
}

// Rewrites the links whole, so that ordinal runs from 0 without gaps in the order of the metadata;
// a target linked twice gets two rows. targetKey is made by TitleKey, as a note's titleKey is, so
// the two can be compared.
void NoteIndexer::writeWikiLinks(const std::string& noteId, const NoteMetadata& metadata,
                                 Connection& connection) {
  connection.execute("DELETE FROM wiki_link WHERE sourceNoteId = ?", noteId);
  std::int64_t ordinal = 0;
  for (const auto& link : metadata.wikiLinks) {
    connection.execute(
        "INSERT INTO wiki_link (sourceNoteId, ordinal, targetKey, targetTitle, targetHeading, "
        "alias) VALUES (?, ?, ?, ?, ?, ?)",
        noteId, ordinal++, TitleKey::make(link.target), link.target, link.heading, link.alias);
  }
}

void NoteIndexer::writeHeadings(const std::string& noteId, const NoteMetadata& metadata,
                                Connection& connection) {
  connection.execute("DELETE FROM heading WHERE noteId = ?", noteId);
  // Numbers the headings of all levels in one sequence, in the order the parser gives them.
  std::int64_t ordinal = 0;
  for (const auto& heading : metadata.headings) {
    connection.execute(
        "INSERT INTO heading (noteId, ordinal, level, text, line) VALUES (?, ?, ?, ?, ?)", noteId,
        ordinal++, heading.level, heading.text, heading.line);
  }
}

void NoteIndexer::writeStats(const std::string& noteId, const NoteMetadata& metadata,
                             Connection& connection) {
  bool hasImages = false, hasFiles = false;
  // Stays empty when no image has a valid name. The query below therefore compares it with IS:
  // with = a NULL would never match, and the row would be written again each time.
  std::optional<std::string> firstImage;
  for (const auto& attachment : metadata.attachments) {
    // An image linked as "images/a.png" still sets hasImages, but it can be neither firstImage nor
    // part of attachmentNames, which take valid names only.
    if (attachment.isImage) {
      hasImages = true;
      if (!firstImage && FilenameKey::isValidName(attachment.filename))
        firstImage = attachment.filename;
    } else {
      hasFiles = true;
    }
  }
  // An identical row is left in place rather than deleted and inserted again.
  connection.execute(
      "INSERT OR REPLACE INTO note_stats (noteId, openTodos, doneTodos, hasCode, hasImages, "
      "hasFiles, isEmpty, attachmentNames, firstImage) SELECT ?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9 "
      "WHERE NOT EXISTS (SELECT 1 FROM note_stats WHERE noteId = ?1 AND openTodos = ?2 "
      "AND doneTodos = ?3 AND hasCode = ?4 AND hasImages = ?5 AND hasFiles = ?6 AND isEmpty = ?7 "
      "AND attachmentNames = ?8 AND firstImage IS ?9)",
      noteId, metadata.openTodos, metadata.doneTodos, metadata.hasCode, hasImages, hasFiles,
      metadata.isEmpty, join(attachmentFilenames(metadata), "\n"), firstImage);
}

std::set<std::string> NoteIndexer::linkedAttachmentKeys(const NoteMetadata& metadata) {
  return linkedAttachmentKeys(metadata.attachments);
}

// Uses the same filter and key as the attachment rows, so the result can be compared with
// filenameKey. Several links to one file give one key.
std::set<std::string> NoteIndexer::linkedAttachmentKeys(const std::vector<AttachmentRef>& links) {
  std::set<std::string> keys;
  for (const AttachmentRef& link : links)
    if (FilenameKey::isValidName(link.filename)) keys.insert(FilenameKey::make(link.filename));
  return keys;
}

// Brings the attachment rows in line with the links. Rows no longer linked are marked deleted
// rather than removed, new links get a row, and a marked row that is linked again is revived under
// its old id.
void NoteIndexer::syncAttachments(const std::string& noteId, const NoteMetadata& metadata,
                                  bool isLocked, Connection& connection, Timestamp now) {
  if (isLocked) {
    // Clears what was recorded about the files, OCR text included, but keeps the rows and their
    // names. The long condition skips rows already cleared, so that updatedAt does not move each
    // time a locked note is indexed.
    connection.execute(
        "UPDATE attachment SET ocrState = 'locked', ocrText = NULL, ocrAt = NULL, "
        "ocrVersion = NULL, sha256 = NULL, byteSize = NULL, fileModifiedAt = NULL, uti = NULL, "
        "width = NULL, height = NULL, updatedAt = ? WHERE noteId = ? AND (ocrState IS NOT "
        "'locked' OR ocrText IS NOT NULL OR ocrAt IS NOT NULL OR ocrVersion IS NOT NULL OR "
        "sha256 IS NOT NULL OR byteSize IS NOT NULL OR fileModifiedAt IS NOT NULL OR uti IS NOT "
        "NULL OR width IS NOT NULL OR height IS NOT NULL)",
        now, noteId);
    return;
  }
  auto referenced = distinctByKey(attachmentFilenames(metadata));
  struct Stored {
    std::string filename;
    bool deleted;
  };
  std::map<std::string, Stored, std::less<>> stored;
  {
    // Reads rows marked deleted as well; without them, a file linked again would be taken for a
    // new one and inserted a second time.
    auto rows = connection.prepare(
        "SELECT filenameKey, filename, deletedAt FROM attachment WHERE noteId = ?");
    rows.bind(1, noteId);
    while (rows.step()) stored[rows.columnText(0)] = Stored{rows.columnText(1), !rows.isNull(2)};
  }
  std::set<std::string, std::less<>> referencedKeys;
  for (const auto& [key, name] : referenced) referencedKeys.insert(key);
  for (const auto& [key, row] : stored) {
    // A row already marked is skipped, so it keeps the time of its first deletion.
    if (row.deleted || referencedKeys.contains(key)) continue;
    connection.execute(
        "UPDATE attachment SET deletedAt = ?, updatedAt = ? WHERE noteId = ? AND filenameKey = ?",
        now, now, noteId, key);
  }
  for (const auto& [key, name] : referenced) {
    auto found = stored.find(key);
    if (found == stored.end()) {
      connection.execute(
          "INSERT INTO attachment (id, noteId, filename, filenameKey, createdAt, updatedAt) "
          "VALUES (?, ?, ?, ?, ?, ?)",
          newUUIDv7(now), noteId, name, key, now, now);
    } else if (found->second.deleted || found->second.filename != name) {
      // Also reached when the key is the same but the name is written differently; the row then
      // takes the name now used in the note.
      connection.execute(
          "UPDATE attachment SET deletedAt = NULL, filename = ?, updatedAt = ? "
          "WHERE noteId = ? AND filenameKey = ?",
          name, now, noteId, key);
    }
  }
  // Once a note is no longer locked, its rows still in the 'locked' state go back to 'pending';
  // rows in other states, such as 'done', are not touched.
  connection.execute(
      "UPDATE attachment SET ocrState = 'pending', updatedAt = ? "
      "WHERE noteId = ? AND ocrState = 'locked'",
      now, noteId);
}

void NoteIndexer::writeSearchContent(const std::string& noteId, std::string_view text,
                                     const NoteMetadata& metadata, bool isLocked,
                                     Connection& connection) {
  if (isLocked) {
    // Content held from before the lock has to go too, or apply() would put the note's plain text
    // back after the DELETE below.
    if (SearchContentBatch* batch = tlsSearchContentBatch;
        batch != nullptr && &batch->connection_ == &connection)
      batch->held_.erase(noteId);
    connection.execute("DELETE FROM note_search_content WHERE noteId = ?", noteId);
    return;
  }
  auto names = attachmentFilenames(metadata);
  // The OCR text is not folded here, because ocrText() returns it folded.
  SearchContentBatch::Content content{searchFold(metadata.title), searchFold(text),
                                      searchFold(join(names, " ")),
                                      ocrText(noteId, names, connection)};
  if (SearchContentBatch* batch = tlsSearchContentBatch;
      batch != nullptr && &batch->connection_ == &connection) {
    // A note indexed twice within a batch keeps only its latest content, and the table sees
    // nothing of it until apply().
    batch->held_.insert_or_assign(noteId, std::move(content));
    return;
  }
  // Unchanged content is not written again, so its full-text entries are left alone.
  static const std::string sql =
      std::string(
          "INSERT INTO note_search_content (noteId, title, body, attachmentNames, ocrText) "
          "VALUES (?, ?, ?, ?, ?)") +
      kUpsertSearchContentTail;
  connection.execute(sql, noteId, content.title, content.body, content.attachmentNames,
                     content.ocrText);
}

// Takes the place of any batch already active on this thread and keeps it in outer_, so batches
// have to end in reverse order of their making.
NoteIndexer::SearchContentBatch::SearchContentBatch(Connection& connection)
    : connection_(connection), outer_(tlsSearchContentBatch) {
  tlsSearchContentBatch = this;
}

// Writes nothing: content that has not gone through apply() by now is dropped.
NoteIndexer::SearchContentBatch::~SearchContentBatch() { tlsSearchContentBatch = outer_; }

// Writes the held content through a temporary table, so that one statement can join it with the
// existing rows and go through them by rowid. If the notes at rowids 9 and 3 are held along with a
// new one, the order is 3, 9, new, because "c.rowid IS NULL" gives 0 for existing rows and 1 for
// new ones.
void NoteIndexer::SearchContentBatch::apply() {
  if (held_.empty()) return;
  connection_.executeScript(
      "CREATE TEMP TABLE IF NOT EXISTS held_search_content (noteId TEXT PRIMARY KEY, title TEXT, "
      "body TEXT, attachmentNames TEXT, ocrText TEXT)");
  for (const auto& [noteId, content] : held_) {
    connection_.execute(
        "INSERT INTO temp.held_search_content (noteId, title, body, attachmentNames, ocrText) "
        "VALUES (?, ?, ?, ?, ?)",
        noteId, content.title, content.body, content.attachmentNames, content.ocrText);
  }
  // The temporary table has the content now, so the memory can be released before the large
  // statement runs; anything held later belongs to the next apply().
  held_.clear();
  // New rows take rowids above every existing one, so they come last.
  static const std::string sql =
      std::string(
          "INSERT INTO note_search_content (noteId, title, body, attachmentNames, ocrText)\n"
          "SELECT h.noteId, h.title, h.body, h.attachmentNames, h.ocrText\n"
          "FROM temp.held_search_content h LEFT JOIN note_search_content c ON c.noteId = h.noteId\n"
          "ORDER BY c.rowid IS NULL, c.rowid, h.noteId") +
      kUpsertSearchContentTail;
  connection_.execute(sql);
  // The table itself stays for the next apply() on this connection, whose inserts would collide on
  // noteId with rows left behind.
  connection_.execute("DELETE FROM temp.held_search_content");
}

// Joins the folded OCR texts in the order of the given names, not of the table rows. A file named
// twice counts once, and one without a finished text is passed over.
std::string NoteIndexer::ocrText(const std::string& noteId,
                                 const std::vector<std::string>& filenames,
                                 Connection& connection) {
  std::map<std::string, std::string, std::less<>> extracted;
  {
    auto rows = connection.prepare(
        "SELECT filenameKey, ocrText FROM attachment WHERE noteId = ? AND ocrState = 'done' "
        "AND ocrText IS NOT NULL AND deletedAt IS NULL");
    rows.bind(1, noteId);
    while (rows.step()) extracted[rows.columnText(0)] = rows.columnText(1);
  }
  std::vector<std::string> parts;
  if (extracted.empty()) return {};
  for (const auto& [key, name] : distinctByKey(filenames)) {
    auto found = extracted.find(key);
    if (found != extracted.end()) parts.push_back(searchFold(found->second));
  }
  return join(parts, "\n");
}

// Refreshes the OCR column alone, parsing the note only to learn which files it links and in what
// order. A note without a search content row, such as a locked one, does not get one here, since
// an UPDATE inserts nothing.
void NoteIndexer::updateOCRText(const std::string& noteId, std::string_view text,
                                Connection& connection) {
  auto metadata = NoteParser::metadata(text);
  auto folded = ocrText(noteId, attachmentFilenames(metadata), connection);
  connection.execute(
      "UPDATE note_search_content SET ocrText = ? WHERE noteId = ? AND ocrText IS NOT ?", folded,
      noteId, folded);
}

}  // namespace kivo
