/*
 * Decides from the text of a clicked URL whether to open it, turn it into a note request or drop
 * it. action() trims and parses the text and chooses by scheme; bearAction() parses again, so it
 * also works when called directly. Each failed check ends in ignore, never in an error. Web and
 * mail URLs go out as written, while the fallback of a note link is rebuilt from its decoded and
 * checked values.
 */
#include "links/link_routing.h"

#include <unicode/uchar.h>

#include <vector>

#include "foundation/ascii.h"
#include "foundation/collapse_whitespace.h"
#include "foundation/utf8.h"
#include "parser/link_destination.h"
#include "parser/scalar_text.h"
#include "parser/url_reference.h"

namespace kivo {

namespace {

// The parts of a URL that routing looks at, as written (not decoded).
struct ParsedURL {
  std::string scheme;
  std::optional<std::string> user;
  std::optional<std::string> password;
  std::optional<std::string> host;
  std::optional<std::string> port;
  std::string path;
  std::optional<std::string> query;
  std::optional<std::string> fragment;
};

// Anything but URL characters (spaces, controls, non-ASCII, quotes, angle brackets) makes the
// text no URL, and so does a missing scheme. Routing reads user, password and port apart, and a
// port is digits only.
std::optional<ParsedURL> parseURL(std::string_view text) {
  if (!hasOnlyURLCharacters(text)) return std::nullopt;
  URLReference reference = URLReference::parse(text);
  if (!reference.scheme) return std::nullopt;
  ParsedURL url;
  url.scheme = std::move(*reference.scheme);
  url.path = std::move(reference.path);
  url.query = std::move(reference.query);
  url.fragment = std::move(reference.fragment);
  if (reference.authority) {
    std::string_view authority = *reference.authority;
    // The last "@" ends the user info: "a@b@host" has the host "host", not "b@host".
    if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
      std::string_view userInfo = authority.substr(0, at);
      authority.remove_prefix(at + 1);
      // The first colon divides, so a password may contain more: "u:p:q" gives "u" and "p:q".
      if (const std::size_t split = userInfo.find(':'); split != std::string_view::npos) {
        url.user = std::string(userInfo.substr(0, split));
        url.password = std::string(userInfo.substr(split + 1));
      } else {
        url.user = std::string(userInfo);
      }
    }
    std::string_view host = authority;
    // An IPv6 address has colons of its own, so the closing bracket ends the host: "[::1]:80"
    // gives "[::1]" and leaves ":80". Only a port may follow the bracket.
    if (authority.starts_with('[')) {
      const std::size_t close = authority.find(']');
      if (close == std::string_view::npos) return std::nullopt;
      host = authority.substr(0, close + 1);
      authority.remove_prefix(close + 1);
      if (!authority.empty() && authority[0] != ':') return std::nullopt;
    } else if (const std::size_t split = authority.find(':'); split != std::string_view::npos) {
      host = authority.substr(0, split);
      authority.remove_prefix(split);
    } else {
      // Without a colon nothing may be left for the port step below.
      authority = {};
    }
    if (authority.starts_with(':')) {
      std::string_view port = authority.substr(1);
      for (char c : port)
        if (!isAsciiDigit(c)) return std::nullopt;
      // A colon with nothing after it leaves the port unset.
      if (!port.empty()) url.port = std::string(port);
    }
    if (host.find_first_of("[]") != std::string_view::npos && !host.starts_with('['))
      return std::nullopt;
    url.host = std::string(host);
  }
  return url;
}

std::string percentEncoded(std::string_view text) {
  static constexpr std::string_view kKept =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-._~";
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string result;
  // Works byte by byte, so "é" becomes "%C3%A9". "&" and "=" are escaped too, so a value cannot
  // start another query item.
  for (char c : text) {
    if (kKept.find(c) != std::string_view::npos) {
      result.push_back(c);
    } else {
      // A plain char may be negative; unsigned, both halves index kHex within 0 to 15.
      const auto byte = static_cast<unsigned char>(c);
      result.push_back('%');
      result.push_back(kHex[byte >> 4]);
      result.push_back(kHex[byte & 0xF]);
    }
  }
  return result;
}

std::string trimmedText(std::string_view text) {
  std::size_t begin = 0;
  std::size_t end = text.size();
  while (begin < end) {
    const auto scalar = detail::decodeUtf8(text, begin);
    if (!isWhitespaceScalar(scalar.value)) break;
    begin += scalar.length;
  }
  while (end > begin) {
    // Steps back over continuation bytes to the start of the scalar: from the end of E3 80 80 it
    // goes back two bytes.
    std::size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    if (!isWhitespaceScalar(detail::decodeUtf8(text, start).value)) break;
    end = start;
  }
  return std::string(text.substr(begin, end - begin));
}

}  // namespace

