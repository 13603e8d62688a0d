#pragma once

#include <array>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "sync/sync_payloads.h"

namespace kivo {

// The JSON records of a portable backup package. Times are milliseconds since 1970; binary
// values are base64url in the JSON and raw bytes here. Absent optional fields are left out.

// A file's SHA-256 as its 32 bytes; the manifest writes it as 64 lower-case hexadecimal digits.
// A backup of a million notes holds three million of them at once, and their text took three
// times the room.
struct Sha256Digest {
  std::array<std::uint8_t, 32> bytes{};
  // nullopt unless `hex` is 64 lower-case hexadecimal digits.
  static std::optional<Sha256Digest> fromHex(std::string_view hex) noexcept;
  // The 32 raw bytes a digest gives (Sha256::digest).
  static Sha256Digest fromBytes(std::string_view raw) noexcept;
  std::string hex() const;
  bool operator==(const Sha256Digest&) const = default;
};

struct BackupFile {
  std::string path;  // relative to the package folder, "/"-separated
  std::int64_t bytes = 0;
  Sha256Digest sha256;
  bool operator==(const BackupFile&) const = default;
};

struct BackupManifest {
  std::int64_t version = 2;
  std::int64_t createdAt = 0;
  std::vector<std::string> noteIds;
  std::vector<BackupFile> files;  // every file but "manifest.json", sorted by path
  bool operator==(const BackupManifest&) const = default;
};

struct BackupLibraryMetadata {
  std::int64_t version = 2;
  std::optional<std::string> lockEnvelope;  // the stored CryptoEnvelope JSON bytes
  std::vector<SyncTagPreferencePayload> tagPreferences;
  std::vector<SyncSettingPayload> settings;
  std::vector<SyncExternalRefPayload> externalRefs;
  std::optional<std::int64_t> notTodayUntil;  // version 2 only
  bool operator==(const BackupLibraryMetadata&) const = default;
};

struct BackupAttachment {
  std::string id;
  std::string filename;
  std::int64_t createdAt = 0;
  std::int64_t updatedAt = 0;
  std::optional<std::string> uti;
  std::optional<std::int64_t> width;
  std::optional<std::int64_t> height;
  std::optional<std::string> ocrText;
  std::optional<std::int64_t> deletedAt;
  std::optional<bool> isMissing;  // true: the package holds no file for it
  bool operator==(const BackupAttachment&) const = default;
};

struct BackupPing {
  std::string id;
  std::optional<std::int64_t> anchorLine;
  std::optional<std::string> anchorHash;
  std::int64_t fireAt = 0;
  std::optional<std::int64_t> firedAt;
  std::int64_t createdAt = 0;
  bool operator==(const BackupPing&) const = default;
};

struct BackupHide {
  std::string candidateKey;
  std::int64_t hiddenUntil = 0;
  bool operator==(const BackupHide&) const = default;
};

struct BackupSnapshot {
  std::string id;
  std::int64_t takenAt = 0;
  std::optional<std::string> text;        // unlocked notes
  std::optional<std::string> sealedText;  // locked notes, bytes
  bool operator==(const BackupSnapshot&) const = default;
};

struct BackupNoteRecord {
  SyncNotePayload note;
  std::vector<BackupAttachment> attachments;
  std::optional<std::string> selection;
  std::optional<std::string> foldState;
  std::optional<double> scrollTop;
  // Version 2 only from here on.
  std::optional<std::string> captureSource;
  std::optional<std::int64_t> lastOpenedAt;
  std::optional<std::vector<BackupPing>> pings;
  std::optional<std::vector<BackupHide>> hides;
  std::optional<std::vector<BackupSnapshot>> snapshots;
  bool operator==(const BackupNoteRecord&) const = default;
};

nlohmann::json toJSON(const BackupFile& value);
nlohmann::json toJSON(const BackupManifest& value);
nlohmann::json toJSON(const BackupLibraryMetadata& value);
nlohmann::json toJSON(const BackupAttachment& value);
nlohmann::json toJSON(const BackupPing& value);
nlohmann::json toJSON(const BackupHide& value);
nlohmann::json toJSON(const BackupSnapshot& value);
nlohmann::json toJSON(const BackupNoteRecord& value);

// Strict decoders: SyncDecodingError for a missing key or a wrong type, SyncProtocolError
// (invalidEncoding) for binary text that is not canonical base64url.
BackupManifest decodeBackupManifest(const nlohmann::json& json);
BackupLibraryMetadata decodeBackupLibraryMetadata(const nlohmann::json& json);
BackupNoteRecord decodeBackupNoteRecord(const nlohmann::json& json);

// The keys of a JSON object, null-valued ones included; SyncDecodingError for a non-object.
std::set<std::string> backupKeyProbe(const nlohmann::json& json);
// The object's "version" when it is an integer; nullopt when absent or null;
// SyncDecodingError for a non-object or a version of another type.
std::optional<std::int64_t> backupVersionProbe(const nlohmann::json& json);

}  // namespace kivo
