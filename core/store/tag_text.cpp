/*
 * Edits note texts around their tags and answers questions about tag paths by comparing keys.
 * Removing and renaming share one course: normalise the line endings, let NoteParser locate the
 * tags, split the text into lines of scalars, edit each line from its end backwards, and join the
 * lines again. Renaming then parses its own output and accepts it only if the expected tags come
 * back. TagMove maps single paths and can serve as the mapping for such a rename.
 */
#include "store/tag_text.h"

#include <algorithm>
#include <map>
#include <set>

#include "db/store_error.h"
#include "foundation/canonical_key.h"
#include "foundation/collapse_whitespace.h"
#include "foundation/text_normalization.h"
#include "foundation/text_offsets.h"
#include "parser/inline_scanner.h"
#include "parser/note_parser.h"
#include "parser/scalar_text.h"
#include "parser/tag_scanner.h"

namespace kivo {
namespace {

constexpr char32_t kByteOrderMark = 0xFEFF;

// Lines split at every LF, empty lines kept: n line feeds give n + 1 lines.
std::vector<std::u32string> scalarLines(std::string_view text) {
  // Decoded first so that an index into a line counts scalars, the unit in which the parser's
  // ranges are applied below; byte indexes would drift after the first non-ASCII character.
  const std::u32string all = decodeScalars(text);
  std::vector<std::u32string> lines;
  std::size_t start = 0;
  while (true) {
    const std::size_t end = all.find(U'\n', start);
    // The rest after the last feed is always added, so even an empty text gives one empty line,
    // and markOffset may look at lines[0].
    if (end == std::u32string::npos) {
      lines.push_back(all.substr(start));
      return lines;
    }
    lines.push_back(all.substr(start, end - start));
    start = end + 1;
  }
}

std::string joinLines(const std::vector<std::u32string>& lines) {
  std::string text;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    // Feeds go between lines only, which makes this the inverse of scalarLines: "a" and an empty
    // line give "a\n". No lines at all give an empty text.
    if (i > 0) text.push_back('\n');
    appendUtf8(text, lines[i]);
  }
  return text;
}

// The parser counts first-line positions after a byte order mark; the mark stays in the text.
std::size_t markOffset(const std::vector<std::u32string>& lines, std::size_t line) {
  // In a first line made of the mark and "#a", the parser puts the tag at 0 while it sits at index
  // 1 here. Without the 1 an edit would cut the mark and leave the "a".
  return line == 0 && !lines[0].empty() && lines[0][0] == kByteOrderMark ? 1 : 0;
}

std::vector<std::string> splitComponents(std::string_view path) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    // Empty components are dropped, so "a//b/" gives "a" and "b" and the count matches the names
    // that remain.
    if (end > start) parts.emplace_back(path.substr(start, end - start));
    start = end + 1;
  }
  return parts;
}

// Index of the line that closes the front matter. The parser reports the line after it.
std::optional<std::size_t> frontMatterClose(std::string_view text) {
  const auto end = NoteParser::frontMatterEnd(NoteParser::lines(text));
  if (!end || *end == 0) return std::nullopt;
  return *end - 1;
}

// The occurrences of a parse, grouped by line, each line's from the last to the first so that
// an edit never shifts one still to be made.
std::map<int, std::vector<NoteParser::TagOccurrence>> byLineFromTheEnd(
    std::vector<NoteParser::TagOccurrence> occurrences) {
  std::map<int, std::vector<NoteParser::TagOccurrence>> grouped;
  for (auto& occurrence : occurrences) grouped[occurrence.line].push_back(std::move(occurrence));
  // In "#a #b" the ranges start at 0 and 3. Editing the one at 3 first leaves the one at 0 valid,
  // whatever length the new text has.
  for (auto& [line, list] : grouped)
    std::stable_sort(list.begin(), list.end(),
                     [](const auto& a, const auto& b) { return a.range.lower > b.range.lower; });
  return grouped;
}

// Names in parse order with repeats kept, so that textRenamingTags compares order and number as
// well as spelling.
std::vector<std::string> occurrenceNames(std::string_view text) {
  std::vector<std::string> names;
  for (auto& occurrence : NoteParser::parse(text, false, false).tagOccurrences)
    names.push_back(std::move(occurrence.name));
  return names;
}

}  // namespace

std::string tagKey(std::string_view path) {
  const std::string normalized = normalizedTagPath(path);
  return normalized.empty() ? std::string() : CanonicalKey::make(normalized);
}

bool isInTagSubtree(std::string_view key, std::string_view rootKey) noexcept {
  // Compares bytes, so both arguments must be keys already. The length test comes first and keeps
  // the index in range: "work/x" has '/' at index 4, "workshop" has 's' there.
  if (key.size() == rootKey.size()) return key == rootKey;
  return key.size() > rootKey.size() && key[rootKey.size()] == '/' &&
         key.substr(0, rootKey.size()) == rootKey;
}

std::string insertText(std::string_view insert, std::string_view noteText, TagPosition position) {
  if (position == TagPosition::top) return textPrepending(insert, noteText);
  std::string text(noteText);
  // The feed is added even if the text ends in one, so "a\n" with "#x" becomes "a\n\n#x".
  text.push_back('\n');
  text += insert;
  return text;
}

