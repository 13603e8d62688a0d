/*
 * Reads an HTTP/1.x request head strictly, in two stages that share the same limits. While bytes
 * still arrive, refuseUnfinishedHead() turns away a head that is already too long or has a bare
 * line feed; readRequestHead() then parses the complete head, blank line included. It checks
 * bytes, then lines, then the request line, then the fields, and the later steps rely on the
 * earlier ones. The result is either a RequestHead or a refusal: 400 for bad syntax, 431 for size.
 */
#include "server/http/request_head.h"

#include <algorithm>
#include <cctype>
#include <charconv>

namespace kivo {

namespace {

// Ignores case, as field names require. The casts matter because std::tolower is undefined for a
// negative char.
bool sameName(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

bool isTokenChar(char c) {
  const auto u = static_cast<unsigned char>(c);
  if (std::isalnum(u)) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// An empty text is no token, so a line such as ": x" has no valid name. A space is no token
// character either, which refuses "Host : a".
bool isToken(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), isTokenChar);
}

std::string_view trimmed(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// Whether the comma-separated list holds `token` (Connection: keep-alive, close).
bool listHolds(std::string_view list, std::string_view token) {
  while (!list.empty()) {
    const std::size_t comma = list.find(',');
    // Without a comma, substr() takes the whole rest, so the last element is compared too.
    // "keep-alive, close" is tried as "keep-alive", then as "close" with its blank trimmed.
    if (sameName(trimmed(list.substr(0, comma)), token)) return true;
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return false;
}

HeadReading refused(int status, std::string code) {
  return {std::nullopt, HeadRefusal{status, std::move(code)}};
}

HeadReading invalid() { return refused(400, "invalid_request"); }
HeadReading tooLarge() { return refused(431, "header_too_large"); }

}  // namespace

// The first field of that name wins when there are several. The view points into this head's own
// strings and must not outlive them.
std::optional<std::string_view> RequestHead::field(std::string_view name) const {
  for (const auto& [fieldName, value] : fields)
    if (sameName(fieldName, name)) return std::string_view(value);
  return std::nullopt;
}

// Call it with the whole buffer from its first byte and the same scan each time; only bytes past
// scan.scanned are looked at again. After "GET / HTTP/1.1\r\nHo", lineStart is 16 and scanned is
// 18, so the open line counts 2 bytes.
std::optional<HeadRefusal> refuseUnfinishedHead(std::string_view partial,
                                               const HeadLimits& limits, HeadScan& scan) {
  if (partial.size() > limits.head) return HeadRefusal{431, "header_too_large"};
  for (std::size_t i = scan.scanned; i < partial.size(); ++i) {
    if (partial[i] != '\n') continue;
    // Looks back into the buffer, so a CRLF split between two reads is still recognised.
    if (i == 0 || partial[i - 1] != '\r') return HeadRefusal{400, "invalid_request"};
    scan.lineStart = i + 1;
  }
  scan.scanned = partial.size();
  // Measures only the line still open; finished lines are measured in readRequestHead().
  if (partial.size() - scan.lineStart > limits.line) return HeadRefusal{431, "header_too_large"};
  return std::nullopt;
}

HeadReading readRequestHead(std::string_view head, const HeadLimits& limits) {
  if (head.size() > limits.head) return tooLarge();
  // Every byte first: no NUL, no control character but the tab and the line ends' CRLF.
  for (std::size_t i = 0; i < head.size(); ++i) {
    const auto c = static_cast<unsigned char>(head[i]);
    if (c == '\r') {
      if (i + 1 >= head.size() || head[i + 1] != '\n') return invalid();
    } else if (c == '\n') {
      if (i == 0 || head[i - 1] != '\r') return invalid();
    } else if ((c < 0x20 && c != '\t') || c == 0x7f) {
      return invalid();
    }
  }
  std::vector<std::string_view> lines;
  for (std::size_t start = 0; start < head.size();) {
    const std::size_t end = head.find("\r\n", start);
    if (end == std::string_view::npos) return invalid();
    lines.push_back(head.substr(start, end - start));
    start = end + 2;
  }
  // The blank line that ends the head must come last, after at least a request line. It is dropped
  // here so that the limits count only real lines.
  if (lines.size() < 2 || !lines.back().empty()) return invalid();
  lines.pop_back();
  for (std::string_view line : lines)
    if (line.size() > limits.line) return tooLarge();
  // The request line is not a field, hence the one subtracted.
  if (lines.size() - 1 > limits.fields) return tooLarge();

  RequestHead out;
  const std::string_view requestLine = lines.front();
  const std::size_t firstSpace = requestLine.find(' ');
  const std::size_t lastSpace = requestLine.rfind(' ');
  // Equal positions mean a single space, so one of the three parts is missing. With more than two,
  // as in "GET /a b HTTP/1.1", the target becomes "/a b" and is refused below for its space.
  if (firstSpace == std::string_view::npos || firstSpace == lastSpace) return invalid();
  const std::string_view method = requestLine.substr(0, firstSpace);
  const std::string_view target = requestLine.substr(firstSpace + 1, lastSpace - firstSpace - 1);
  const std::string_view version = requestLine.substr(lastSpace + 1);
  if (!isToken(method) || target.empty() || target.front() != '/' ||
      target.find(' ') != std::string_view::npos || target.find('\t') != std::string_view::npos)
    return invalid();
  if (version == "HTTP/1.1") {
    out.minorVersion = 1;
  } else if (version == "HTTP/1.0") {
    out.minorVersion = 0;
  } else {
    return invalid();
  }
  out.method = method;
  out.target = target;

  int hosts = 0;
  int lengths = 0;
  bool transferEncoding = false;
  std::optional<std::string_view> connection;
  for (std::size_t i = 1; i < lines.size(); ++i) {
    const std::string_view line = lines[i];
    // A line that goes on the one before it (obs-fold) reads differently to different parsers.
    if (line.front() == ' ' || line.front() == '\t') return invalid();
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) return invalid();
    const std::string_view name = line.substr(0, colon);
    if (!isToken(name)) return invalid();
    const std::string_view value = trimmed(line.substr(colon + 1));
    if (sameName(name, "Host")) {
      ++hosts;
    } else if (sameName(name, "Content-Length")) {
      ++lengths;
      std::size_t length = 0;
      const auto [end, problem] = std::from_chars(value.data(), value.data() + value.size(), length);
      // The digits must fill the value: "12a" stops early, "+5" does not parse, and a number too
      // big for size_t reports an error.
      if (value.empty() || problem != std::errc() || end != value.data() + value.size())
        return invalid();
      out.contentLength = length;
    } else if (sameName(name, "Transfer-Encoding")) {
      // Only a lone "chunked" is taken; another coding, a list or a second such field is refused.
      if (transferEncoding || !sameName(value, "chunked")) return invalid();
      transferEncoding = true;
    } else if (sameName(name, "Connection")) {
      connection = value;
    }
    out.fields.emplace_back(std::string(name), std::string(value));
  }
  // Exactly one Host is required, for HTTP/1.0 as well. A repeated Content-Length is refused even
  // when both values agree.
  if (hosts != 1 || lengths > 1) return invalid();
  // A chunked body's length is not the Content-Length beside it.
  out.chunked = transferEncoding;
  if (out.chunked) out.contentLength.reset();
  // HTTP/1.1 stays open unless "close" is listed; HTTP/1.0 closes unless "keep-alive" is.
  out.keepAlive = out.minorVersion == 1 ? !(connection && listHolds(*connection, "close"))
                                        : connection && listHolds(*connection, "keep-alive");
  return {std::move(out), std::nullopt};
}

}  // namespace kivo
