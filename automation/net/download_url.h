#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "automation/net/network_guard.h"

namespace kivo {

// A URL as the downloader reads it.
struct DownloadURL {
  std::string absolute;  // the parsed URL's text
  std::string scheme;    // lower case
  std::string host;      // without percent-encoding; IPv6 literals in brackets; "" when absent
  std::string path;      // percent-encoded, as the URL holds it
  int port = 443;        // the explicit port, else the scheme's
  bool operator==(const DownloadURL&) const = default;

  // Nothing when `text` is no absolute URL with a scheme.
  static std::optional<DownloadURL> parse(std::string_view text);
  // `reference` (a Location value) read against this URL; nothing when it does not parse.
  std::optional<DownloadURL> resolving(std::string_view reference) const;
};

// User text to a URL that may be fetched: trimmed, at most 2048 bytes before and after parsing,
// then validateDownloadURL. Throws invalidURL ("Invalid URL: <text as given>", "The URL is
// longer than 2048 bytes (in its encoded form)") or the validation's error.
DownloadURL parseAttachmentURL(std::string_view text);

// The scheme must be https (usage "Only https:// URLs are supported"), the host present
// (invalidURL "Invalid URL: <url>") and accepted by NetworkGuard::classifyHost.
void validateDownloadURL(const DownloadURL& url);

// The file name a Content-Disposition value suggests: "filename*" (RFC 5987, UTF-8 or
// ISO-8859-1) before "filename", made safe; nothing without a usable one.
std::optional<std::string> contentDispositionFilename(const std::optional<std::string>& header);
// The last piece of the URL's path, percent-decoded where it can be, made safe.
std::optional<std::string> urlPathFilename(const DownloadURL& url);
// One safe file name from any suggestion: the last piece of a path, without control
// characters, leading dots or blanks; nothing when nothing is left.
std::optional<std::string> safeAttachmentFilename(const std::optional<std::string>& name);

// "<n> MB" for whole MiB, else "<n> bytes".
std::string byteCountText(std::int64_t bytes);

}  // namespace kivo
