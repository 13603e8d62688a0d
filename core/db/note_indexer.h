#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "db/connection.h"
#include "foundation/timestamp.h"
#include "parser/note_metadata.h"

namespace kivo {

// Turns a note's text into its derived rows: title, keys and type on the note row, tags with
// their ancestors, wiki links, headings, statistics, attachment rows and the search content
// (whose triggers keep both full-text tables in step). Every call runs inside the caller's
// write transaction, so derived rows never disagree with committed text. A locked note keeps
// only what may be shown without the notes password. `now` stamps new identifiers and
// attachment changes.
struct NoteIndexer {
  NoteIndexer() = delete;

  // Re-derives every row of the note after its row (text, lock state, dates) was written.
  // Throws IndexerError::noteNotFound when there is no such note.
  static NoteMetadata index(const std::string& noteId, std::string_view text,
                            Connection& connection, Timestamp now = currentTime());
  // Writes the note's tags and its type, for callers that know the tags without the text.
  static void indexTags(const std::vector<std::string>& tags, const std::string& noteId,
                        Connection& connection, Timestamp now = currentTime());
  // Refreshes only the extracted attachment text of the note's search content.
  static void updateOCRText(const std::string& noteId, std::string_view text,
                            Connection& connection);

  // The steps, also run by the migrations that fill derived rows of older libraries.
  static void writeDerivedRows(const std::string& noteId, const NoteMetadata& metadata,
                               Connection& connection, Timestamp now);
  static void writeTags(const std::vector<std::string>& tags, const std::string& noteId,
                        Connection& connection, Timestamp now);
  static void writeWikiLinks(const std::string& noteId, const NoteMetadata& metadata,
                             Connection& connection);
  static void writeHeadings(const std::string& noteId, const NoteMetadata& metadata,
                            Connection& connection);
  static void writeStats(const std::string& noteId, const NoteMetadata& metadata,
                         Connection& connection);
  static void syncAttachments(const std::string& noteId, const NoteMetadata& metadata,
                              bool isLocked, Connection& connection, Timestamp now);
  static void writeSearchContent(const std::string& noteId, std::string_view text,
                                 const NoteMetadata& metadata, bool isLocked,
                                 Connection& connection);
  // The folded extracted text of the note's attachments named in `filenames`, in that order.
  static std::string ocrText(const std::string& noteId, const std::vector<std::string>& filenames,
                             Connection& connection);

  static Timestamp currentTime() { return std::chrono::system_clock::now(); }
};

}  // namespace kivo
