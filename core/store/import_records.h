#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "attachments/attachment_files.h"
#include "db/connection.h"
#include "db/note.h"
#include "foundation/error.h"
#include "foundation/timestamp.h"

namespace kivo {

// A note as an importer converted it, ready to be handed to the store.
struct ImportedNoteDraft {
  std::string text;
  Timestamp createdAt;
  // Also the date a trashed or archived note gets as its location date.
  Timestamp modifiedAt;
  NoteLocation location = NoteLocation::notes;
  bool isPinnedGlobal = false;
  // Tags as the source writes them: with or without a leading and a closing "#".
  std::vector<std::string> tagPins;
  bool isReadOnly = false;
  std::vector<ImportedAttachment> attachments;

  bool operator==(const ImportedNoteDraft&) const = default;
};

// A stored lastSeenMeta that does not have all four keys with their types.
class SourceMetadataDecodingError : public Error {
 public:
  explicit SourceMetadataDecodingError(std::string reason)
      : Error("The source metadata could not be read: " + reason + ".") {}
};

// The part of a source item that becomes note metadata.
struct SourceMetadata {
  NoteLocation location = NoteLocation::notes;
  bool isPinnedGlobal = false;
  std::vector<std::string> tagPins;
  bool isReadOnly = false;

  bool operator==(const SourceMetadata&) const = default;

  // Compact JSON with the keys sorted.
  std::string jsonText() const;
  // Requires all four keys with their types; other keys are ignored.
  static SourceMetadata fromJson(std::string_view json);

  // Three-way merge: each field follows the source where the source changed it since
  // `lastSeen`, and keeps the local value otherwise. Without `lastSeen`, the source as it is.
  static SourceMetadata merged(const SourceMetadata& source,
                               const std::optional<SourceMetadata>& lastSeen,
                               const SourceMetadata& local);
};

// What an importer tells the store about the source item of a note it writes.
struct ExternalRefWrite {
  std::string source;
  std::string externalId;
  Timestamp lastSeenModified;
  std::string lastSeenHash;  // the importer's own digests, stored as they come
  std::string lastSeenTextHash;
  SourceMetadata lastSeenMeta;

  bool operator==(const ExternalRefWrite&) const = default;
};

// One external_ref row as read back. No noteId marks a tombstone: the note made from the
// item was deleted and the item is never imported again.
struct ExternalRef {
  std::string source;
  std::string externalId;
  std::optional<std::string> noteId;
  std::optional<Timestamp> lastSeenModified;
  std::optional<std::string> lastSeenHash;
  std::optional<std::string> lastSeenTextHash;
  // Also absent when the stored JSON does not decode.
  std::optional<SourceMetadata> lastSeenMeta;
  std::optional<std::int64_t> importedRevision;
  std::optional<std::string> importedTextHash;

  bool operator==(const ExternalRef&) const = default;

  // Lower-case hex SHA-256 of the text with normalised line endings, so a CRLF copy of a text
  // hashes like the stored LF one.
  static std::string textHash(std::string_view text);
};

class NoteStore;

// Import writes through the store, and the rows that tie imported notes to their sources, read
// and written inside a transaction.
struct ImportRecords {
  ImportRecords() = delete;

  // Import writes. Each stages the draft's attachments first, writes in one transaction under
  // the store's write guard, installs the attachments after the commit and then posts the
  // change.
  static Note importNote(const NoteStore& store, const ImportedNoteDraft& draft,
                         const std::optional<ExternalRefWrite>& write = std::nullopt);
  // Replaces text, dates, location, pins and read-only flag; keeps the creation date.
  static Note reimportNote(const NoteStore& store, const std::string& id,
                           const ImportedNoteDraft& draft, std::int64_t expectedRevision,
                           const std::optional<ExternalRefWrite>& write = std::nullopt);
  // The same without text and attachments.
  static Note updateImportedNote(const NoteStore& store, const std::string& id,
                                 const ImportedNoteDraft& draft, std::int64_t expectedRevision,
                                 const std::optional<ExternalRefWrite>& write = std::nullopt);

  // Every reference of the source, by external id.
  static std::map<std::string, ExternalRef> externalRefs(Connection& connection,
                                                         const std::string& source);
  // Display paths of the tags the note is pinned in, by tag key.
  static std::vector<std::string> pinnedTagPaths(Connection& connection, const std::string& noteId);
  // Ties the written note to its source item, last in an import write. Throws
  // externalRefTombstoned when the item's note was deleted. Without imported text the stored
  // text hash stays.
  static void recordExternalRef(Connection& connection, const ExternalRefWrite& write,
                                const Note& note, bool importedText);
  static Note insertImportedNote(Connection& connection, const ImportedNoteDraft& draft,
                                 const std::string& id,
                                 const std::optional<ExternalRefWrite>& write);
  static Note writeImportedNote(Connection& connection, const std::string& id,
                                const ImportedNoteDraft& draft,
                                const std::optional<std::string>& text,
                                std::int64_t expectedRevision,
                                const std::optional<ExternalRefWrite>& write);
};

}  // namespace kivo
