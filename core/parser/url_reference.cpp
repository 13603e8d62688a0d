#include "parser/url_reference.h"

#include "foundation/ascii.h"
#include "parser/link_destination.h"

namespace kivo {

namespace {

bool isHexDigit(char c) {
  return isAsciiDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
bool isSchemeByte(char c) {
  return isAsciiLetter(c) || isAsciiDigit(c) || c == '+' || c == '-' || c == '.';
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

bool hasOnlyURLCharacters(std::string_view text) {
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

std::string asciiLowercased(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

URLReference URLReference::parse(std::string_view text) {
  URLReference parts;
  if (!text.empty() && isAsciiLetter(text[0])) {
    std::size_t i = 1;
    while (i < text.size() && isSchemeByte(text[i])) ++i;
    if (i < text.size() && text[i] == ':') {
      parts.scheme = std::string(text.substr(0, i));
      text.remove_prefix(i + 1);
    }
  }
  if (const std::size_t hash = text.find('#'); hash != std::string_view::npos) {
    parts.fragment = std::string(text.substr(hash + 1));
    text = text.substr(0, hash);
  }
  if (const std::size_t question = text.find('?'); question != std::string_view::npos) {
    parts.query = std::string(text.substr(question + 1));
    text = text.substr(0, question);
  }
  if (text.starts_with("//")) {
    const std::size_t slash = text.find('/', 2);
    parts.authority =
        std::string(text.substr(2, slash == std::string_view::npos ? slash : slash - 2));
    text = slash == std::string_view::npos ? std::string_view() : text.substr(slash);
  }
  parts.path = std::string(text);
  return parts;
}

std::optional<URLReference> URLReference::split(std::string_view text) {
  if (!hasOnlyURLCharacters(text)) return std::nullopt;
  URLReference parts = parse(text);
  // Without a scheme, a colon before the first "/", "?" or "#" is a scheme written wrongly.
  if (!parts.scheme && text.find(':') < text.find_first_of("/?#")) return std::nullopt;
  if (parts.authority && !validAuthority(*parts.authority)) return std::nullopt;
  if (parts.fragment && parts.fragment->find('#') != std::string::npos) return std::nullopt;
  return parts;
}

std::optional<std::string> URLReference::host() const {
  if (!authority) return std::nullopt;
  std::string_view hostPort = *authority;
  const std::size_t at = hostPort.rfind('@');
  if (at != std::string_view::npos) hostPort.remove_prefix(at + 1);
  if (!hostPort.empty() && hostPort[0] == '[')
    return std::string(hostPort.substr(0, hostPort.find(']') + 1));
  return std::string(hostPort.substr(0, hostPort.rfind(':')));
}

std::string URLReference::text() const {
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
