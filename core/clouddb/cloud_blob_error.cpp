#include "clouddb/cloud_blob_error.h"

#include <utility>

namespace kivo {

CloudBlobError::CloudBlobError(Kind kind, std::string message)
    : Error(std::move(message)), kind_(kind) {}

CloudBlobError CloudBlobError::sizeOutOfRange(std::int64_t size) {
  CloudBlobError error(Kind::sizeOutOfRange,
                       "A blob of " + std::to_string(size) + " bytes cannot be synced.");
  error.value_ = size;
  return error;
}

CloudBlobError CloudBlobError::tooManyParts(std::int64_t count) {
  CloudBlobError error(Kind::tooManyParts,
                       "The blob would need " + std::to_string(count) + " parts.");
  error.value_ = count;
  return error;
}

CloudBlobError CloudBlobError::missingParts(std::string hash, std::vector<std::int64_t> parts) {
  CloudBlobError error(Kind::missingParts, "Parts of the blob are missing in the shared folder.");
  error.hash_ = std::move(hash);
  error.parts_ = std::move(parts);
  return error;
}

CloudBlobError CloudBlobError::notInCloud(std::string hash) {
  CloudBlobError error(Kind::notInCloud, "The blob is not in the shared folder.");
  error.hash_ = std::move(hash);
  return error;
}

CloudBlobError CloudBlobError::corruptRemotePart(std::string hash, std::int64_t part) {
  CloudBlobError error(Kind::corruptRemotePart,
                       "Part " + std::to_string(part) + " of the blob is damaged in the shared folder.");
  error.hash_ = std::move(hash);
  error.value_ = part;
  return error;
}

CloudBlobError CloudBlobError::insufficientDiskSpace(std::int64_t needed, std::int64_t available) {
  CloudBlobError error(Kind::insufficientDiskSpace, "The blob needs " + std::to_string(needed) +
                                                        " bytes of free space, and " +
                                                        std::to_string(available) + " are free.");
  error.value_ = needed;
  error.available_ = available;
  return error;
}

CloudBlobError CloudBlobError::sourceUnavailable() {
  return CloudBlobError(Kind::sourceUnavailable, "The blob's file cannot be read as recorded.");
}

CloudBlobError CloudBlobError::partDidNotVerify() {
  return CloudBlobError(Kind::partDidNotVerify, "A part of the blob did not verify.");
}

}  // namespace kivo