bool containsControlCharacter(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const auto scalar = detail::decodeUtf8(text, i);
    const auto type = u_charType(static_cast<UChar32>(scalar.value));
    // Format characters include invisible ones such as U+200B and U+202E, which changes the order
    // text is shown in. U+200D, which joins emoji, counts too.
    if (type == U_CONTROL_CHAR || type == U_FORMAT_CHAR) return true;
    i += scalar.length;
  }
  return false;
}

URLAction LinkRouting::action(std::string_view text) {
  const std::string trimmed = trimmedText(text);
  const std::optional<ParsedURL> url = parseURL(trimmed);
  if (!url) return URLAction::ignore();
  // Schemes ignore case, so "HTTPS" is accepted.
  const std::string scheme = asciiLowercased(url->scheme);
  if (scheme == "http" || scheme == "https") {
    if (url->host && !url->host->empty()) return URLAction::openExternally(trimmed);
    return URLAction::ignore();
  }
  if (scheme == "mailto") {
    // "mailto:" alone is 7 characters; something must follow it.
    if (characterCount(trimmed) > 7) return URLAction::openExternally(trimmed);
    return URLAction::ignore();
  }
  if (scheme == "bear") return bearAction(trimmed);
  return URLAction::ignore();
}

URLAction LinkRouting::bearAction(std::string_view text) {
  const std::optional<ParsedURL> url = parseURL(text);
  if (!url || asciiLowercased(url->scheme) != "bear") return URLAction::ignore();
  // The path is compared as written, so a percent-encoded spelling of it does not match.
  if (!url->host || asciiLowercased(*url->host) != "x-callback-url" ||
      asciiLowercased(url->path) != "/open-note")
    return URLAction::ignore();
  if (url->user || url->password || url->port || url->fragment || !url->query)
    return URLAction::ignore();

  std::optional<std::string> bearId;
  std::optional<std::string> header;
  std::string_view query = *url->query;
  std::vector<std::string_view> items;
  if (!query.empty()) {
    for (std::size_t start = 0;;) {
      const std::size_t amp = query.find('&', start);
      // Empty items are kept: the one after the "&" in "id=7&" has an empty name, which makes the
      // link ignored.
      items.push_back(query.substr(start, amp == std::string_view::npos ? amp : amp - start));
      if (amp == std::string_view::npos) break;
      start = amp + 1;
    }
  }
  for (std::string_view item : items) {
    const std::size_t equals = item.find('=');
    // Decoding comes after splitting, so "id=a%26b" is one item with the value "a&b". Without "="
    // the whole item is the name and there is no value.
    const std::optional<std::string> name = removingPercentEncoding(item.substr(0, equals));
    if (!name) return URLAction::ignore();
    std::optional<std::string> value;
    if (equals != std::string_view::npos) {
      value = removingPercentEncoding(item.substr(equals + 1));
      if (!value) return URLAction::ignore();
    }
    if (*name == "id") {
      if (bearId) return URLAction::ignore();
      if (value) bearId = std::move(value);
    } else if (*name == "header") {
      if (header) return URLAction::ignore();
      // A bare "header" becomes an empty heading, which the check below refuses.
      header = value.value_or("");
    } else {
      // One unknown name drops the whole link.
      return URLAction::ignore();
    }
  }

  if (!bearId || bearId->empty() || characterCount(*bearId) > 128 ||
      containsControlCharacter(*bearId))
    return URLAction::ignore();
  if (header &&
      (header->empty() || characterCount(*header) > 256 || containsControlCharacter(*header)))
    return URLAction::ignore();

  // Must be built before the values are moved out below. The order is fixed: "header=A%20B&id=7"
  // comes out as "id=7&header=A%20B".
  std::string fallback = "bear://x-callback-url/open-note?id=" + percentEncoded(*bearId);
  if (header) fallback += "&header=" + percentEncoded(*header);
  return URLAction::openBearNote(std::move(*bearId), std::move(header), std::move(fallback));
}

}  // namespace kivo
