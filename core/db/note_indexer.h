#pragma once

#include <chrono>
#include <map>
#include <set>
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
  // The file-name keys of the attachments the text links that can have a row (as
  // syncAttachments keeps them).
  static std::set<std::string> linkedAttachmentKeys(const NoteMetadata& metadata);
  static std::set<std::string> linkedAttachmentKeys(const std::vector<AttachmentRef>& links);
  static void writeSearchContent(const std::string& noteId, std::string_view text,
                                 const NoteMetadata& metadata, bool isLocked,
                                 Connection& connection);
  // The folded extracted text of the note's attachments named in `filenames`, in that order.
  static std::string ocrText(const std::string& noteId, const std::vector<std::string>& filenames,
                             Connection& connection);

  static Timestamp currentTime() { return std::chrono::system_clock::now(); }

  // While it lives, indexing notes on `connection` by this thread leaves tags that no note
  // carries any longer in place: a bulk rewrite removes them once at its end instead of
  // probing every tag after each note.
  class UnusedTagsKept {
   public:
    explicit UnusedTagsKept(Connection& connection);
    ~UnusedTagsKept();
    UnusedTagsKept(const UnusedTagsKept&) = delete;
    UnusedTagsKept& operator=(const UnusedTagsKept&) = delete;

   private:
    friend struct NoteIndexer;
    Connection& connection_;
    UnusedTagsKept* outer_;
  };

  // While it lives, holds back the search content of the notes indexed on `connection` by this
  // thread, and `apply` writes it in one statement, in the order of the full-text rowids. The
  // full-text indexes flush their pending entries at every statement that writes them, and in
  // secure-delete mode each flush seeks every deleted entry in every segment: one statement for
  // a bulk rewrite instead of one per note halves that work. Until `apply`, the held-back
  // notes' search content is stale, so a bulk rewrite applies before it reads any; work not
  // applied is dropped, with the transaction that an error rolls back.
  class SearchContentBatch {
   public:
    explicit SearchContentBatch(Connection& connection);
    ~SearchContentBatch();
    SearchContentBatch(const SearchContentBatch&) = delete;
    SearchContentBatch& operator=(const SearchContentBatch&) = delete;
    void apply();

   private:
    friend struct NoteIndexer;
    struct Content {
      std::string title, body, attachmentNames, ocrText;
    };
    Connection& connection_;
    SearchContentBatch* outer_;
    std::map<std::string, Content> held_;
  };
};

}  // namespace kivo
