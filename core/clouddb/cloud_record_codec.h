#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "clouddb/cloud_record.h"
#include "foundation/error.h"
#include "syncwire/sync_wire.h"

namespace kivo {

// The sealed payload of an Entity record: inline bytes ("cipher") or a file ("cipherAsset").
struct CloudEntityPayload {
  enum class Kind { inlineBytes, asset };
  Kind kind = Kind::inlineBytes;
  std::string bytes;
  std::filesystem::path file;

  static CloudEntityPayload inlineBytes(std::string sealed) {
    return {Kind::inlineBytes, std::move(sealed), {}};
  }
  static CloudEntityPayload asset(std::filesystem::path file) {
    return {Kind::asset, {}, std::move(file)};
  }
  bool operator==(const CloudEntityPayload&) const = default;
};

struct CloudEntityHeader {
  SyncEntityType entityType = SyncEntityType::note;
  std::string entityId;
  // The current incarnation and the earlier ones this version supersedes.
  std::string inc;
  std::vector<std::string> incs;
  std::int64_t ver = 0;
  // The attempt id that wrote this version, and the recent ones, the current first.
  std::string sid;
  std::vector<std::string> sids;
  CloudEntityPayload payload;
  // Hashes of the blobs the payload refers to.
  std::vector<std::string> blobs;

  std::string recordName() const;
  bool operator==(const CloudEntityHeader&) const = default;
};

struct CloudBlobPartHeader {
  std::string hash;
  std::int64_t part = 0;
  std::int64_t parts = 0;
  std::int64_t partBytes = 0;
  std::int64_t totalBytes = 0;
  std::string partSha256;
  std::filesystem::path asset;

  std::string recordName() const;
  bool operator==(const CloudBlobPartHeader&) const = default;
};

struct CloudKeyBundleHeader {
  std::string account;
  std::int64_t rev = 0;
  std::string envelope;

  bool operator==(const CloudKeyBundleHeader&) const = default;
};

using CloudDecodedRecord =
    std::variant<CloudEntityHeader, CloudBlobPartHeader, CloudKeyBundleHeader>;

// Why a reader refused a record; its text is what quarantine rows keep as their reason.
class CloudRecordRejection : public Error {
 public:
  struct Reason {
    enum class Kind {
      version,
      missingField,
      unknownField,
      fieldShape,
      invalidValue,
      unknownEntityType,
      nameMismatch
    };
    Kind kind = Kind::nameMismatch;
    // `version`: the "v" found.
    std::int64_t version = 0;
    // The field name, or for `unknownEntityType` the "etype" found.
    std::string text;

    // "version:2", "missing-field:cipher", "unknown-entity-type", "name-mismatch", ...
    std::string description() const;
    bool operator==(const Reason&) const = default;
  };

  explicit CloudRecordRejection(Reason reason);
  static CloudRecordRejection version(std::int64_t found);
  static CloudRecordRejection missingField(std::string field);
  static CloudRecordRejection unknownField(std::string field);
  static CloudRecordRejection fieldShape(std::string field);
  static CloudRecordRejection invalidValue(std::string field);
  static CloudRecordRejection unknownEntityType(std::string found);
  static CloudRecordRejection nameMismatch();

  const Reason& reason() const noexcept { return reason_; }
  friend bool operator==(const CloudRecordRejection& a, const CloudRecordRejection& b) {
    return a.reason_ == b.reason_;
  }

 private:
  Reason reason_;
};

// The one definition of the three record types of the zone. Writers check nothing: a header that
// breaks a reader's rule gives a record every reader refuses. Readers check every field and throw
// CloudRecordRejection, never anything else.
struct CloudRecordCodec {
  CloudRecordCodec() = delete;

  static constexpr std::int64_t version = 1;
  static constexpr std::int64_t maxInlineCipherBytes = 204'800;
  static constexpr std::size_t maxIncarnations = 4;
  static constexpr std::size_t maxSids = 8;
  static constexpr std::size_t maxBlobs = 1000;
  static constexpr std::int64_t maxParts = 8;
  static constexpr std::int64_t partUnitBytes = 1'048'576;
  static constexpr std::int64_t maxPartBytes = 268'435'456;
  static constexpr std::int64_t maxEnvelopeBytes = 65'536;
  static constexpr std::size_t maxIncarnationBytes = 64;
  static constexpr std::string_view keyBundleRecordName = "keybundle";

  // "e." + type + "." + id.
  static std::string entityRecordName(SyncEntityType type, std::string_view entityId);
  // "b." + hash + "." + partBytes in MiB + "." + part.
  static std::string blobPartRecordName(std::string_view hash, std::int64_t partBytes,
                                        std::int64_t part);

  static CloudRecord encodeEntity(const CloudEntityHeader& header);
  static CloudRecord encodeBlobPart(const CloudBlobPartHeader& header);
  static CloudRecord encodeKeyBundle(const CloudKeyBundleHeader& header);

  // "v" must be present, an int and 1.
  static void checkVersion(const std::map<std::string, CloudValue>& fields);
  // None of these looks at "v" or at the record's type.
  static CloudEntityHeader decodeEntity(const CloudRecord& record);
  static CloudBlobPartHeader decodeBlobPart(const CloudRecord& record);
  static CloudKeyBundleHeader decodeKeyBundle(const CloudRecord& record);
  // checkVersion, then the reader of the record's type.
  static CloudDecodedRecord decode(const CloudRecord& record);
};

}  // namespace kivo
