#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "clouddb/cloud_record.h"
#include "foundation/error.h"

namespace kivo {

// A record that cannot travel as it is.
class CloudRecordMappingError : public Error {
 public:
  enum class Kind {
    fieldNotAllowed,
    systemFieldsMismatch,
    assetFileMissing,
    systemFieldsUnreadable
  };
  static CloudRecordMappingError fieldNotAllowed(std::string recordType, std::string field);
  // `part` is "type", "name" or "zone".
  static CloudRecordMappingError systemFieldsMismatch(std::string part);
  static CloudRecordMappingError assetFileMissing(std::string field);
  static CloudRecordMappingError systemFieldsUnreadable();

  Kind kind() const noexcept { return kind_; }
  const std::string& recordType() const noexcept { return recordType_; }
  // The field, or the part of `systemFieldsMismatch`.
  const std::string& detail() const noexcept { return detail_; }
  // The `failed` outcome code of a save that could not be mapped.
  std::string outcomeCode() const;
  friend bool operator==(const CloudRecordMappingError& a, const CloudRecordMappingError& b) {
    return a.kind_ == b.kind_ && a.recordType_ == b.recordType_ && a.detail_ == b.detail_;
  }

 private:
  CloudRecordMappingError(Kind kind, std::string recordType, std::string detail);
  Kind kind_;
  std::string recordType_;
  std::string detail_;
};

// Where a record lives in the cloud database and what it may carry.
struct CloudRecordMapping {
  // The envelope in a record's `systemFields`: compact JSON {"name", "tag", "v": 1}.
  struct SystemFields {
    std::string name;
    std::string tag;
    static std::string encode(std::string_view name, std::string_view tag);
    // nullopt unless the bytes are exactly such an object of version 1.
    static std::optional<SystemFields> decode(std::string_view bytes);
  };

  // Records whose names begin "b." (blob parts) live in the blob zone.
  static bool inBlobZone(std::string_view recordName) noexcept;
  static std::string blobZoneName(std::string_view mainZone) {
    return std::string(mainZone) + "Blobs";
  }
  // fieldNotAllowed for the first field (in code-point order) the record's type does not allow.
  static void checkFields(const CloudRecord& record);
  // Total size of the files the record's asset fields name; an unreadable file counts 0.
  static std::int64_t assetBytes(const CloudRecord& record);
};

}  // namespace kivo
