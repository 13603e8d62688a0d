#include "automation/text/edit_engine.h"

#include <algorithm>
#include <set>

#include "automation/base/automation_error.h"
#include "automation/text/text_occurrences.h"
#include "foundation/utf8.h"
#include "parser/note_parser.h"
#include "parser/scalar_text.h"

namespace kivo {

namespace {

bool isBlankByte(char c) { return c == ' ' || c == '\t' || c == '\v' || c == '\f' || c == '\r'; }

// A text's lines by line feeds, as byte ranges; the questions the placement rules ask of them.
class TextLines {
 public:
  TextLines(std::string_view text, const std::vector<std::size_t>& starts)
      : text_(text), starts_(starts) {}

  std::size_t count() const { return starts_.size(); }
  std::size_t start(std::size_t line) const {
    return line < starts_.size() ? starts_[line] : text_.size();
  }

  std::string_view content(std::size_t line) const {
    const std::size_t from = starts_[line];
    std::size_t end = start(line + 1);
    if (end > from && text_[end - 1] == '\n') --end;
    if (end > from && text_[end - 1] == '\r') --end;
    return text_.substr(from, end - from);
  }

  bool isBlank(std::size_t line) const {
    const std::string_view c = content(line);
    return std::all_of(c.begin(), c.end(), isBlankByte);
  }

  // Lines whose start lies in lo..hi.
  std::pair<std::size_t, std::size_t> linesStartingIn(std::size_t lo, std::size_t hi) const {
    const auto first = std::lower_bound(starts_.begin(), starts_.end(), lo) - starts_.begin();
    const auto last = std::lower_bound(starts_.begin(), starts_.end(), hi) - starts_.begin();
    return {static_cast<std::size_t>(first), static_cast<std::size_t>(last)};
  }

  std::optional<std::size_t> lastContentLineEnd(std::size_t lo, std::size_t hi) const {
    if (lo >= hi) return std::nullopt;
    const auto [first, last] = linesStartingIn(lo, hi);
    for (std::size_t line = last; line-- > first;)
      if (!isBlank(line)) return std::min(start(line + 1), hi);
    return std::nullopt;
  }

  std::optional<std::size_t> firstContentLineStart(std::size_t lo, std::size_t hi) const {
    if (lo >= hi) return std::nullopt;
    const auto [first, last] = linesStartingIn(lo, hi);
    for (std::size_t line = first; line < last; ++line)
      if (!isBlank(line)) return starts_[line];
    return std::nullopt;
  }

