#include "store/link_rewrite.h"

#include <algorithm>
#include <map>

#include "foundation/collapse_whitespace.h"
#include "foundation/text_normalization.h"
#include "foundation/title_key.h"
#include "parser/note_parser.h"
#include "store/note_store.h"

namespace kivo {

LinkTargetState LinkTargetState::fromText(std::string_view text, Timestamp modifiedAt) {
  const NoteParser::Builder parse = NoteParser::parse(text, false, false);
  LinkTargetState state;
  state.title = parse.title;
  for (const HeadingRef& heading : parse.headings) {
    state.headings.push_back(heading.text);
    state.headingLevels.push_back(heading.level);
  }
  state.emptyHeadingLevels = parse.emptyHeadingLevels;
  state.modifiedAt = modifiedAt;
  return state;
}

LinkTargetState LinkTargetState::fromFields(std::string title, std::vector<std::string> headings,
                                            std::vector<int> emptyHeadingLevels,
                                            Timestamp modifiedAt) {
  LinkTargetState state;
  state.title = std::move(title);
  state.headingLevels.assign(headings.size(), 1);
  state.headings = std::move(headings);
  state.emptyHeadingLevels = std::move(emptyHeadingLevels);
  state.modifiedAt = modifiedAt;
  return state;
}

std::vector<std::string> LinkTargetState::keys() const {
  std::vector<std::string> keys{TitleKey::make(title)};
  for (const std::string& heading : headings) keys.push_back(TitleKey::make(heading));
  return keys;
}

bool WikiLinkRewriteRule::matches(std::string_view linkTargetKey,
                                  const std::optional<std::string>& linkHeading) const {
  const bool headingHit = linkHeading && heading && TitleKey::make(*linkHeading) == heading->oldKey;
  if (!linkTargetKey.empty()) {
    if (!targetKey || *targetKey != linkTargetKey) return false;
    return newTitle.has_value() || headingHit;
  }
  return sameNote && headingHit;
}

namespace {

std::u32string escapedSlashes(std::u32string_view text) {
  std::u32string out;
  for (char32_t c : text) {
    if (c == U'/') out.push_back(U'\\');
    out.push_back(c);
  }
  return out;
}

std::u32string_view slice(std::u32string_view line, std::size_t from, std::size_t to) {
  return line.substr(from, to - from);
}

}  // namespace

std::u32string LinkRewrites::replacingCore(std::u32string_view range,
                                           std::u32string_view replacement) {
  std::size_t lead = 0;
  while (lead < range.size() && isWhitespaceScalar(range[lead])) ++lead;
  std::size_t trail = range.size();
  while (trail > lead && isWhitespaceScalar(range[trail - 1])) --trail;
  std::u32string out(range.substr(0, lead));
  out += replacement;
  out += range.substr(trail);
  return out;
}

std::optional<std::u32string> LinkRewrites::rewrittenLink(const WikiLinkParser::Link& link,
                                                          std::u32string_view line,
                                                          std::size_t offset,
                                                          const WikiLinkRewriteRule& rule) {
  const WikiLinkRef& ref = link.ref;
  if (!rule.matches(TitleKey::make(ref.target), ref.heading)) return std::nullopt;

  const std::optional<std::string> newTitle = ref.target.empty() ? std::nullopt : rule.newTitle;
  std::optional<std::string> newHeading;
  if (ref.heading && rule.heading && TitleKey::make(*ref.heading) == rule.heading->oldKey)
    newHeading = rule.heading->newText;

  const std::size_t titleStart = offset + link.targetRange.lower;
  const std::size_t titleEnd = offset + link.targetRange.upper;
  const std::size_t end = offset + link.end;
  if (titleStart < 2 || titleEnd > end || end > line.size()) return std::nullopt;

  std::u32string out(slice(line, titleStart - 2, titleStart));
  const std::u32string_view titlePart = slice(line, titleStart, titleEnd);
  if (newTitle) {
    out += LinkRewrites::replacingCore(titlePart, escapedSlashes(decodeScalars(*newTitle)));
  } else {
    out += titlePart;
  }
  std::size_t restStart = titleEnd;
  if (link.headingRange) {
    const std::size_t headingStart = offset + link.headingRange->lower;
    const std::size_t headingEnd = offset + link.headingRange->upper;
    out += slice(line, titleEnd, headingStart);
    const std::u32string_view headingPart = slice(line, headingStart, headingEnd);
    if (newHeading) {
      // Keep the writer's habit: escape slashes only where the old heading already did.
      const std::u32string replacement = decodeScalars(*newHeading);
      const bool escaped = headingPart.find(U"\\/") != std::u32string_view::npos;
      out += LinkRewrites::replacingCore(headingPart,
                                         escaped ? escapedSlashes(replacement) : replacement);
    } else {
      out += headingPart;
    }
    restStart = headingEnd;
  }
  out += slice(line, restStart, end);

  // A new text the link syntax cannot hold must not turn the link into something else.
  const auto reread = WikiLinkParser::parse(out, 0);
  if (!reread || reread->end != out.size()) return std::nullopt;
  if (TitleKey::make(reread->ref.target) != TitleKey::make(newTitle ? *newTitle : ref.target))
    return std::nullopt;
  const std::optional<std::string>& expectedHeading = newHeading ? newHeading : ref.heading;
  if (reread->ref.heading.has_value() != expectedHeading.has_value()) return std::nullopt;
  if (expectedHeading && TitleKey::make(*reread->ref.heading) != TitleKey::make(*expectedHeading))
    return std::nullopt;
  if (reread->ref.alias != ref.alias) return std::nullopt;
  return out;
}

std::optional<std::string> LinkRewrites::rewrittenText(std::string_view text,
                                                       const WikiLinkRewriteRule& rule) {
  const std::string normalized = TextNormalization::normalizeLineEndings(std::string(text));
  const NoteParser::Builder parse = NoteParser::parse(normalized, false, false);
  if (parse.wikiLinkOccurrences.empty()) return std::nullopt;

  std::vector<std::string_view> lines;
  for (std::size_t start = 0;;) {
    const std::size_t feed = normalized.find('\n', start);
    if (feed == std::string::npos) {
      lines.push_back(std::string_view(normalized).substr(start));
      break;
    }
    lines.push_back(std::string_view(normalized).substr(start, feed - start));
    start = feed + 1;
  }

  // Each line is rewritten from its last link backwards, so that a longer or shorter
  // replacement never moves a link still to come.
  std::map<int, std::vector<const WikiLinkParser::Link*>> linksByLine;
  for (const auto& occurrence : parse.wikiLinkOccurrences)
    linksByLine[occurrence.line].push_back(&occurrence.link);

  std::vector<std::string> rewritten(lines.size());
  std::vector<bool> touched(lines.size(), false);
  bool changed = false;
  for (auto& [index, links] : linksByLine) {
    if (index < 0 || static_cast<std::size_t>(index) >= lines.size()) continue;
    std::stable_sort(links.begin(), links.end(),
                     [](const auto* a, const auto* b) { return a->end > b->end; });
    std::u32string line = decodeScalars(lines[index]);
    // The parser counts the first line's positions after a byte order mark.
    const std::size_t offset = index == 0 && !line.empty() && line[0] == 0xFEFF ? 1 : 0;
    bool lineChanged = false;
    for (const WikiLinkParser::Link* link : links) {
      auto replacement = LinkRewrites::rewrittenLink(*link, line, offset, rule);
      if (!replacement) continue;
      const std::size_t from = offset + link->targetRange.lower - 2;
      line.replace(from, offset + link->end - from, *replacement);
      lineChanged = true;
    }
    if (lineChanged) {
      rewritten[index] = encodeUtf8(line);
      touched[index] = true;
      changed = true;
    }
  }
  if (!changed) return std::nullopt;

  std::string out;
  out.reserve(normalized.size() + 64);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out.push_back('\n');
    if (touched[i]) {
      out += rewritten[i];
    } else {
      out += lines[i];
    }
  }
  return out;
}

}  // namespace kivo
