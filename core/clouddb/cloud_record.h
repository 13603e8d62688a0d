#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "foundation/error.h"

namespace kivo {

// The value of one record field. Asset values are files: the gateway uploads the file at the
// path, and fetched assets arrive as files.
class CloudValue {
 public:
  enum class Kind { integer, string, bytes, strings, asset };

  CloudValue() : CloudValue(Kind::integer, std::int64_t{0}) {}
  static CloudValue integer(std::int64_t value) { return {Kind::integer, value}; }
  static CloudValue string(std::string text) { return {Kind::string, std::move(text)}; }
  static CloudValue bytes(std::string bytes) { return {Kind::bytes, std::move(bytes)}; }
  static CloudValue strings(std::vector<std::string> list) {
    return {Kind::strings, std::move(list)};
  }
  static CloudValue asset(std::filesystem::path file) { return {Kind::asset, std::move(file)}; }

  Kind kind() const noexcept { return kind_; }
  // The data of the case, or nullptr for a value of another case.
  const std::int64_t* asInteger() const noexcept;
  const std::string* asString() const noexcept;
  const std::string* asBytes() const noexcept;
  const std::vector<std::string>* asStrings() const noexcept;
  const std::filesystem::path* asAsset() const noexcept;

  bool operator==(const CloudValue&) const = default;

  // One member named after the case ("int", "string", "bytes", "strings", "asset") holding
  // {"_0": data}: bytes as standard Base64, an asset as its file URL.
  nlohmann::json toJSON() const;
  // Looks only at the five case names; exactly one must be present. SyncDecodingError.
  static CloudValue fromJSON(const nlohmann::json& json);

 private:
  using Data =
      std::variant<std::int64_t, std::string, std::vector<std::string>, std::filesystem::path>;
  CloudValue(Kind kind, Data data) : kind_(kind), data_(std::move(data)) {}
  Kind kind_;
  Data data_;
};

enum class CloudRecordType { entity, blobPart, keyBundle };

// "Entity", "BlobPart", "KeyBundle", and back (nullopt for any other text).
std::string_view cloudRecordTypeName(CloudRecordType type) noexcept;
std::optional<CloudRecordType> cloudRecordType(std::string_view name) noexcept;

// A stored record or outcome holds text that is not UTF-8, so it has no JSON form.
class CloudEncodingError : public Error {
 public:
  CloudEncodingError() : Error("The shared-folder record holds text that is not UTF-8.") {}
};

// One record as it travels to and from the cloud database.
struct CloudRecord {
  std::string name;
  CloudRecordType type = CloudRecordType::entity;
  std::map<std::string, CloudValue> fields;
  // The server's opaque system fields; absent for a record never saved or fetched.
  std::optional<std::string> systemFields;

  bool operator==(const CloudRecord&) const = default;

  // {"fields", "name", "systemFields" (Base64, only when present), "type"}.
  nlohmann::json toJSON() const;
  // SyncDecodingError for any other shape; members besides the four are ignored.
  static CloudRecord fromJSON(const nlohmann::json& json);

  // The sorted-keys JSON kept for a quarantined record. Every asset field is written as the
  // string "asset:" followed by the file's SHA-256 from `assetDigests` (by field name), or
  // "asset:" alone without one: a fetched file's path changes from fetch to fetch and must not
  // make two copies of one record differ, nor leave a path in the database. CloudEncodingError.
  static std::string rawFieldsJSON(const CloudRecord& record,
                                   const std::map<std::string, std::string>& assetDigests = {});

  // Bytes of the record without its system fields, as the gateway counts them for a send batch:
  // name, type name, and per field its name plus 8 for an int, the text or bytes, each list
  // element plus 2, and 64 for an asset whatever the file's size.
  static std::int64_t estimatedSize(const CloudRecord& record) noexcept;
};

struct CloudSave {
  // The outcome is recorded under it.
  std::string attemptId;
  // The account generation the attempt was prepared under.
  std::int64_t accountGeneration = 0;
  CloudRecord record;

  bool operator==(const CloudSave&) const = default;
};

// The result of one save attempt, kept as JSON in ck_send_result.
class CloudSaveOutcome {
 public:
  enum class Kind {
    saved,
    serverRecordChanged,
    unknownItem,
    quotaExceeded,
    limitExceeded,
    zoneNotFound,
    unauthenticated,
    offline,
    fenced,
    failed
  };

  static CloudSaveOutcome saved(std::string systemFields);
  static CloudSaveOutcome serverRecordChanged(CloudRecord server);
  static CloudSaveOutcome failed(std::string code);
  // A case without data; `kind` must be none of the three above.
  static CloudSaveOutcome of(Kind kind);

