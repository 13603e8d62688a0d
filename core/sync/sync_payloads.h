#pragma once

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "crypto/symmetric_key.h"
#include "db/connection.h"
#include "db/note.h"
#include "syncwire/sync_json_object.h"
#include "syncwire/sync_wire.h"

namespace kivo {

// The plaintext payloads that sync sends and backups store. toJSON leaves absent optional
// fields out and writes binary data as base64url; fromJSON is strict about required keys and
// types (SyncDecodingError), takes a null optional as absent, ignores unknown keys, and throws
// SyncProtocolError invalidEncoding for binary text that is not canonical base64url.

struct SyncConflictInfo {
  std::string originalNoteId;
  std::string rejectedMutationId;
  std::int64_t remoteRevision = 0;
  bool operator==(const SyncConflictInfo&) const = default;
};

struct SyncAttachmentPayload {
  std::int64_t version = 1;
  std::string id;
  std::string noteId;
  std::string filename;
  bool isLocked = false;
  std::string blobHash;
  std::int64_t cipherBytes = 0;
  std::int64_t fileBytes = 0;
  std::string fileHash;
  std::optional<std::string> uti;
  std::optional<std::int64_t> width;
  std::optional<std::int64_t> height;
  std::optional<std::string> ocrText;
  std::int64_t createdAt = 0;
  std::int64_t updatedAt = 0;
  bool operator==(const SyncAttachmentPayload&) const = default;

  // The first broken rule: unsupportedVersion, invalidIdentifier, the file-name rule's
  // AttachmentFiles::FileError invalidFilename, otherwise invalidPayload.
  static void validate(const SyncAttachmentPayload& payload);
};

struct SyncNotePayload {
  std::int64_t version = 1;
  std::string id;
  std::string text;
  std::string title;
  std::int64_t createdAt = 0;   // ms since 1970
  std::int64_t modifiedAt = 0;  // ms since 1970
  std::string location;         // "notes", "archive" or "trash"
  std::optional<std::int64_t> trashedAt;
  std::optional<std::int64_t> archivedAt;
  bool isPinnedGlobal = false;
  bool isReadOnly = false;
  bool isLocked = false;
  std::optional<std::string> encryptedPayload;  // bytes
  std::vector<std::string> directTags;
  std::vector<std::string> pinnedTags;
  std::vector<std::string> attachmentIds;
  std::optional<std::map<std::string, std::string>> attachmentNames;
  std::optional<std::map<std::string, SyncAttachmentPayload>> attachmentSnapshots;
  std::optional<SyncConflictInfo> conflict;
  bool operator==(const SyncNotePayload&) const = default;

  // The file name the payload gives an attachment; nullopt without names or without that one.
  std::optional<std::string> nameOf(const std::string& attachmentId) const;

  // A payload of the note's row and the given lists, each list sorted by code point after
  // composition (NFC); a locked note's text is left out. No validation.
  static SyncNotePayload fromNote(const Note& note, std::vector<std::string> directTags,
                                  std::vector<std::string> pinnedTags,
                                  std::vector<std::string> attachmentIds,
                                  std::optional<SyncConflictInfo> conflict);
  // The note row with its tags, attachments (those marked deleted only with
  // `includeDeletedAttachments`), their names (always present) and conflict; nullopt when no
  // row has the id. No validation.
  static std::optional<SyncNotePayload> load(const std::string& noteId,
                                             bool includeDeletedAttachments, Connection& c);
  // The first broken rule: unsupportedVersion, invalidIdentifier, the file-name rule's
  // AttachmentFiles::FileError invalidFilename, a snapshot's own errors, otherwise
  // invalidPayload.
  static void validate(const SyncNotePayload& payload);
};

struct SyncTagPreferencePayload {
  std::int64_t version = 1;
  std::string path;
  std::optional<std::string> iconName;
  bool isPinned = false;
  std::optional<std::int64_t> sortIndex;
  bool operator==(const SyncTagPreferencePayload&) const = default;

  // unsupportedVersion for another version. Whether `path` reads back as one tag is the note
  // store's rule, checked by the reader that can reach it.
  static void validate(const SyncTagPreferencePayload& payload);
};

struct SyncSettingPayload {
  std::int64_t version = 1;
  std::string key;
  std::string value;  // the setting's JSON text
  bool operator==(const SyncSettingPayload&) const = default;

  // The settings that sync and backups carry.
  static const std::set<std::string, std::less<>>& syncedKeys();
  // SyncProtocolError unless version 1, a synced key and a value that decodes for it.
  static void validate(const SyncSettingPayload& payload);
};

struct SyncExternalRefPayload {
  std::int64_t version = 1;
  std::string source;
  std::string externalId;
  std::optional<std::string> noteId;
  std::optional<std::int64_t> lastSeenModified;
  std::optional<std::string> lastSeenHash;
  std::optional<std::string> lastSeenTextHash;
  std::optional<std::string> lastSeenMeta;
  std::optional<std::string> importedTextHash;
  bool operator==(const SyncExternalRefPayload&) const = default;

