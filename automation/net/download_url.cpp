#include "automation/net/download_url.h"

#include <unicode/uchar.h>

#include <memory>
#include <vector>

#include "attachments/attachment_store.h"
#include "automation/base/automation_error.h"
#include "foundation/collapse_whitespace.h"
#include "foundation/curl_library.h"
#include "foundation/search_unicode.h"
#include "foundation/utf8.h"
#include "parser/link_destination.h"

namespace kivo {
namespace {

constexpr std::size_t kMaxURLBytes = 2048;


std::optional<DownloadURL> partsOf(CURLU* handle) {
  std::optional<std::string> absolute = curlURLPart(handle, CURLUPART_URL);
  std::optional<std::string> scheme = curlURLPart(handle, CURLUPART_SCHEME);
  if (!absolute || !scheme || scheme->empty()) return std::nullopt;
  DownloadURL url;
  url.absolute = std::move(*absolute);
  url.scheme = detail::searchLowercased(*scheme);
  url.host = curlURLPart(handle, CURLUPART_HOST, CURLU_URLDECODE).value_or("");
  url.path = curlURLPart(handle, CURLUPART_PATH).value_or("");
  const std::optional<std::string> port = curlURLPart(handle, CURLUPART_PORT, CURLU_DEFAULT_PORT);
  url.port = port ? std::atoi(port->c_str()) : 0;
  return url;
}

std::optional<DownloadURL> parseInto(CURLU* handle, std::string_view text) {
  if (text.find('\0') != std::string_view::npos) return std::nullopt;
  const std::string terminated(text);
  if (CurlLibrary::get().url_set(handle, CURLUPART_URL, terminated.c_str(),
                                 CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
    return std::nullopt;
  return partsOf(handle);
}

AutomationError tooLong() {
  return AutomationError(ErrorCode::invalidURL,
                         "The URL is longer than 2048 bytes (in its encoded form)");
}

// White space within a line: tab and the space separators.
bool isInlineSpace(char32_t c) noexcept {
  return c == U'\t' || u_charType(static_cast<UChar32>(c)) == U_SPACE_SEPARATOR;
}

bool isLineSpace(char32_t c) noexcept { return isWhitespaceScalar(c); }

std::string latin1ToUtf8(std::string_view bytes) {
  std::string out;
  for (char c : bytes) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x80) {
      out.push_back(c);
    } else {
      out.push_back(static_cast<char>(0xC0 | (byte >> 6)));
      out.push_back(static_cast<char>(0x80 | (byte & 0x3F)));
    }
  }
  return out;
}

// Splits at ";" outside double quotes; inside them a backslash escapes the next character.
std::vector<std::string_view> dispositionParts(std::string_view value) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  bool quoted = false;
  for (std::size_t i = 0; i < value.size(); ++i) {
    const char c = value[i];
    if (quoted && c == '\\') {
      ++i;
    } else if (c == '"') {
      quoted = !quoted;
    } else if (c == ';' && !quoted) {
      parts.push_back(value.substr(start, i - start));
      start = i + 1;
    }
  }
  parts.push_back(value.substr(std::min(start, value.size())));
  return parts;
}

// RFC 5987 "charset'language'value"; nothing when it does not decode.
std::optional<std::optional<std::string>> extendedValue(std::string_view value) {
  const std::size_t first = value.find('\'');
  if (first == std::string_view::npos) return std::nullopt;
  const std::size_t second = value.find('\'', first + 1);
  if (second == std::string_view::npos) return std::nullopt;
  const std::string charset = detail::searchLowercased(value.substr(0, first));
  const std::optional<std::string> bytes = percentDecodedBytes(value.substr(second + 1));
  if (!bytes) return std::optional<std::string>();
  if (charset == "iso-8859-1") return std::optional<std::string>(latin1ToUtf8(*bytes));
  if (!detail::isValidUtf8(*bytes)) return std::optional<std::string>();
  return std::optional<std::string>(*bytes);
}

std::string plainValue(std::string_view value) {
  if (value.size() > 1 && value.front() == '"' && value.back() == '"') {
    std::string_view inner = value.substr(1, value.size() - 2);
    std::string out;
    for (std::size_t i = 0; i < inner.size(); ++i) {
      if (inner[i] == '\\' && i + 1 < inner.size() && inner[i + 1] == '"') {
        out.push_back('"');
        ++i;
      } else {
        out.push_back(inner[i]);
      }
    }
    return out;
  }
  return std::string(value);
}

}  // namespace

