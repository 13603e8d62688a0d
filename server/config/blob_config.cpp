#include "server/config/blob_config.h"

#include <charconv>

#include "server/config/server_config.h"

namespace kivo {

namespace {

std::int64_t positive(std::string_view option, std::string_view text, std::int64_t high) {
  std::int64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || value < 1 || value > high)
    throw ServerConfigError("The value of " + std::string(option) +
                            " must be a whole number from 1 to " + std::to_string(high) + ".");
  return value;
}

bool validHost(std::string_view host) {
  if (host.empty() || host.size() > 253) return false;
  for (char c : host)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.'))
      return false;
  return host.front() != '.' && host.back() != '.';
}

}  // namespace

bool parseBlobOption(std::string_view option, const std::string& value, BlobConfig& config) {
  if (option == "--blobs") {
    if (value == "folder") {
      config.backend = BlobConfig::Backend::folder;
    } else if (value == "s3") {
      config.backend = BlobConfig::Backend::s3;
    } else {
      throw ServerConfigError("The value of --blobs must be folder or s3.");
    }
  } else if (option == "--blob-host") {
    if (!validHost(value))
      throw ServerConfigError("The value of --blob-host must be a host name in lower case.");
    config.host = value;
  } else if (option == "--s3-endpoint") {
    config.s3Endpoint = value;
  } else if (option == "--s3-bucket") {
    config.s3Bucket = value;
  } else if (option == "--s3-region") {
    config.s3Region = value;
  } else if (option == "--s3-addressing") {
    if (value != "path" && value != "virtual-host")
      throw ServerConfigError("The value of --s3-addressing must be path or virtual-host.");
    config.s3VirtualHost = value == "virtual-host";
  } else if (option == "--s3-credentials") {
    config.s3CredentialsFile = value;
  } else if (option == "--s3-connect-to") {
    const std::size_t colon = value.rfind(':');
    if (colon == std::string::npos || colon == 0)
      throw ServerConfigError("The value of --s3-connect-to must be HOST:PORT.");
    positive(option, std::string_view(value).substr(colon + 1), 65535);
    config.s3ConnectTo = value;
  } else if (option == "--s3-ca-file") {
    config.s3CaFile = value;
  } else if (option == "--s3-signature") {
    if (value != "v4" && value != "v2-for-tests")
      throw ServerConfigError("The value of --s3-signature must be v4 (v2-for-tests only for "
                              "test stores).");
    config.s3SignatureV2 = value == "v2-for-tests";
  } else if (option == "--blob-grace-seconds") {
    config.graceSeconds = positive(option, value, 10LL * 365 * 24 * 60 * 60);
  } else if (option == "--account-quota-bytes") {
    config.accountQuotaBytes = positive(option, value, 1LL << 60);
  } else {
    return false;
  }
  return true;
}

void validateBlobConfig(const BlobConfig& config) {
  if (config.backend != BlobConfig::Backend::s3) return;
  if (!config.s3Endpoint.starts_with("https://") ||
      !validHost(std::string_view(config.s3Endpoint).substr(8)))
    throw ServerConfigError(
        "The S3 backend needs --s3-endpoint https://<host> (port 443, no path).");
  if (config.s3Bucket.empty() || !validHost(config.s3Bucket))
    throw ServerConfigError("The S3 backend needs --s3-bucket, a bucket name in lower case.");
  if (config.s3Region.empty()) throw ServerConfigError("The value of --s3-region is empty.");
}

std::string_view blobHelpText() {
  return R"(Attachments (blobs):
  --blobs folder|s3         where blobs are kept (default folder: <folder>/blobs)
  --blob-host <name>        folder: the host name in blob URLs, which devices reach on port
                            443 (default: blobs are served at the public URL)
  --s3-endpoint <url>       s3: the store, https://<host> on port 443
  --s3-bucket <name>        s3: the bucket
  --s3-region <name>        s3: the signing region (default us-east-1)
  --s3-addressing path|virtual-host  s3: <endpoint>/<bucket>/... (default) or
                            <bucket>.<endpoint host>/...
  --s3-credentials <file>   s3: a file with access_key_id and secret_access_key lines;
                            without it AWS_ACCESS_KEY_ID and AWS_SECRET_ACCESS_KEY
  --s3-connect-to <host:port>  s3: where the server itself connects to the store
  --s3-ca-file <file>       s3: the certificates trusted for the store (default: the system's)
  --s3-signature v4         s3: the signature (v2-for-tests only for test stores)
  --blob-grace-seconds <n>  uploads never committed and blobs nothing names are removed once
                            this old (default 604800, a week)
  --account-quota-bytes <n> the most bytes of blobs one account keeps (default: no limit)
)";
}

}  // namespace kivo
