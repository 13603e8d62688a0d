#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "foundation/error.h"

namespace kivo {

// Why a blob did not move between the library and the blob zone. Errors compare by case and
// payload.
class CloudBlobError : public Error {
 public:
  enum class Kind {
    sizeOutOfRange,
    tooManyParts,
    missingParts,
    notInCloud,
    corruptRemotePart,
    insufficientDiskSpace,
    sourceUnavailable,
    partDidNotVerify
  };

  static CloudBlobError sizeOutOfRange(std::int64_t size);
  static CloudBlobError tooManyParts(std::int64_t count);
  static CloudBlobError missingParts(std::string hash, std::vector<std::int64_t> parts);
  static CloudBlobError notInCloud(std::string hash);
  static CloudBlobError corruptRemotePart(std::string hash, std::int64_t part);
  static CloudBlobError insufficientDiskSpace(std::int64_t needed, std::int64_t available);
  static CloudBlobError sourceUnavailable();
  static CloudBlobError partDidNotVerify();

  Kind kind() const noexcept { return kind_; }
  const std::string& hash() const noexcept { return hash_; }
  // The size, count or part number of the cases that carry one.
  std::int64_t value() const noexcept { return value_; }
  // insufficientDiskSpace: what was there.
  std::int64_t available() const noexcept { return available_; }
  const std::vector<std::int64_t>& parts() const noexcept { return parts_; }

  friend bool operator==(const CloudBlobError& a, const CloudBlobError& b) noexcept {
    return a.kind_ == b.kind_ && a.hash_ == b.hash_ && a.value_ == b.value_ &&
           a.available_ == b.available_ && a.parts_ == b.parts_;
  }

 private:
  CloudBlobError(Kind kind, std::string message);
  Kind kind_;
  std::string hash_;
  std::int64_t value_ = 0;
  std::int64_t available_ = 0;
  std::vector<std::int64_t> parts_;
};

}  // namespace kivo
