#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace kivo {

// Where the server keeps attachments and the rules it keeps them by.
struct BlobConfig {
  enum class Backend { folder, s3 };
  Backend backend = Backend::folder;
  // The folder backend: the host name (reached on port 443) in the URLs the server signs for
  // its own blobs; empty: the public URL, the server's own address.
  std::string host;

  // The S3 backend: the store's https URL without a path, the bucket and the signing region.
  std::string s3Endpoint;
  std::string s3Bucket;
  std::string s3Region = "us-east-1";
  // Virtual-host style (<bucket>.<endpoint host>) instead of path style (<endpoint>/<bucket>).
  bool s3VirtualHost = false;
  // A file with the access key pair; without it AWS_ACCESS_KEY_ID and AWS_SECRET_ACCESS_KEY.
  std::optional<std::filesystem::path> s3CredentialsFile;
  // host:port where the server itself connects to the store, when not the endpoint on 443.
  std::optional<std::string> s3ConnectTo;
  // The certificates the server trusts for the store instead of the system's.
  std::optional<std::filesystem::path> s3CaFile;
  // Signature version 2, which only test stores that cannot check version 4 need.
  bool s3SignatureV2 = false;

  // Uploads never committed and blobs no entity names are removed once this old.
  std::int64_t graceSeconds = 7LL * 24 * 60 * 60;
  // The most bytes of blobs one account keeps; nullopt: no limit.
  std::optional<std::int64_t> accountQuotaBytes;
};

// Takes one blob option of the command line; false for an option that is not one of them.
// ServerConfigError for a value that cannot be used.
bool parseBlobOption(std::string_view option, const std::string& value, BlobConfig& config);
// ServerConfigError for S3 settings that are missing or cannot go together.
void validateBlobConfig(const BlobConfig& config);
// The options' lines of the help text.
std::string_view blobHelpText();

}  // namespace kivo