std::optional<DownloadURL> DownloadURL::parse(std::string_view text) {
  CurlURL handle(CurlLibrary::get().url());
  if (!handle) return std::nullopt;
  return parseInto(handle.get(), text);
}

std::optional<DownloadURL> DownloadURL::resolving(std::string_view reference) const {
  CurlURL handle(CurlLibrary::get().url());
  if (!handle || !parseInto(handle.get(), absolute)) return std::nullopt;
  return parseInto(handle.get(), reference);
}

DownloadURL parseAttachmentURL(std::string_view text) {
  const std::string_view trimmedText = trimmed(text, isLineSpace);
  if (trimmedText.size() > kMaxURLBytes) throw tooLong();
  std::optional<DownloadURL> url = DownloadURL::parse(trimmedText);
  if (!url) throw AutomationError(ErrorCode::invalidURL, "Invalid URL: " + std::string(text));
  if (url->absolute.size() > kMaxURLBytes) throw tooLong();
  validateDownloadURL(*url);
  return std::move(*url);
}

void validateDownloadURL(const DownloadURL& url) {
  if (url.scheme != "https")
    throw AutomationError(ErrorCode::usage, "Only https:// URLs are supported");
  if (url.host.empty())
    throw AutomationError(ErrorCode::invalidURL, "Invalid URL: " + url.absolute);
  NetworkGuard::classifyHost(url.host);
}

std::optional<std::string> contentDispositionFilename(const std::optional<std::string>& header) {
  if (!header) return std::nullopt;
  std::optional<std::string> extended, plain;
  const std::vector<std::string_view> parts = dispositionParts(*header);
  for (std::size_t i = 1; i < parts.size(); ++i) {
    const std::size_t equals = parts[i].find('=');
    if (equals == std::string_view::npos) continue;
    const std::string name =
        detail::searchLowercased(trimmed(parts[i].substr(0, equals), isInlineSpace));
    const std::string_view value = trimmed(parts[i].substr(equals + 1), isInlineSpace);
    if (name == "filename*") {
      if (auto decoded = extendedValue(value)) extended = std::move(*decoded);
    } else if (name == "filename") {
      plain = plainValue(value);
    }
  }
  if (auto name = safeAttachmentFilename(extended)) return name;
  return safeAttachmentFilename(plain);
}

std::optional<std::string> urlPathFilename(const DownloadURL& url) {
  std::string_view path = url.path;
  std::string_view last;
  while (!path.empty()) {
    const std::size_t slash = path.find('/');
    const std::string_view piece = path.substr(0, slash);
    if (!piece.empty()) last = piece;
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  if (last.empty()) return std::nullopt;
  std::optional<std::string> decoded = removingPercentEncoding(last);
  return safeAttachmentFilename(decoded ? decoded : std::string(last));
}

std::optional<std::string> safeAttachmentFilename(const std::optional<std::string>& name) {
  if (!name) return std::nullopt;
  std::string_view rest = *name;
  std::string_view candidate;
  while (!rest.empty()) {
    const std::size_t separator = rest.find_first_of("/\\");
    const std::string_view piece = rest.substr(0, separator);
    if (!piece.empty()) candidate = piece;
    if (separator == std::string_view::npos) break;
    rest.remove_prefix(separator + 1);
  }
  std::u32string kept;
  for (char32_t c : detail::searchScalars(candidate))
    if (c >= 32 && c != 127) kept.push_back(c);
  std::size_t start = 0;
  while (start < kept.size() && (kept[start] == U'.' || kept[start] == U' ')) ++start;
  const std::string tested = detail::searchUtf8(std::u32string_view(kept).substr(start));
  if (trimmed(tested, isInlineSpace).empty()) return std::nullopt;
  return AttachmentStore::sanitizedFilename(candidate);
}

std::string byteCountText(std::int64_t bytes) {
  constexpr std::int64_t kMiB = 1024 * 1024;
  if (bytes % kMiB == 0) return std::to_string(bytes / kMiB) + " MB";
  return std::to_string(bytes) + " bytes";
}

}  // namespace kivo
