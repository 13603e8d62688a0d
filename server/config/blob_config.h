#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace kivo {

// Where the server keeps attachments and the rules it keeps them by.
struct BlobConfig {
  // The host name (reached on port 443) in the URLs the server signs for
  // its own blobs; empty: the listen host.
  std::string host;

};

// Takes one blob option of the command line; false for an option that is not one of them.
// ServerConfigError for a value that cannot be used.
bool parseBlobOption(std::string_view option, const std::string& value, BlobConfig& config);
// ServerConfigError for S3 settings that are missing or cannot go together.
void validateBlobConfig(const BlobConfig& config);
// The options' lines of the help text.
std::string_view blobHelpText();

}  // namespace kivo
