#pragma once

#include <condition_variable>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "db/app_database.h"
#include "foundation/app_paths.h"
#include "foundation/clock.h"
#include "http/https_client.h"
#include "sync/http_sync_transport.h"

namespace kivo {

// Blobs as the sync engine and the payload reader reach them. `stop` cancels (Cancelled).
class SyncBlobTransport {
 public:
  virtual ~SyncBlobTransport() = default;
  // On return every listed blob is in object storage and its row is marked uploaded.
  virtual void upload(const std::vector<std::string>& hashes, std::stop_token stop = {}) = 0;
  // A local file holding exactly the bytes of `hash`.
  virtual std::filesystem::path download(const std::string& hash, std::stop_token stop = {}) = 0;
};

// Performs presigned requests in place of the transfer's own client; the application passes
// none. `label` names an upload: the hash, or hash, upload id and part number joined by ":".
class SyncBlobFileTransfer {
 public:
  virtual ~SyncBlobFileTransfer() = default;
  virtual HttpsResponse upload(const HttpsRequest& request, const std::filesystem::path& file,
                               const std::string& label, std::stop_token stop) = 0;
  // The temporary file holding the body, and the answer.
  virtual std::pair<std::filesystem::path, HttpsResponse> download(const HttpsRequest& request,
                                                                   std::int64_t maximum,
                                                                   const std::string& hash,
                                                                   std::stop_token stop) = 0;
};

// Moves content-addressed blobs between the library and object storage behind the sync
// service, which hands out presigned requests; this device holds no storage credentials.
// Uploads are one PUT, or parts of 8 MiB whose progress is kept in sync_blob_state after every
// part, so that an upload cut short anywhere resumes with the first part not done. Downloads
// land, verified, in "SyncDownloads/<hash>". One upload and one download per blob at a time:
// later callers wait for the running one and share its outcome, and a waiter that is
// cancelled cancels it for all.
//
// Errors: SyncHTTPError (invalidResponse for an answer that breaks the rules below, server for
// the service's refusals and for the object store's with "blob_upload_failed" or
// "blob_download_failed"), SyncProtocolError, SyncQueueError snapshotUnavailable, the
// transport's and the connection's errors, FileError, DatabaseError and Cancelled, unchanged.
class SyncBlobTransfer final : public SyncBlobTransport {
 public:
  static constexpr std::int64_t kPartSize = 8'388'608;
  static constexpr long kRequestTimeoutSeconds = 180;
  // The most of an object store's answer to a PUT that is read.
  static constexpr std::size_t kMaxUploadAnswerBytes = 65'536;
  static constexpr std::size_t kMaxETagBytes = 1'024;
  // The information file's key of objectStorageHostSuffix.
  static constexpr std::string_view kObjectStorageHostSuffixKey =
      "KIVONOTES_ObjectStorageHostSuffix";

  struct Part {
    std::int64_t partNumber = 0;
    std::string etag;  // as the object store sent it, quotes included
    bool operator==(const Part&) const = default;
  };

  // A sync_blob_state row.
  struct Blob {
    std::optional<std::string> data;
    std::optional<std::string> path;
    std::int64_t size = 0;
    bool uploaded = false;
    std::optional<std::string> multipartId;
    std::optional<std::string> parts;
    bool operator==(const Blob&) const = default;
  };

  // A presigned request. `size`, `hash` and `partNumber` belong to downloads and parts.
  struct Signed {
    std::string url;
    std::vector<std::pair<std::string, std::string>> headers;  // in the answer's order
    std::int64_t expiresAt = 0;                                // ms since 1970
    std::optional<std::int64_t> size;
    std::optional<std::string> hash;
    std::optional<std::int64_t> partNumber;
    bool operator==(const Signed&) const = default;

    static Signed fromJSON(const nlohmann::json& json);
    // invalidResponse unless https, no user, password or fragment, now < expiresAt, and
    // either exactly `serviceOrigin` (the service's "https://host[:port]") or a host ending
    // with `hostSuffix` (case included) without an explicit port (443 included).
    static void validate(const Signed& request, std::string_view hostSuffix,
                         std::string_view serviceOrigin, std::int64_t nowMs);
  };

