#pragma once

#include <memory>

#include "server/blobs/blob_store.h"
#include "server/blobs/s3_signing.h"
#include "server/config/blob_config.h"

namespace kivo {

// The access key pair from the settings' file, or from AWS_ACCESS_KEY_ID and
// AWS_SECRET_ACCESS_KEY. BlobStoreError names the file or variables, never a key.
S3Credentials loadS3Credentials(const BlobConfig& config);

// Blobs in an S3-compatible object store: presigned URLs for devices, multipart uploads on the
// store's own multipart API, and the server's own requests presigned the same way and sent
// over HTTPS (to the connect-to address when one is set, naming the store's host), each thread
// on a connection of its own that it keeps open from one request to the next.
class S3BlobStore final : public BlobStore {
 public:
  S3BlobStore(const BlobConfig& config, S3Credentials credentials);
  ~S3BlobStore() override;

  PresignedRequest presign(const PresignedAccess& access) override;
  std::string createUpload(const std::string& key) override;
  bool completeUpload(const std::string& key, const std::string& uploadId,
                      const std::vector<std::string>& etags) override;
  void abortUpload(const std::string& key, const std::string& uploadId) override;
  std::optional<StoredObject> read(const std::string& key) override;
  void remove(const std::string& key) override;

  // The store's host in URLs: the endpoint's, or <bucket>.<endpoint's> for virtual hosts.
  const std::string& host() const { return host_; }

 private:
  struct Answer {
    int status = 0;
    std::string body;
  };
  // The path and query of a request signed at `at` (seconds since 1970) to be valid until
  // `until`.
  std::string sign(S3Request request, std::int64_t at, std::int64_t until) const;
  // The same for one of the server's own requests, which the store checks against its time: the
  // machine's stands for it.
  std::string signOwn(S3Request request) const;
  S3Request request(std::string method, const std::string& key,
                    std::vector<std::pair<std::string, std::string>> query = {}) const;
  Answer send(const S3Request& request, const std::string& body = "");

  BlobConfig config_;
  S3Credentials credentials_;
  std::string host_;
};

}  // namespace kivo
