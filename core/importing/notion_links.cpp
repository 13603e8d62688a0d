// Links between the pages of one Notion export: resolved links become placeholders that pass
// the HTML conversion and the attachment rewriting untouched, and turn into wiki links last.
#include <algorithm>

#include "importing/attachment_link_rewriter.h"
#include "importing/notion_importer.h"
#include "parser/inline_scanner.h"
#include "parser/link_destination.h"
#include "parser/scalar_text.h"

namespace kivo {
namespace {

namespace fs = std::filesystem;

constexpr char32_t kOpen = 0xE000;
constexpr char32_t kClose = 0xE001;
constexpr std::string_view kOpenUtf8 = "\xEE\x80\x80";
constexpr std::string_view kCloseUtf8 = "\xEE\x80\x81";

// The destination cut before its fragment or query and percent-decoded (as written when an
// escape is malformed), or nothing when it is no relative path to a page file.
std::optional<std::string> pagePath(std::string_view destination) {
  if (!LinkDestination::isRelativePath(decodeScalars(destination))) return std::nullopt;
  const std::string_view cut = destination.substr(0, destination.find_first_of("#?"));
  std::string decoded = percentDecodedBytes(cut).value_or(std::string(cut));
  const std::string extension = detail::lowercasedExtension(fs::path(decoded).filename().string());
  if (extension != "md" && extension != "html" && extension != "htm" && extension != "csv")
    return std::nullopt;
  return decoded;
}

bool isTagSpace(char c) { return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' '; }

char asciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

struct OpeningTag {
  std::size_t end = 0;              // just past its ">"
  std::optional<std::string> href;  // the first href's value, when it has one
};

// The anchor's opening tag from `from` (just past "<a"): its end and its first href, or
// nothing when no ">" ends it.
std::optional<OpeningTag> readOpeningTag(std::string_view html, std::size_t from) {
  OpeningTag tag;
  bool sawHref = false;
  std::size_t p = from;
  const std::size_t n = html.size();
  while (true) {
    while (p < n && (isTagSpace(html[p]) || html[p] == '/')) ++p;
    if (p >= n) return std::nullopt;
    if (html[p] == '>') {
      tag.end = p + 1;
      return tag;
    }
    const std::size_t nameStart = p;
    ++p;  // an attribute name holds at least one byte, even a stray "="
    while (p < n && !isTagSpace(html[p]) && html[p] != '/' && html[p] != '>' && html[p] != '=') ++p;
    std::string name(html.substr(nameStart, p - nameStart));
    std::transform(name.begin(), name.end(), name.begin(), asciiLower);
    std::size_t q = p;
    while (q < n && isTagSpace(html[q])) ++q;
    std::optional<std::string> value;
    if (q < n && html[q] == '=') {
      ++q;
      while (q < n && isTagSpace(html[q])) ++q;
      if (q < n && (html[q] == '"' || html[q] == '\'')) {
        const std::size_t close = html.find(html[q], q + 1);
        if (close == std::string_view::npos) return std::nullopt;
        value = std::string(html.substr(q + 1, close - q - 1));
        p = close + 1;
      } else {
        const std::size_t start = q;
        while (q < n && !isTagSpace(html[q]) && html[q] != '>') ++q;
        value = std::string(html.substr(start, q - start));
        p = q;
      }
    }
    if (name == "href" && !sawHref) {
      sawHref = true;
      tag.href = std::move(value);
    }
  }
}

}  // namespace

std::string NotionImporter::placeholder(std::size_t index) {
  return std::string(kOpenUtf8) + std::to_string(index) + std::string(kCloseUtf8);
}

bool NotionImporter::looksLikePageLink(std::string_view destination) {
  return pagePath(destination).has_value();
}

std::optional<std::size_t> NotionImporter::resolvePageLink(std::string_view destination,
                                                           const fs::path& folder,
                                                           const PageIndex& index) {
  const std::optional<std::string> path = pagePath(destination);
  if (!path) return std::nullopt;
  const auto byPath = index.byPath.find(detail::standardized(folder / *path).string());
  if (byPath != index.byPath.end()) return byPath->second;
  const std::string stem =
      AttachmentFiles::splitExtension(fs::path(*path).filename().string()).first;
  const std::optional<std::string> id = splitNotionId(stem).second;
  if (!id) return std::nullopt;
  const auto byId = index.byId.find(*id);
  if (byId == index.byId.end()) return std::nullopt;
  return byId->second;
}

std::string NotionImporter::rewriteMarkdownLinks(std::string_view text, const fs::path& folder,
                                                 const PageIndex& index,
                                                 std::int64_t& outsideLinks) {
  const Resolver resolve = [&](std::string_view destination) {
    return resolvePageLink(destination, folder, index);
  };
  std::string out;
  out.reserve(text.size());
  std::optional<CodeFence> fence;
  std::size_t start = 0;
  while (true) {
    const std::size_t end = text.find('\n', start);
    const std::string_view line =
        text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    const bool mayMatter = line.find_first_of("[`~") != std::string_view::npos;
    if (!mayMatter && !fence) {
      out += line;
    } else {
      const std::u32string scalars = decodeScalars(line);
      if (fence) {
        if (fencedCodeClosing(scalars, *fence)) fence.reset();
        out += line;
      } else if ((fence = fencedCodeOpening(scalars))) {
        out += line;
      } else if (line.find('[') == std::string_view::npos) {
        out += line;
      } else {
        const std::u32string rewritten = rewriteLinksInLine(scalars, resolve, outsideLinks);
        if (rewritten == scalars) {
          out += line;
        } else {
          appendUtf8(out, rewritten);
        }
      }
    }
    if (end == std::string_view::npos) break;
    out.push_back('\n');
    start = end + 1;
  }
  return out;
}

std::u32string NotionImporter::rewriteLinksInLine(const std::u32string& line,
                                                  const Resolver& resolve,
                                                  std::int64_t& outsideLinks) {
  struct Open {
    std::size_t position;
    bool image;
  };
  struct Edit {
    std::size_t start;
    std::size_t end;
    std::size_t page;
  };
  std::vector<Open> opens;
  std::vector<Edit> edits;
  LinkDestination::LineMemo memo(line);
  std::optional<BacktickRuns> runs;
  const std::size_t n = line.size();
  std::size_t p = 0;
  while (p < n) {
    const char32_t c = line[p];
    if (c == U'!' && p + 1 < n && line[p + 1] == U'[') {
      opens.push_back({p, true});
      p += 2;
    } else if (c == U'[') {
      opens.push_back({p, false});
      ++p;
    } else if (c == U'\\') {
      p += 2;
    } else if (c == U'`') {
      std::size_t run = p;
      while (run < n && line[run] == U'`') ++run;
      if (run >= n) break;
      if (!runs) runs = BacktickRuns::of(line);
      const std::optional<std::size_t> closing = runs->closing(run - p, run);
      p = closing ? *closing + (run - p) : run;
    } else if (c == U']' && !opens.empty()) {
      const Open open = opens.back();
      opens.pop_back();
      if (p + 1 >= n || line[p + 1] != U'(') {
        ++p;
        continue;
      }
      const std::optional<LinkDestination::Parsed> parsed =
          LinkDestination::parse(line, p + 2, &memo);
      if (!parsed) {
        ++p;
        continue;
      }
      const std::size_t end = parsed->end;
      if (!open.image) {
        const std::string destination = encodeUtf8(parsed->text);
        if (const std::optional<std::size_t> page = resolve(destination)) {
          std::erase_if(edits,
                        [&](const Edit& e) { return e.start >= open.position && e.start < end; });
          edits.push_back({open.position, end, *page});
        } else if (looksLikePageLink(destination)) {
          ++outsideLinks;
        }
      }
      p = end;
    } else {
      ++p;
    }
  }
  if (edits.empty()) return line;
  std::sort(edits.begin(), edits.end(),
            [](const Edit& a, const Edit& b) { return a.start > b.start; });
  std::u32string out = line;
  for (const Edit& edit : edits) {
    std::u32string replacement(1, kOpen);
    for (char ch : std::to_string(edit.page)) replacement.push_back(static_cast<char32_t>(ch));
    replacement.push_back(kClose);
    out.replace(edit.start, edit.end - edit.start, replacement);
  }
  return out;
}

std::optional<std::size_t> NotionImporter::findClosingAnchor(std::string_view bytes,
                                                             std::size_t from) {
  std::size_t p = from;
  while ((p = bytes.find("</", p)) != std::string_view::npos) {
    if (p + 3 < bytes.size() + 0 && (bytes[p + 2] == 'a' || bytes[p + 2] == 'A') &&
        (isTagSpace(bytes[p + 3]) || bytes[p + 3] == '/' || bytes[p + 3] == '>')) {
      const std::size_t close = bytes.find('>', p + 3);
      if (close == std::string_view::npos) return std::nullopt;
      return close + 1;
    }
    p += 2;
  }
  return std::nullopt;
}

std::string NotionImporter::rewriteHTMLAnchors(std::string_view html, const Resolver& resolve,
                                               std::int64_t& outsideLinks) {
  // Too short to hold an anchor, yet decoded as every other text is.
  if (html.size() < 3) return encodeUtf8(decodeScalars(html));
  std::string out;
  out.reserve(html.size());
  std::size_t copied = 0;
  std::size_t p = 0;
  while ((p = html.find('<', p)) != std::string_view::npos) {
    if (p + 2 >= html.size()) break;
    if ((html[p + 1] != 'a' && html[p + 1] != 'A') ||
        !(isTagSpace(html[p + 2]) || html[p + 2] == '>')) {
      ++p;
      continue;
    }
    const std::optional<OpeningTag> tag = readOpeningTag(html, p + 2);
    if (!tag) break;
    if (!tag->href) {
      p = tag->end;
      continue;
    }
    const std::string href = decodeBasicEntities(encodeUtf8(decodeScalars(*tag->href)));
    const std::optional<std::size_t> page = resolve(href);
    if (!page) {
      if (looksLikePageLink(href)) ++outsideLinks;
      p = tag->end;
      continue;
    }
    const std::optional<std::size_t> closing = findClosingAnchor(html, tag->end);
    if (!closing) break;
    out.append(html.substr(copied, p - copied));
    out += placeholder(*page);
    copied = p = *closing;
  }
  out.append(html.substr(copied));
  return encodeUtf8(decodeScalars(out));
}

std::string NotionImporter::decodeBasicEntities(std::string_view text) {
  std::string out(text);
  if (out.find('&') == std::string::npos) return out;
  auto replaceAll = [&](std::string_view from, std::string_view to) {
    std::string result;
    result.reserve(out.size());
    std::size_t start = 0;
    std::size_t at;
    while ((at = out.find(from, start)) != std::string::npos) {
      result.append(out, start, at - start);
      result += to;
      start = at + from.size();
    }
    result.append(out, start);
    out = std::move(result);
  };
  replaceAll("&lt;", "<");
  replaceAll("&gt;", ">");
  replaceAll("&quot;", "\"");
  replaceAll("&#39;", "'");
  replaceAll("&#x27;", "'");
  replaceAll("&amp;", "&");
  return out;
}

// Only a placeholder exactly as the rewritings write it (U+E000, the decimal digits of a page's
// index without leading zeros, U+E001) becomes a wiki link. Private-use characters in a page's own
// text (icon fonts, input methods) and everything after them stay as written.
std::string NotionImporter::expandPageLinks(std::string_view text, const std::vector<Page>& pages) {
  std::size_t at = text.find(kOpenUtf8);
  if (at == std::string_view::npos) return std::string(text);
  std::string out;
  out.reserve(text.size());
  std::size_t copied = 0;
  for (; at != std::string_view::npos; at = text.find(kOpenUtf8, at + 1)) {
    std::size_t p = at + kOpenUtf8.size();
    std::size_t value = 0;
    std::size_t digits = 0;
    while (p < text.size() && text[p] >= '0' && text[p] <= '9' && digits < 19) {
      value = value * 10 + static_cast<std::size_t>(text[p] - '0');
      ++digits;
      ++p;
    }
    // The rewritings write an index without leading zeros: "007" is a page's own text.
    const bool padded = digits > 1 && text[at + kOpenUtf8.size()] == '0';
    if (digits == 0 || padded || text.substr(p, kCloseUtf8.size()) != kCloseUtf8 ||
        value >= pages.size())
      continue;
    out.append(text.substr(copied, at - copied));
    out += "[[";
    for (char c : pages[value].title) {
      if (c == '/') out.push_back('\\');
      out.push_back(c);
    }
    out += "]]";
    copied = p + kCloseUtf8.size();
    at = copied - 1;
  }
  out.append(text.substr(copied));
  return out;
}

}  // namespace kivo