  struct Prepare {
    std::string hash;
    bool ready = false;
    std::optional<std::string> mode;
    std::optional<std::string> url;
    std::optional<std::vector<std::pair<std::string, std::string>>> headers;
    std::optional<std::int64_t> expiresAt;
    std::optional<std::string> uploadId;
    std::optional<std::int64_t> partSize;
    std::optional<std::int64_t> partCount;

    static Prepare fromJSON(const nlohmann::json& json);
  };

  struct Ready {
    std::string hash;
    bool ready = false;
    static Ready fromJSON(const nlohmann::json& json);
  };

  // `objectStorageHostSuffix` begins with a dot; any other value refuses every presigned URL
  // but those at the transport's own origin.
  // `session` carries the test seams of the object store's client (trusted certificates,
  // connect-to entries).
  SyncBlobTransfer(AppDatabase database, AppPaths paths,
                   std::shared_ptr<HTTPSyncTransport> transport,
                   std::string objectStorageHostSuffix, HttpsClientOptions session = {},
                   std::shared_ptr<SyncBlobFileTransfer> files = nullptr,
                   Clock& clock = SystemClock::shared());
  ~SyncBlobTransfer() override;
  SyncBlobTransfer(const SyncBlobTransfer&) = delete;
  SyncBlobTransfer& operator=(const SyncBlobTransfer&) = delete;

  // Distinct hashes in ascending order, one after the other; the first error ends the call and
  // what was uploaded before it stays uploaded.
  void upload(const std::vector<std::string>& hashes, std::stop_token stop = {}) override;
  // "SyncDownloads/<hash>": a verified copy already there, or a new one.
  std::filesystem::path download(const std::string& hash, std::stop_token stop = {}) override;
  // Cancels every running upload and download, stops the client and waits for them; every
  // later call fails with Cancelled.
  void close() noexcept;

  void uploadBlob(const std::string& hash, bool restartAllowed, std::stop_token stop);
  void saveMultipartProgress(const std::string& hash, const std::string& uploadId,
                             const std::vector<Part>& parts);
  void commit(const std::string& hash, const std::optional<std::vector<Part>>& parts,
              std::stop_token stop);
  void restart(const std::string& hash, const std::string& uploadId, std::stop_token stop);
  // The ETag of a PUT of the file's first `size` bytes. invalidResponse unless the request
  // passes Signed::validate and its headers are exactly "Content-Type"
  // "application/octet-stream" and "Content-Length" with the decimal `size`, names as written,
  // and at most "If-None-Match" "*" besides.
  std::string putObject(const std::filesystem::path& file, std::int64_t size,
                        const std::string& label, const Signed& request, std::stop_token stop);
  std::filesystem::path downloadBlob(const std::string& hash, std::stop_token stop);
  // The folder below the library, made when missing and marked as a cache for backups.
  std::filesystem::path transferDirectory(std::string_view name) const;

  // A row as the upload reads it; nullopt when there is none.
  std::optional<Blob> blob(const std::string& hash) const;

 private:
  struct Task;
  std::shared_ptr<Task> startOrJoin(std::map<std::string, std::shared_ptr<Task>>& running,
                                    const std::string& hash, bool& created);
  template <class Work>
  void runShared(std::map<std::string, std::shared_ptr<Task>>& running, const std::string& hash,
                 std::stop_token stop, Work&& work);
  void uploadMultipart(const std::string& hash, const Blob& row, const Prepare& prepared,
                       const std::filesystem::path& source, std::stop_token stop);
  void markUploaded(const std::string& hash);
  std::int64_t nowMs() const;

  AppDatabase database_;
  AppPaths paths_;
  std::shared_ptr<HTTPSyncTransport> transport_;
  std::string hostSuffix_;
  std::string serviceOrigin_;
  std::shared_ptr<SyncBlobFileTransfer> files_;
  Clock& clock_;
  HttpsClient session_;

  std::mutex mutex_;
  std::map<std::string, std::shared_ptr<Task>> uploading_;
  std::map<std::string, std::shared_ptr<Task>> downloading_;
  bool closed_ = false;
};

}  // namespace kivo
