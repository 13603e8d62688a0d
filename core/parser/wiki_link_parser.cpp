#include "parser/wiki_link_parser.h"

#include "foundation/collapse_whitespace.h"
#include "foundation/title_key.h"

namespace kivo {

std::optional<WikiLinkParser::Link> WikiLinkParser::parse(std::u32string_view s, std::size_t a) {
  const std::size_t n = s.size();
  const std::size_t contentStart = a + 2;
  if (contentStart > n) return std::nullopt;
  // Link content holds no square bracket: no nesting.
  std::size_t close = contentStart;
  while (close < n && s[close] != U'[' && s[close] != U']') ++close;
  if (close + 1 >= n || s[close] != U']' || s[close + 1] != U']') return std::nullopt;

  // "\|" also separates the alias, so that a link can stand in a table cell.
  std::size_t partEnd = close;
  std::optional<std::size_t> aliasStart;
  for (std::size_t i = contentStart; i < close; ++i) {
    if (s[i] == U'|') {
      partEnd = (i > contentStart && s[i - 1] == U'\\') ? i - 1 : i;
      aliasStart = i + 1;
      break;
    }
  }

  std::string target;
  std::string heading;
  bool headingStarted = false;
  std::size_t separator = partEnd;
  for (std::size_t i = contentStart; i < partEnd; ++i) {
    std::string& out = headingStarted ? heading : target;
    const char32_t c = s[i];
    if (c == U'\\' && i + 1 < partEnd && s[i + 1] == U'/') {
      out.push_back('/');
      ++i;
    } else if (c == U'/' && !headingStarted) {
      headingStarted = true;
      separator = i;
    } else {
      appendUtf8(out, c);
    }
  }

  Link link;
  link.ref.target = collapseWhitespace(target);
  if (headingStarted) {
    std::string h = collapseWhitespace(heading);
    if (!h.empty()) link.ref.heading = std::move(h);
  }
  if (aliasStart) {
    std::string alias = collapseWhitespace(encodeUtf8(s.substr(*aliasStart, close - *aliasStart)));
    if (!alias.empty()) link.ref.alias = std::move(alias);
  }
  if (link.ref.target.empty() && !link.ref.heading) return std::nullopt;

  if (link.ref.alias) {
    link.display = *link.ref.alias;
  } else if (!link.ref.heading) {
    link.display = link.ref.target;
  } else if (link.ref.target.empty()) {
    link.display = *link.ref.heading;
  } else {
    link.display = link.ref.target + "/" + *link.ref.heading;
  }
  link.targetRange = {contentStart, separator};
  if (headingStarted) link.headingRange = ScalarRange{separator + 1, partEnd};
  link.end = close + 2;
  return link;
}

std::variant<std::string, HeadingLinkFailure> headingLinkText(
    std::string_view title, std::string_view heading,
    const std::vector<std::string>& earlierHeadings) {
  const std::string t = collapseWhitespace(title);
  const std::string h = collapseWhitespace(heading);
  if (t.empty()) return HeadingLinkFailure::untitled;
  if (h.empty()) return HeadingLinkFailure::unspellable;
  std::string text = "[[";
  for (char c : t) {
    if (c == '/') text += '\\';
    text += c;
  }
  text += "/" + h + "]]";
  const std::u32string scalars = decodeScalars(text);
  const auto link = WikiLinkParser::parse(scalars, 0);
  if (!link || link->end != scalars.size() || link->ref.alias || !link->ref.heading ||
      TitleKey::make(link->ref.target) != TitleKey::make(t) ||
      TitleKey::make(*link->ref.heading) != TitleKey::make(h))
    return HeadingLinkFailure::unspellable;
  const std::string headingKey = TitleKey::make(h);
  for (const std::string& earlier : earlierHeadings)
    if (TitleKey::make(earlier) == headingKey) return HeadingLinkFailure::repeated;
  return text;
}

}  // namespace kivo
