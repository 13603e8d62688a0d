#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "foundation/error.h"

namespace kivo {

// Storage that cannot be reached or answered what it must not: the request fails (500) and
// may be tried again.
class BlobStoreError : public Error {
 public:
  explicit BlobStoreError(std::string message) : Error(std::move(message)) {}
};

inline constexpr std::int64_t kBlobPartSize = 8'388'608;
inline constexpr const char* kOctetStream = "application/octet-stream";

// One request a device may make of storage: the URL and the headers it must send.
struct PresignedRequest {
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
};

// What the server asks a presigned URL to allow: one method on one object (and one part of one
// upload), with one length and content type for a PUT, from `signedAt` until `expires` (seconds
// since 1970, both on the service's clock).
struct PresignedAccess {
  std::string method;
  std::string key;
  std::optional<std::string> uploadId;
  std::optional<std::int64_t> partNumber;
  std::int64_t length = 0;
  std::int64_t expires = 0;
  std::int64_t signedAt = 0;
};

// A stored object read once: its size and SHA-256 (hexadecimal).
struct StoredObject {
  std::int64_t size = 0;
  std::string sha256;
};

// Where blobs live: the server's own folder or S3-compatible object storage. Keys and upload ids
// are the server's own identifiers. Every call may throw BlobStoreError.
class BlobStore {
 public:
  virtual ~BlobStore() = default;
  virtual PresignedRequest presign(const PresignedAccess& access) = 0;
  // A new multipart upload of `key`: its id.
  virtual std::string createUpload(const std::string& key) = 0;
  // Joins parts 1 to N (their ETags as the device got them) into the object. False when
  // storage does not hold exactly those parts.
  virtual bool completeUpload(const std::string& key, const std::string& uploadId,
                              const std::vector<std::string>& etags) = 0;
  // Drops an upload and its parts; one that is gone already counts as dropped.
  virtual void abortUpload(const std::string& key, const std::string& uploadId) = 0;
  // nullopt when there is no such object.
  virtual std::optional<StoredObject> read(const std::string& key) = 0;
  // Removes the object; one that is gone already counts as removed.
  virtual void remove(const std::string& key) = 0;
  // Removes what writes cut short left before `beforeMs` (ms since 1970), where storage does
  // not do so itself. Gives how many.
  virtual std::int64_t removeLeftovers(std::int64_t /*beforeMs*/) { return 0; }
};

// The host-name suffix a device checks presigned URLs against: the host without its first
// label (".example.org" for blobs.example.org). None for a host of one label or an address,
// which no suffix can name.
inline std::optional<std::string> hostSuffixOf(std::string_view host) {
  const std::size_t dot = host.find('.');
  if (dot == std::string_view::npos || dot == 0 || dot + 1 >= host.size()) return std::nullopt;
  if (host.find_first_not_of("0123456789.") == std::string_view::npos) return std::nullopt;
  return std::string(host.substr(dot));
}

}  // namespace kivo