  // invalidPayload unless version 1, a source of 1 to 1,024 bytes and an external id of 1 to
  // 4,096 bytes; a note id must be a sync identifier.
  static void validate(const SyncExternalRefPayload& payload);
};

// The notes-password envelope as the key-bundle entity carries it.
struct SyncLockEnvelopePayload {
  std::int64_t version = 1;
  std::string envelope;  // the stored JSON bytes of the CryptoEnvelope
  bool operator==(const SyncLockEnvelopePayload&) const = default;

  // invalidPayload unless version 1 and an envelope of version 1, "pbkdf2-sha256", 100,000 to
  // 10,000,000 iterations, a 16-byte salt and a 60-byte wrapped key; an envelope that does not
  // decode is CryptoEnvelopeDecodingError.
  static void validate(const SyncLockEnvelopePayload& payload);
};

// One row of sync_dirty as the payload loaders receive it.
struct SyncDirty {
  SyncEntityType type = SyncEntityType::note;
  std::string localID;
  std::int64_t generation = 1;
  bool tombstone = false;
  bool operator==(const SyncDirty&) const = default;
};

nlohmann::json toJSON(const SyncConflictInfo& value);
nlohmann::json toJSON(const SyncAttachmentPayload& value);
nlohmann::json toJSON(const SyncNotePayload& value);
nlohmann::json toJSON(const SyncTagPreferencePayload& value);
nlohmann::json toJSON(const SyncSettingPayload& value);
nlohmann::json toJSON(const SyncExternalRefPayload& value);
nlohmann::json toJSON(const SyncLockEnvelopePayload& value);

template <class T>
T syncPayloadFromJSON(const nlohmann::json& json);
template <>
SyncConflictInfo syncPayloadFromJSON(const nlohmann::json& json);
template <>
SyncAttachmentPayload syncPayloadFromJSON(const nlohmann::json& json);
template <>
SyncNotePayload syncPayloadFromJSON(const nlohmann::json& json);
template <>
SyncTagPreferencePayload syncPayloadFromJSON(const nlohmann::json& json);
template <>
SyncSettingPayload syncPayloadFromJSON(const nlohmann::json& json);
template <>
SyncExternalRefPayload syncPayloadFromJSON(const nlohmann::json& json);
template <>
SyncLockEnvelopePayload syncPayloadFromJSON(const nlohmann::json& json);

// An entity's payload JSON (sync JSON encoder) and the blobs it refers to.
struct SyncLoadedPayload {
  std::string json;
  std::vector<std::string> blobHashes;
  bool operator==(const SyncLoadedPayload&) const = default;
};

// The service revision a change was made on, sealed inside its payload beside the payload's own
// keys, so that an older version delivered under a newer revision is seen for what it is.
// Payloads sealed before the key existed lack it, and readers that do not know it skip it.
struct SyncSealedRevision {
  SyncSealedRevision() = delete;
  static constexpr const char* key = "parentRevision";
  // The payload JSON object with the key put first; invalidPayload for text that is no object.
  static std::string bind(std::string_view payloadJSON, std::int64_t parentRevision);
  // Nothing for a payload without the key; invalidPayload for a key that is no integer.
  static std::optional<std::int64_t> read(const nlohmann::json& payload);
};

// The decoded content of one remote entity, as readers hand it to the apply side.
struct SyncRemoteValue {
  struct LockEnvelope {
    std::string envelope;
    bool operator==(const LockEnvelope&) const = default;
  };
  // The entity was deleted; `locked`: a note whose version deleted was locked.
  struct Deleted {
    bool locked = false;
    bool operator==(const Deleted&) const = default;
  };
  std::variant<SyncNotePayload, SyncAttachmentPayload, SyncTagPreferencePayload, SyncSettingPayload,
               SyncExternalRefPayload, LockEnvelope, Deleted>
      value;
  bool operator==(const SyncRemoteValue&) const = default;

  // The entity's current local state as payload JSON, read inside the caller's transaction;
  // nullopt when it no longer exists. The blob list is empty. Attachments and notes in a
  // privacy transition or staging batch are SyncQueueError snapshotUnavailable; an unsynced
  // setting key, a malformed external-reference id and a key bundle other than "lock-vault"
  // are invalidPayload; a note payload's validation errors pass through.
  static std::optional<SyncLoadedPayload> loadLocal(const SyncDirty& dirty, Connection& c);
  // A note for upload: loadLocal's payload with `attachmentSnapshots` taken from the prepared
  // descriptors that still match, and their distinct blob hashes in ascending order
  // (responseTooLarge above 999).
  static std::optional<SyncLoadedPayload> loadEncoded(const SyncDirty& dirty,
                                                      std::string_view accountID,
                                                      const SymmetricKey& vaultKey, Connection& c);
};

}  // namespace kivo