  Kind kind() const noexcept { return kind_; }
  // `saved`: the record's new system fields.
  const std::string& systemFields() const noexcept { return text_; }
  // `failed`: the gateway's short code.
  const std::string& code() const noexcept { return text_; }
  // `serverRecordChanged`: the server's current record.
  const CloudRecord& server() const noexcept { return *server_; }

  bool operator==(const CloudSaveOutcome&) const = default;

  // One member named after the case, holding {"systemFields"}, {"server"}, {"code"} or {};
  // sorted keys, so equal outcomes give equal bytes. CloudEncodingError.
  std::string encodedJSON() const;
  // SyncDecodingError; "Invalid number of keys found, expected one." unless exactly one member
  // names a case.
  static CloudSaveOutcome decodeJSON(std::string_view bytes);
  nlohmann::json toJSON() const;
  static CloudSaveOutcome fromJSON(const nlohmann::json& json);

 private:
  CloudSaveOutcome(Kind kind, std::string text, std::optional<CloudRecord> server)
      : kind_(kind), text_(std::move(text)), server_(std::move(server)) {}
  Kind kind_;
  std::string text_;
  std::optional<CloudRecord> server_;
};

std::string_view cloudSaveOutcomeName(CloudSaveOutcome::Kind kind) noexcept;

// The iCloud account as the gateway sees it.
struct CloudAccountState {
  enum class Kind { available, noAccount, restricted, temporarilyUnavailable, couldNotDetermine };
  Kind kind = Kind::couldNotDetermine;
  // `available`: identifies the signed-in user.
  std::string userHash;

  static CloudAccountState available(std::string userHash) {
    return {Kind::available, std::move(userHash)};
  }
  static CloudAccountState of(Kind kind) { return {kind, {}}; }
  bool operator==(const CloudAccountState&) const = default;
};

// Why the record zone disappeared; stored by its name in ck_state.zoneRemovedReason.
enum class ZoneRemoval { deleted, userDeletedZone, purged, encryptedDataReset };
std::string_view zoneRemovalName(ZoneRemoval removal) noexcept;
std::optional<ZoneRemoval> zoneRemoval(std::string_view name) noexcept;

struct CloudZoneState {
  enum class Kind { created, removed, unknown };
  Kind kind = Kind::unknown;
  // `removed` only.
  ZoneRemoval reason = ZoneRemoval::deleted;

  static CloudZoneState created() { return {Kind::created, ZoneRemoval::deleted}; }
  static CloudZoneState removed(ZoneRemoval reason) { return {Kind::removed, reason}; }
  static CloudZoneState unknown() { return {Kind::unknown, ZoneRemoval::deleted}; }
  friend bool operator==(const CloudZoneState& a, const CloudZoneState& b) noexcept {
    return a.kind == b.kind && (a.kind != Kind::removed || a.reason == b.reason);
  }
};

// One event of the gateway's event stream; never persisted.
struct CloudGatewayEvent {
  enum class Kind { accountChanged, zoneRemoved, remoteChange };
  Kind kind = Kind::remoteChange;
  // `accountChanged`: the new state.
  CloudAccountState account;
  // `zoneRemoved`: why.
  ZoneRemoval removal = ZoneRemoval::deleted;

  static CloudGatewayEvent accountChanged(CloudAccountState state) {
    return {Kind::accountChanged, std::move(state), ZoneRemoval::deleted};
  }
  static CloudGatewayEvent zoneRemoved(ZoneRemoval removal) {
    return {Kind::zoneRemoved, {}, removal};
  }
  static CloudGatewayEvent remoteChange() { return {}; }
  friend bool operator==(const CloudGatewayEvent& a, const CloudGatewayEvent& b) {
    if (a.kind != b.kind) return false;
    if (a.kind == Kind::accountChanged) return a.account == b.account;
    if (a.kind == Kind::zoneRemoved) return a.removal == b.removal;
    return true;
  }
};

// Taking fetched records in failed; for the log, not for people.
class CloudIntakeError : public Error {
 public:
  enum class Kind { notAnEntity, missingSystemFields, pinMismatch };
  // A valid blob part or key bundle record, which the intake does not take.
  static CloudIntakeError notAnEntity(std::string recordName);
  // An entity record without system fields.
  static CloudIntakeError missingSystemFields(std::string recordName);
  // A payload asset that was not pinned (the record name), or a pinned copy missing or changed
  // (its path).
  static CloudIntakeError pinMismatch(std::string nameOrPath);

  Kind kind() const noexcept { return kind_; }
  const std::string& text() const noexcept { return text_; }
  friend bool operator==(const CloudIntakeError& a, const CloudIntakeError& b) noexcept {
    return a.kind_ == b.kind_ && a.text_ == b.text_;
  }

 private:
  CloudIntakeError(Kind kind, std::string text);
  Kind kind_;
  std::string text_;
};

}  // namespace kivo