std::string textPrepending(std::string_view insert, std::string_view noteText) {
  const std::string normalized = TextNormalization::normalizeLineEndings(std::string(noteText));
  std::vector<std::u32string> lines = scalarLines(normalized);
  const std::optional<std::size_t> close = frontMatterClose(normalized);
  // "Title" alone has one line, so index 1 appends and gives "Title\n#x". The minimum keeps the
  // position valid when the closing line of front matter is the last line.
  const std::size_t index = std::min(close ? *close + 1 : std::size_t{1}, lines.size());
  lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(index), decodeScalars(insert));
  return joinLines(lines);
}

std::int64_t headerEndOffset(std::string_view noteText) {
  std::size_t lineCount =
      1 + static_cast<std::size_t>(std::count(noteText.begin(), noteText.end(), '\n'));
  const std::size_t header = std::min(frontMatterClose(noteText).value_or(0), lineCount - 1);
  std::size_t end = 0;
  // During the loop `end` is the start of the current line; on leaving it is the byte offset where
  // the header line ends. "Title\nbody" stops at once with 5.
  for (std::size_t line = 0;; ++line) {
    const std::size_t feed = noteText.find('\n', end);
    if (feed == std::string_view::npos) {
      end = noteText.size();
      break;
    }
    if (line == header) {
      end = feed;
      break;
    }
    end = feed + 1;
  }
  // The search works in bytes, so the result is converted: for "é\nx" the feed is at byte 2 but at
  // UTF-16 offset 1.
  return TextOffsets::utf16Offset(static_cast<std::int64_t>(end), noteText);
}

std::vector<std::string> missingTagLiterals(const std::vector<std::string>& carried,
                                            const std::vector<std::string>& requested,
                                            const std::optional<RequiredTag>& required) {
  std::vector<std::string> literals;
  std::vector<std::string> working = carried;
  std::vector<std::string> workingKeys;
  for (const std::string& path : carried) workingKeys.push_back(CanonicalKey::make(path));
  for (const std::string& path : requested) {
    // Validated before the duplicate check, so a path that cannot be written throws even if its
    // key is already carried.
    ValidatedTag tag = validatedTag(path);
    std::string key = CanonicalKey::make(tag.path);
    if (std::find(workingKeys.begin(), workingKeys.end(), key) != workingKeys.end()) continue;
    working.push_back(tag.path);
    workingKeys.push_back(std::move(key));
    literals.push_back(std::move(tag.literal));
  }
  if (required) {
    // `working` includes the tags just requested, so a request for "work/x" already satisfies a
    // required "work" and no second literal is added.
    const bool present = std::any_of(working.begin(), working.end(), [&](const std::string& path) {
      return isInTagSubtree(tagKey(path), required->key);
    });
    if (!present) literals.push_back(validatedTag(required->path).literal);
  }
  return literals;
}

std::optional<std::string> textRemovingTags(std::string_view noteText, const TagPredicate& select) {
  const std::string normalized = TextNormalization::normalizeLineEndings(std::string(noteText));
  std::vector<NoteParser::TagOccurrence> kept;
  for (auto& occurrence : NoteParser::parse(normalized, false, false).tagOccurrences)
    if (select(occurrence.name)) kept.push_back(std::move(occurrence));
  if (kept.empty()) return std::nullopt;

  std::vector<std::u32string> lines = scalarLines(normalized);
  std::vector<std::size_t> emptied;
  for (const auto& [index, occurrences] : byLineFromTheEnd(std::move(kept))) {
    if (index < 0 || static_cast<std::size_t>(index) >= lines.size()) continue;
    const auto lineIndex = static_cast<std::size_t>(index);
    std::u32string& line = lines[lineIndex];
    const std::size_t base = markOffset(lines, lineIndex);
    for (const auto& occurrence : occurrences) {
      std::size_t s = occurrence.range.lower + base;
      std::size_t e = std::min(occurrence.range.upper + base, line.size());
      if (s >= e) continue;
      // One neighbouring space goes with the tag: the one before it, else the one after it.
      if (s > base && isWhitespaceScalar(line[s - 1])) {
        --s;
      } else if (e < line.size() && isWhitespaceScalar(line[e])) {
        ++e;
      }
      line.erase(s, e - s);
    }
    // Only lines with a selected tag get here, so blank lines elsewhere stay. Removal waits until
    // the loop ends because the occurrences still refer to the original line numbers.
    if (line.empty() || isEmptyLine(line, base)) emptied.push_back(lineIndex);
  }
  // The map visits lines in ascending order, so going backwards erases the highest index first and
  // keeps the others valid.
  for (auto it = emptied.rbegin(); it != emptied.rend(); ++it)
    lines.erase(lines.begin() + static_cast<std::ptrdiff_t>(*it));
  return joinLines(lines);
}

