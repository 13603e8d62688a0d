#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "server/blobs/blob_store.h"

namespace kivo {

// Blobs in a folder of the server's own, served by the server itself at URLs it signs with a
// key of its own (HMAC-SHA-256 over the method, object, part, length and expiry). Every file is
// written to a temporary name, synced, renamed and its folder synced before the write answers,
// so that what a commit checked is on disk. Layout: "signing-key", "objects/<key>",
// "uploads/<upload id>/<part number>".
class FolderBlobStore final : public BlobStore {
 public:
  // The path of every URL, followed by the object's key.
  static constexpr std::string_view kPathPrefix = "/objects/";

  // URLs name `origin`: "https://<host>", reached on 443, or "https://<host>:<port>".
  FolderBlobStore(std::filesystem::path folder, std::string origin);

  // The origin of the URLs signed from now on. Set before the server serves: a server on any
  // free port knows its own origin only once it listens.
  void setOrigin(std::string origin) { origin_ = std::move(origin); }

  PresignedRequest presign(const PresignedAccess& access) override;
  std::string createUpload(const std::string& key) override;
  bool completeUpload(const std::string& key, const std::string& uploadId,
                      const std::vector<std::string>& etags) override;
  void abortUpload(const std::string& key, const std::string& uploadId) override;
  std::optional<StoredObject> read(const std::string& key) override;
  void remove(const std::string& key) override;
  // The temporary files of writes cut short (a killed server), in objects/.
  std::int64_t removeLeftovers(std::int64_t beforeMs) override;

  // What a request's target (path and query) allows, its signature and expiry checked against
  // `nowSeconds`; nullopt when it allows nothing.
  std::optional<PresignedAccess> check(std::string_view method, std::string_view target,
                                       std::int64_t nowSeconds) const;

  // Feeds the request's body to the consumer in pieces; false when the connection failed.
  using BodyReader = std::function<bool(const std::function<bool(const char*, std::size_t)>&)>;
  struct Written {
    int status = 200;
    std::string etag;  // quoted MD5, as object stores answer
  };
  // Stores the body of a PUT that check() allowed: 400 when it is not the signed length, 404
  // when the upload is gone.
  Written write(const PresignedAccess& access, const BodyReader& body);
  // The file of an object to serve; nullopt when there is none.
  std::optional<std::filesystem::path> objectFile(const std::string& key) const;

 private:
  std::string signature(const PresignedAccess& access) const;
  std::filesystem::path objectPath(const std::string& key) const;
  std::filesystem::path uploadPath(const std::string& uploadId) const;

  std::filesystem::path folder_;
  std::string origin_;
  std::string key_;
};

}  // namespace kivo