 private:
  std::string_view text_;
  const std::vector<std::size_t>& starts_;
};

bool isFootnoteDefinition(std::string_view line) {
  std::size_t at = 0;
  while (at < 3 && at < line.size() && line[at] == ' ') ++at;
  if (line.substr(at, 2) != "[^") return false;
  const std::size_t close = line.find(']', at + 2);
  return close != std::string_view::npos && close > at + 2 && close + 1 < line.size() &&
         line[close + 1] == ':';
}

// Moves an offset recorded by an earlier edit through the changes of a later one.
std::size_t movedOffset(std::size_t offset, const std::vector<EditEngine::Change>& ascending) {
  std::ptrdiff_t delta = 0;
  for (const EditEngine::Change& change : ascending) {
    const std::size_t removed = change.range.upper - change.range.lower;
    if (offset < change.range.lower || (offset == change.range.lower && removed > 0)) break;
    if (offset > change.range.lower && offset < change.range.upper)
      return static_cast<std::size_t>(static_cast<std::ptrdiff_t>(change.range.lower) + delta);
    delta +=
        static_cast<std::ptrdiff_t>(change.insert.size()) - static_cast<std::ptrdiff_t>(removed);
  }
  return static_cast<std::size_t>(static_cast<std::ptrdiff_t>(offset) + delta);
}

EditEngine::Change changeAt(ByteRange match, const EditAction& action) {
  switch (action.kind) {
    case EditAction::Kind::replace:
      return {match, action.text};
    case EditAction::Kind::insertAfter:
      return {{match.upper, match.upper}, action.text};
    case EditAction::Kind::insertBefore:
      return {{match.lower, match.lower}, action.text};
    case EditAction::Kind::delete_:
      break;
  }
  return {match, {}};
}

std::optional<int> firstLineHeadingLevel(std::string_view content) {
  if (content.empty()) return std::nullopt;
  for (const HeadingRef& heading : NoteParser::headingOutline(content)) {
    if (heading.line == 1) return heading.level;
    break;
  }
  return std::nullopt;
}

}  // namespace

EditEngine::Result EditEngine::apply(const std::vector<EditSpec>& edits, std::string_view text,
                                     const std::optional<NoteSections::Target>& target) {
  // A find or an edit text that is not UTF-8 would be read one way by the search and another
  // by the offsets: it is refused before anything is searched.
  for (const EditSpec& edit : edits) {
    if (!detail::isValidUtf8(edit.find))
      throw AutomationError(ErrorCode::usage, "The text to find is not valid UTF-8");
    if (!detail::isValidUtf8(edit.action.text))
      throw AutomationError(ErrorCode::usage, "The edit's text is not valid UTF-8");
  }
  // Ill-formed UTF-8 in the note is replaced once up front, so that every reported offset lies
  // on a scalar boundary of the returned text.
  std::string buffer = replacingInvalidUtf8(text);
  std::optional<ByteRange> confined;
  if (target) confined = NoteSections::parse(buffer).targetRange(*target);
  std::vector<Applied> applied;
  std::vector<bool> matched(edits.size(), false);
  for (std::size_t index = 0; index < edits.size(); ++index) {
    const EditSpec& edit = edits[index];
    const std::vector<ByteRange> matches =
        findTextOccurrences(edit.find, buffer, confined, edit.ignoreCase, edit.word,
                            edit.all ? std::nullopt : std::optional<std::int64_t>(1));
    if (matches.empty()) continue;
    matched[index] = true;
    const EditAction& action = edit.action;
    std::vector<Change> changes;
    changes.reserve(matches.size());
    for (const ByteRange& match : matches) changes.push_back(changeAt(match, action));
    std::ptrdiff_t net = 0;
    for (auto it = changes.rbegin(); it != changes.rend(); ++it) {
      buffer.replace(it->range.lower, it->range.upper - it->range.lower, it->insert);
      net += static_cast<std::ptrdiff_t>(it->insert.size()) -
             static_cast<std::ptrdiff_t>(it->range.upper - it->range.lower);
    }
    for (Applied& earlier : applied) earlier.offset = movedOffset(earlier.offset, changes);
    std::size_t offset = matches.front().lower;
    if (action.kind == EditAction::Kind::insertBefore) offset += action.text.size();
    applied.push_back({index, offset});
    if (confined)
      confined->upper =
          static_cast<std::size_t>(static_cast<std::ptrdiff_t>(confined->upper) + net);
  }
  const auto unmatched =
      static_cast<std::size_t>(std::count(matched.begin(), matched.end(), false));
  if (unmatched > 0) {
    JSONValue::Array listed;
    for (std::size_t index = 0; index < edits.size(); ++index)
      listed.emplace_back(JSONValue::Object{{"index", JSONValue(static_cast<std::int64_t>(index))},
                                            {"matched", JSONValue(bool(matched[index]))}});
    throw AutomationError(ErrorCode::notFound,
                          "No match for " + std::to_string(unmatched) + " of " +
                              std::to_string(edits.size()) + " edits; nothing was written.",
                          JSONValue(JSONValue::Object{{"edits", JSONValue(std::move(listed))}}));
  }
  return {std::move(buffer), std::move(applied)};
}

std::string_view lineEnding(std::string_view text, const std::vector<std::size_t>& lineStarts) {
  if (lineStarts.size() < 2) return "\n";
  const std::size_t feed = lineStarts[1] - 1;
  return feed > 0 && text[feed - 1] == '\r' ? "\r\n" : "\n";
}

std::size_t notePrependOffset(bool atEnd, std::string_view text,
                              const std::vector<std::size_t>& lineStarts, TagPosition tags) {
  const TextLines lines(text, lineStarts);
  const std::size_t n = lines.count();
  const std::size_t t = NoteParser::frontMatterLineCount(text);
  if (t >= n) return text.size();
  std::set<std::size_t> tagOnly;
  for (int line : NoteParser::tagOnlyLines(text))
    if (line >= 0) tagOnly.insert(static_cast<std::size_t>(line));

  std::size_t i = t + 1;
  while (i < n && tagOnly.count(i)) ++i;
  const bool found = i < n;

  std::vector<bool> footnote(n, false);
  bool previousMarked = false;
  for (std::size_t line = t; line < n; ++line) {
    if (lines.isBlank(line)) continue;
    const std::string_view content = lines.content(line);
    const bool indented = content.substr(0, 1) == "\t" || content.substr(0, 4) == "    ";
    footnote[line] = isFootnoteDefinition(content) || (previousMarked && indented);
    previousMarked = footnote[line];
  }

  const std::size_t g = tags == TagPosition::bottom ? t : i - 1;
  std::size_t j = n - 1;
  while (j > g && (lines.isBlank(j) || tagOnly.count(j) || footnote[j])) --j;

  if (atEnd) return lines.start(j + 1);
  if (tags == TagPosition::bottom && j == t) return lines.start(t + 1);
  return found ? lines.start(i) : text.size();
}

std::optional<std::size_t> lastContentLineEnd(std::string_view text,
                                              const std::vector<std::size_t>& lineStarts,
                                              std::size_t lower, std::size_t upper) {
  return TextLines(text, lineStarts).lastContentLineEnd(lower, upper);
}

Insertion insertIntoNote(std::string_view content, bool atEnd,
                         const std::optional<NoteSections::Target>& target, std::string_view text,
                         TagPosition tags) {
  const std::vector<std::size_t> starts = utf8LineStarts(text);
  std::size_t e = 0;
  if (!target) {
    e = notePrependOffset(atEnd, text, starts, tags);
  } else {
    const NoteSections sections = NoteSections::parse(text);
    const ByteRange range = sections.targetRange(*target);
    if (atEnd) {
      e = TextLines(text, starts)
              .lastContentLineEnd(range.lower, range.upper)
              .value_or(range.lower);
    } else if (target->kind == NoteSections::Target::Kind::section) {
      e = sections.sections[target->index].headingEnd;
    } else {
      e = range.lower;
    }
  }
  if (content.empty()) return {std::string(text), e};
  const std::string_view ending = lineEnding(text, starts);
  std::string insertion;
  if (e > 0 && text[e - 1] != '\n') insertion += ending;
  const std::size_t leading = insertion.size();
  insertion += content;
  if (content.back() != '\n') insertion += ending;
  std::string result(text);
  result.insert(e, insertion);
  return {std::move(result), e + leading};
}

std::string replaceSectionText(std::string_view content, std::string_view text,
                               const std::optional<NoteSections::Target>& target) {
  if (!target) return std::string(content);
  const NoteSections sections = NoteSections::parse(text);
  const ByteRange range = sections.targetRange(*target);
  const std::optional<int> heading = firstLineHeadingLevel(content);
  if (target->kind != NoteSections::Target::Kind::section) {
    if (heading)
      throw AutomationError(ErrorCode::usage, "Preamble content must not begin with a heading");
  } else if (!content.empty()) {
    const int level = sections.sections[target->index].level;
    if (heading != level)
      throw AutomationError(ErrorCode::usage,
                            "Content must begin with the section's heading line (a level-" +
                                std::to_string(level) + " heading)");
  }
  if (content.empty())
    return std::string(text.substr(0, range.lower)) + std::string(text.substr(range.upper));

  const std::vector<std::size_t> starts = utf8LineStarts(text);
  const TextLines lines(text, starts);
  const std::vector<std::size_t> contentStarts = utf8LineStarts(content);
  const TextLines contentLines(content, contentStarts);
  const auto contentFirst = contentLines.firstContentLineStart(0, content.size());
  const auto contentLast = contentLines.lastContentLineEnd(0, content.size());
  const bool leadingBlank = !contentFirst || *contentFirst != 0;
  const bool trailingBlank = !contentLast || *contentLast < content.size();
  const std::size_t w =
      leadingBlank ? range.lower
                   : lines.firstContentLineStart(range.lower, range.upper).value_or(range.lower);
  const std::size_t b =
      trailingBlank ? range.upper
                    : lines.lastContentLineEnd(range.lower, range.upper).value_or(range.upper);
  std::string written(content);
  if (w < b && content.back() != '\n' && text[b - 1] == '\n')
    written += (b >= w + 2 && text[b - 2] == '\r') ? "\r\n" : "\n";
  return std::string(text.substr(0, w)) + written + std::string(text.substr(b));
}

}  // namespace kivo
