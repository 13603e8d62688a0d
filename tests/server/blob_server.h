#pragma once

// A server of a test's own on the fixture's database, keeping blobs in its folder (at a blob host
// of their own, or at its own address) or in the S3-compatible store of the fixture
// "syncserverobjects" (s3rver, which checks only version 2 signatures).
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "foundation/durable_file.h"
#include "http/https_client.h"
#include "server/blobs/folder_blob_store.h"
#include "server/blobs/s3_blob_store.h"
#include "server_library.h"

namespace kivo::test {

inline constexpr const char* kBlobHost = "blobs.kivo.test";

// `folder` with --blob-host, `ownAddress` with no blob option at all.
enum class Backend { folder, ownAddress, s3Path, s3VirtualHost };

inline bool keptInFolder(Backend backend) {
  return backend == Backend::folder || backend == Backend::ownAddress;
}

inline std::string backendName(const ::testing::TestParamInfo<Backend>& info) {
  switch (info.param) {
    case Backend::folder:
      return "Folder";
    case Backend::ownAddress:
      return "FolderAtItsOwnAddress";
    case Backend::s3Path:
      return "S3PathStyle";
    case Backend::s3VirtualHost:
      return "S3VirtualHost";
  }
  return "";
}

// The S3-compatible store of the fixture "syncserverobjects".
struct ObjectStoreFixture {
  ObjectStoreFixture() {
    const char* dir = std::getenv("KIVO_SYNC_OBJECTS_DIR");
    if (dir == nullptr) throw std::runtime_error("KIVO_SYNC_OBJECTS_DIR is not set");
    folder = dir;
    ready = nlohmann::json::parse(readTextFile(folder / "objects.json"));
  }
  int port() const { return ready.at("port"); }
  std::filesystem::path folder;
  nlohmann::json ready;
};

// A server of the test's own on the fixture's database, keeping blobs as `backend` says.
class BlobServer {
 public:
  BlobServer(const ServerFixture& fixture, Backend backend, const std::filesystem::path& folder,
             std::vector<std::string> extra = {})
      : backend_(backend), dataDir_(folder / "server") {
    if (backend == Backend::folder) {
      extra.insert(extra.end(), {"--blob-host", kBlobHost});
    } else if (backend != Backend::ownAddress) {
      objects_.emplace();
      const std::filesystem::path credentials = folder / "s3-credentials";
      writeFileDurably(credentials,
                       "[default]\naccess_key_id = " +
                           objects_->ready.at("accessKeyId").get<std::string>() +
                           "\nsecret_access_key = " +
                           objects_->ready.at("secretAccessKey").get<std::string>() + "\n",
                       0600);
      giveFileToServerUser(credentials);
      config_.backend = BlobConfig::Backend::s3;
      config_.s3Endpoint = "https://s3.objects.kivo.test";
      config_.s3Bucket = "kivo-blobs";
      config_.s3VirtualHost = backend == Backend::s3VirtualHost;
      config_.s3CredentialsFile = credentials;
      config_.s3ConnectTo = "127.0.0.1:" + std::to_string(objects_->port());
      config_.s3CaFile = objects_->folder / "ca.pem";
      config_.s3SignatureV2 = true;
      extra.insert(extra.end(),
                   {"--blobs", "s3", "--s3-endpoint", config_.s3Endpoint, "--s3-bucket",
                    config_.s3Bucket, "--s3-addressing",
                    config_.s3VirtualHost ? "virtual-host" : "path", "--s3-credentials",
                    credentials.string(), "--s3-connect-to", *config_.s3ConnectTo,
                    "--s3-ca-file", config_.s3CaFile->string(), "--s3-signature",
                    "v2-for-tests"});
    }
    extra.insert(extra.begin(), {"--database", fixture.database()});
    process_.emplace(fixture.ready.at("server"), dataDir_, extra);
  }

  ServerProcess& process() { return *process_; }
  // Devices are given the address the server prints; its own blob URLs are there.
  std::string url() const {
    return backend_ == Backend::ownAddress ? process_->publicUrl() : process_->url();
  }
  const std::filesystem::path& dataDir() const { return dataDir_; }
  int port() const { return std::stoi(url().substr(url().rfind(':') + 1)); }

  HttpsClientOptions serviceOptions() const {
    HttpsClientOptions options;
    options.extraTrustedCertificatesPEM = readTextFile(serviceCaFile());
    return options;
  }
  // As the server hands it out: none for blobs at its own address.
  std::string blobHostSuffix() const {
    if (backend_ == Backend::ownAddress) return "";
    return backend_ == Backend::folder ? ".kivo.test" : ".objects.kivo.test";
  }
  std::filesystem::path serviceCaFile() const { return dataDir_ / "tls" / "ca.pem"; }
  std::filesystem::path blobCaFile() const {
    return keptInFolder(backend_) ? serviceCaFile() : objects_->folder / "ca.pem";
  }
  // The connect-to entries of the hosts in blob URLs; none for the server's own address.
  std::vector<std::string> blobConnectTo() const {
    if (backend_ == Backend::ownAddress) return {};
    if (backend_ == Backend::folder)
      return {std::string(kBlobHost) + ":443:127.0.0.1:" + std::to_string(port())};
    std::vector<std::string> out;
    for (const char* host : {"s3.objects.kivo.test", "kivo-blobs.s3.objects.kivo.test"})
      out.push_back(std::string(host) + ":443:127.0.0.1:" + std::to_string(objects_->port()));
    return out;
  }
  HttpsClientOptions blobOptions() const {
    HttpsClientOptions options;
    options.extraTrustedCertificatesPEM = readTextFile(blobCaFile());
    options.connectTo = blobConnectTo();
    return options;
  }
  // The store as the server reaches it.
  std::unique_ptr<BlobStore> store() const {
    if (keptInFolder(backend_))
      return std::make_unique<FolderBlobStore>(dataDir_ / "blobs", blobOrigin());
    return std::make_unique<S3BlobStore>(config_, loadS3Credentials(config_));
  }
  // Where the stored objects are on disk.
  std::filesystem::path objectsFolder() const {
    return keptInFolder(backend_) ? dataDir_ / "blobs" : objects_->folder / "objects";
  }
  // A finished history's account is never reached again: its objects go, so that a long run of
  // histories with large pictures keeps a few accounts' blobs on the disk, not hundreds.
  void removeObjectsOf(const std::string& accountId) const {
    const std::filesystem::path folder =
        objectsFolder() / (keptInFolder(backend_) ? "objects" : config_.s3Bucket);
    std::filesystem::remove_all(folder / accountId);
  }
  // The scheme, host and port of the URLs the server signs.
  std::string blobOrigin() const {
    switch (backend_) {
      case Backend::folder:
        return std::string("https://") + kBlobHost;
      case Backend::ownAddress:
        return url();
      case Backend::s3Path:
        return config_.s3Endpoint;
      case Backend::s3VirtualHost:
        return "https://" + config_.s3Bucket + "." + config_.s3Endpoint.substr(8);
    }
    return "";
  }

 private:
  Backend backend_;
  std::filesystem::path dataDir_;
  BlobConfig config_;
  std::optional<ObjectStoreFixture> objects_;
  std::optional<ServerProcess> process_;
};

}  // namespace kivo::test
