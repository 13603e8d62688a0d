#include "server/config/blob_config.h"

#include "server/config/server_config.h"

namespace kivo {

namespace {

bool validHost(std::string_view host) {
  if (host.empty() || host.size() > 253) return false;
  for (char c : host)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.'))
      return false;
  return host.front() != '.' && host.back() != '.';
}

}  // namespace

bool parseBlobOption(std::string_view option, const std::string& value, BlobConfig& config) {
  if (option != "--blob-host") return false;
  if (!validHost(value))
    throw ServerConfigError("The value of --blob-host must be a host name in lower case.");
  config.host = value;
  return true;
}

void validateBlobConfig(const BlobConfig&) {}

std::string_view blobHelpText() {
  return R"(Attachments (blobs), kept in <folder>/blobs:
  --blob-host <name>        the host name in blob URLs, which devices reach on port 443
                            (default: the listen host)
)";
}

}  // namespace kivo