std::optional<std::string> textRenamingTags(std::string_view noteText, const TagMapping& mapping) {
  const std::string normalized = TextNormalization::normalizeLineEndings(std::string(noteText));
  std::vector<NoteParser::TagOccurrence> occurrences =
      NoteParser::parse(normalized, false, false).tagOccurrences;

  std::vector<std::string> oldNames;
  std::vector<std::string> expected;
  std::map<std::pair<int, std::size_t>, std::string> newNames;  // by line and range start
  for (const auto& occurrence : occurrences) {
    oldNames.push_back(occurrence.name);
    std::optional<std::string> renamed = mapping(occurrence.name);
    if (renamed) newNames[{occurrence.line, occurrence.range.lower}] = *renamed;
    // Unmapped names are expected too, so the final comparison also notices a neighbouring tag
    // that a new literal would change.
    expected.push_back(renamed ? std::move(*renamed) : occurrence.name);
  }
  if (newNames.empty()) return std::nullopt;

  const auto grouped = byLineFromTheEnd(std::move(occurrences));
  // Each pass starts again from the normalised text. The second writes every mapped occurrence
  // with a closing hash, not just the one that failed to parse back.
  for (const bool closingHash : {false, true}) {
    std::vector<std::u32string> lines = scalarLines(normalized);
    for (const auto& [index, list] : grouped) {
      if (index < 0 || static_cast<std::size_t>(index) >= lines.size()) continue;
      const auto lineIndex = static_cast<std::size_t>(index);
      std::u32string& line = lines[lineIndex];
      const std::size_t base = markOffset(lines, lineIndex);
      for (const auto& occurrence : list) {
        const auto found = newNames.find({occurrence.line, occurrence.range.lower});
        if (found == newNames.end()) continue;
        const std::string literal =
            closingHash ? "#" + found->second + "#" : validatedTag(found->second).literal;
        const std::size_t s = std::min(occurrence.range.lower + base, line.size());
        const std::size_t e = std::min(occurrence.range.upper + base, line.size());
        line.replace(s, e - s, decodeScalars(literal));
      }
    }
    std::string text = joinLines(lines);
    if (occurrenceNames(text) == expected) return text;
  }
  // An unmapped name is found in oldNames, so only a new name can be reported. When the text
  // already carried every new name, the empty path below is thrown instead.
  for (const std::string& name : expected)
    if (std::find(oldNames.begin(), oldNames.end(), name) == oldNames.end())
      throw StoreError::invalidTag(name);
  throw StoreError::invalidTag("");
}

TagMove TagMove::of(std::string_view oldPath, std::string_view newPath) {
  const std::string from = normalizedTagPath(oldPath);
  TagMove move;
  move.key = CanonicalKey::make(from);
  // An old path without components leaves 0 here, which movedPath takes as matching nothing.
  move.components = splitComponents(from).size();
  move.target = normalizedTagPath(newPath);
  return move;
}

std::optional<std::string> TagMove::movedPath(std::string_view path) const {
  const std::vector<std::string> parts = splitComponents(normalizedTagPath(path));
  if (components < 1 || parts.size() < components) return std::nullopt;
  // The head is compared by key, the tail copied as spelled. With "work" renamed to "job/big",
  // "work/x/Y" has the head "work" and becomes "job/big/x/Y"; "workshop" has a different head and
  // gives nothing.
  std::string head;
  for (std::size_t i = 0; i < components; ++i) {
    if (i > 0) head.push_back('/');
    head += parts[i];
  }
  if (CanonicalKey::make(head) != key) return std::nullopt;
  std::string moved = target;
  for (std::size_t i = components; i < parts.size(); ++i) {
    // With an empty target no slash is put in front, so "work/x" becomes "x".
    if (!moved.empty()) moved.push_back('/');
    moved += parts[i];
  }
  return moved;
}

std::optional<std::string> movedTagPath(std::string_view path, std::string_view oldPath,
                                        std::string_view newPath) {
  return TagMove::of(oldPath, newPath).movedPath(path);
}

bool isTagIntoOwnSubtree(std::string_view path, std::string_view target) {
  const std::string pathKey = tagKey(path);
  const std::string targetKey = tagKey(target);
  // Equal keys are let through, so a tag can be respelled in place. "work" to "work/x" is true,
  // "work/x" to "work" is false.
  if (pathKey.empty() || pathKey == targetKey) return false;
  return isInTagSubtree(targetKey, pathKey);
}

std::string tagPinKey(std::string_view pin) {
  if (pin.starts_with('#')) pin.remove_prefix(1);
  // A lone "#" is already empty by now, so the second test fails and nothing is removed twice.
  if (pin.ends_with('#')) pin.remove_suffix(1);
  return tagKey(pin);
}

PinsOfText tagKeysOfText(const std::vector<std::string>& pins, std::string_view text) {
  PinsOfText result;
  if (pins.empty()) return result;
  std::set<std::string> keys;
  for (const auto& tag : NoteParser::metadata(text).tags) {
    // Ancestors are added so that a pin on "work" matches a text tagged "work/x".
    for (const auto& path : TagScanner::ancestorPaths(tag)) keys.insert(CanonicalKey::make(path));
  }
  for (const auto& pin : pins) {
    (keys.contains(tagPinKey(pin)) ? result.carried : result.notCarried).push_back(pin);
  }
  return result;
}

}  // namespace kivo
