#include "automation/url_parts.h"

#include "parser/link_destination.h"

namespace kivo {

namespace {

bool isAsciiLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isAsciiDigit(char c) { return c >= '0' && c <= '9'; }
bool isHexDigit(char c) {
  return isAsciiDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Characters a URL never holds unencoded: controls, space, non-ASCII, and "\"<>\\^`{|}".
bool acceptedCharacters(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte <= 0x20 || byte >= 0x7F) return false;
    if (std::string_view("\"<>\\^`{|}").find(text[i]) != std::string_view::npos) return false;
    if (text[i] == '%' &&
        (i + 2 >= text.size() || !isHexDigit(text[i + 1]) || !isHexDigit(text[i + 2])))
      return false;
  }
  return true;
}

bool isSchemeText(std::string_view text) {
  if (text.empty() || !isAsciiLetter(text[0])) return false;
  for (char c : text)
    if (!isAsciiLetter(c) && !isAsciiDigit(c) && c != '+' && c != '-' && c != '.') return false;
  return true;
}

// "[user@]host[:port]": the port, when there is one, is digits only.
bool validAuthority(std::string_view authority) {
  const std::size_t at = authority.rfind('@');
  std::string_view hostPort = at == std::string_view::npos ? authority : authority.substr(at + 1);
  if (!hostPort.empty() && hostPort[0] == '[') {
    const std::size_t close = hostPort.find(']');
    if (close == std::string_view::npos) return false;
    hostPort.remove_prefix(close + 1);
    if (hostPort.empty()) return true;
    if (hostPort[0] != ':') return false;
  }
  const std::size_t colon = hostPort.rfind(':');
  if (colon == std::string_view::npos) return true;
  for (char c : hostPort.substr(colon + 1))
    if (!isAsciiDigit(c)) return false;
  return hostPort.find('[') == std::string_view::npos;
}

}  // namespace

std::string asciiLowercased(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::optional<URLParts> URLParts::split(std::string_view text) {
  if (!acceptedCharacters(text)) return std::nullopt;
  URLParts parts;
  std::string_view rest = text;
  const std::size_t colon = rest.find(':');
  const std::size_t delimiter = rest.find_first_of("/?#");
  if (colon != std::string_view::npos &&
      (delimiter == std::string_view::npos || colon < delimiter)) {
    // A colon in the first segment of a relative reference is not allowed either.
    if (!isSchemeText(rest.substr(0, colon))) return std::nullopt;
    parts.scheme = std::string(rest.substr(0, colon));
    rest.remove_prefix(colon + 1);
  }
  if (rest.substr(0, 2) == "//") {
    rest.remove_prefix(2);
    const std::size_t end = rest.find_first_of("/?#");
    const std::string_view authority = rest.substr(0, end);
    if (!validAuthority(authority)) return std::nullopt;
    parts.authority = std::string(authority);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  }
  const std::size_t hash = rest.find('#');
  if (hash != std::string_view::npos) {
    const std::string_view fragment = rest.substr(hash + 1);
    if (fragment.find('#') != std::string_view::npos) return std::nullopt;
    parts.fragment = std::string(fragment);
    rest = rest.substr(0, hash);
  }
  const std::size_t question = rest.find('?');
  if (question != std::string_view::npos) {
    parts.query = std::string(rest.substr(question + 1));
    rest = rest.substr(0, question);
  }
  parts.path = std::string(rest);
  return parts;
}

std::optional<std::string> URLParts::host() const {
  if (!authority) return std::nullopt;
  std::string_view hostPort = *authority;
  const std::size_t at = hostPort.rfind('@');
  if (at != std::string_view::npos) hostPort.remove_prefix(at + 1);
  if (!hostPort.empty() && hostPort[0] == '[')
    return std::string(hostPort.substr(0, hostPort.find(']') + 1));
  return std::string(hostPort.substr(0, hostPort.rfind(':')));
}

std::string URLParts::text() const {
  std::string out;
  if (scheme) out += *scheme + ":";
  if (authority) out += "//" + *authority;
  out += path;
  if (query) out += "?" + *query;
  if (fragment) out += "#" + *fragment;
  return out;
}

std::optional<std::vector<std::pair<std::string, std::string>>> decodedQueryItems(
    std::string_view query) {
  std::vector<std::pair<std::string, std::string>> items;
  for (;;) {
    const std::size_t amp = query.find('&');
    const std::string_view item = query.substr(0, amp);
    if (!item.empty()) {
      const std::size_t equals = item.find('=');
      std::optional<std::string> name = removingPercentEncoding(item.substr(0, equals));
      std::optional<std::string> value = equals == std::string_view::npos
                                             ? std::optional<std::string>("")
                                             : removingPercentEncoding(item.substr(equals + 1));
      if (!name || !value) return std::nullopt;
      items.emplace_back(std::move(*name), std::move(*value));
    }
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return items;
}

}  // namespace kivo
