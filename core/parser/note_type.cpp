/*
 * Maps note types to their names and back, converts them to and from JSON, and edits a note's text
 * so that it carries the requested type tag. Name lookups rest on one table with a row per type.
 * Rewriting finds the tags with the note parser, edits the text as lines of scalars and joins the
 * lines again; the verified form parses the result once more and drops it when another type is
 * read back. A separate diff reduces an old and a new text to one replacement.
 */
#include "parser/note_type.h"

#include <algorithm>
#include <map>

#include "foundation/canonical_key.h"
#include "foundation/collapse_whitespace.h"
#include "foundation/search_unicode.h"
#include "foundation/text_normalization.h"
#include "foundation/utf8.h"
#include "parser/note_parser.h"

namespace kivo {

namespace {

// Every name of a note type, in the order of the enumeration.
struct NoteTypeNames {
  NoteType type;
  std::string_view raw;    // database column and JSON
  std::string_view tag;    // what follows "#" in the text
  std::string_view title;  // shown to users
};

constexpr NoteTypeNames kNoteTypeNames[] = {
    {NoteType::idea, "idea", "idea", "Idea"},
    {NoteType::log, "log", "log", "Log"},
    {NoteType::reference, "reference", "ref", "Reference"},
};
// Guards only the number of rows. Their order must also follow the enumeration, because namesOf
// uses the value as an index.
static_assert(std::size(kNoteTypeNames) == allNoteTypes.size());

// A value outside the enumeration reads as the first type.
const NoteTypeNames& namesOf(NoteType type) {
  const auto index = static_cast<std::size_t>(type);
  return kNoteTypeNames[index < std::size(kNoteTypeNames) ? index : 0];
}

}  // namespace

std::string_view rawValue(NoteType type) { return namesOf(type).raw; }

// The match is exact and case-sensitive, and on the raw column only: "reference" is found, "ref"
// is not.
std::optional<NoteType> noteTypeFromRawValue(std::string_view raw) {
  for (const NoteTypeNames& names : kNoteTypeNames)
    if (names.raw == raw) return names.type;
  return std::nullopt;
}

std::string_view tagName(NoteType type) { return namesOf(type).tag; }

std::string_view title(NoteType type) { return namesOf(type).title; }

std::optional<NoteType> noteTypeFromTag(std::string_view name) {
  // Only the input is brought to canonical form, so the tag column of the table must already hold
  // canonical keys.
  const std::string key = CanonicalKey::make(name);
  for (NoteType type : allNoteTypes)
    if (key == tagName(type)) return type;
  return std::nullopt;
}

bool isTypeTag(std::string_view name) { return noteTypeFromTag(name).has_value(); }

std::optional<NoteType> noteTypeFromTags(const std::vector<std::string>& names) {
  for (const std::string& name : names)
    if (auto type = noteTypeFromTag(name)) return type;
  return std::nullopt;
}

namespace {

// One body serves both JSON flavours. A value that is not a string already throws in get, and on
// either failure the target keeps its old value.
template <typename Json>
void typeFromJson(const Json& j, NoteType& type) {
  const auto raw = j.template get<std::string>();
  auto parsed = noteTypeFromRawValue(raw);
  if (!parsed) throw Json::other_error::create(501, "unknown note type \"" + raw + "\"", &j);
  type = *parsed;
}

// An empty line is blank too, since all_of holds for an empty range.
bool isBlankLine(std::u32string_view line) {
  return std::all_of(line.begin(), line.end(), isWhitespaceScalar);
}

}  // namespace

void to_json(nlohmann::json& j, NoteType type) { j = std::string(rawValue(type)); }
void from_json(const nlohmann::json& j, NoteType& type) { typeFromJson(j, type); }
void to_json(nlohmann::ordered_json& j, NoteType type) { j = std::string(rawValue(type)); }
void from_json(const nlohmann::ordered_json& j, NoteType& type) { typeFromJson(j, type); }

// The first type tag in the note is kept and renamed if needed, and later ones are removed;
// without a requested type all of them go. When the note has none, the new tag is appended as a
// paragraph of its own.
std::string NoteTypeText::rewriteText(std::optional<NoteType> type, std::string_view text) {
  const std::string normalized = TextNormalization::normalizeLineEndings(std::string(text));
  std::vector<NoteParser::TagOccurrence> found;
  for (NoteParser::TagOccurrence& tag : NoteParser::parse(normalized, false, false).tagOccurrences)
    if (isTypeTag(tag.name)) found.push_back(std::move(tag));
  // The steps below take found[0] as the first tag of the note, so the order must be by line and
  // then by position.
  std::stable_sort(found.begin(), found.end(), [](const auto& a, const auto& b) {
    return a.line != b.line ? a.line < b.line : a.range.lower < b.range.lower;
  });

  std::string result;
  if (found.empty()) {
    if (!type) return std::string(text);
    // Trailing line breaks are dropped so that one blank line precedes the tag: "Body\n\n\n"
    // becomes "Body\n\n#idea", and a text of line breaks alone becomes just "#idea".
    std::string body = normalized;
    while (!body.empty() && body.back() == '\n') body.pop_back();
    result = body.empty() ? "#" + std::string(tagName(*type))
                          : body + "\n\n#" + std::string(tagName(*type));
  } else {
    if (found.size() == 1 && type && noteTypeFromTag(found[0].name) == type)
      return std::string(text);

    std::vector<std::u32string> lines;
    {
      // A final line break yields a last empty line, so joining restores it. The list has at least
      // one entry even for empty text, which makes lines[0] valid below.
      const std::u32string all = decodeScalars(normalized);
      std::size_t start = 0;
      while (true) {
        const std::size_t end = all.find(U'\n', start);
        if (end == std::u32string::npos) {
          lines.push_back(all.substr(start));
          break;
        }
        lines.push_back(all.substr(start, end - start));
        start = end + 1;
      }
    }
    // The parser leaves a leading byte order mark out of its positions.
    const std::size_t shift = !lines[0].empty() && lines[0][0] == 0xFEFF ? 1 : 0;
    auto shifted = [&](const NoteParser::TagOccurrence& tag) {
      const std::size_t s = tag.line == 0 ? shift : 0;
      return ScalarRange{tag.range.lower + s, tag.range.upper + s};
    };

    // Without a requested type this stays empty, and an index never equals an empty optional, so
    // each tag found goes into removals.
    const std::optional<std::size_t> kept = type ? std::optional<std::size_t>(0) : std::nullopt;
    std::map<int, std::vector<ScalarRange>> removals;
    for (std::size_t i = 0; i < found.size(); ++i)
      if (i != kept) removals[found[i].line].push_back(shifted(found[i]));

    std::vector<bool> emptied(lines.size(), false);
    for (auto& [index, ranges] : removals) {
      if (index < 0 || static_cast<std::size_t>(index) >= lines.size()) continue;
      std::u32string& line = lines[static_cast<std::size_t>(index)];
      // Erasing from right to left keeps the ranges still to come on this line valid.
      std::sort(ranges.begin(), ranges.end(),
                [](const ScalarRange& a, const ScalarRange& b) { return a.lower > b.lower; });
      for (ScalarRange r : ranges) {
        r.upper = std::min(r.upper, line.size());
        if (r.lower >= r.upper) continue;
        // One neighbouring space goes with the tag, the one before it if there is one: "a #log b"
        // becomes "a b", and "#log b" becomes "b".
        if (r.lower > 0 && isWhitespaceScalar(line[r.lower - 1])) {
          --r.lower;
        } else if (r.upper < line.size() && isWhitespaceScalar(line[r.upper])) {
          ++r.upper;
        }
        line.erase(r.lower, r.upper - r.lower);
      }
      // A line left with only a list marker counts as emptied as well: "- #log" shrinks to "-" and
      // is dropped.
      emptied[static_cast<std::size_t>(index)] = isEmptyLine(line, 0);
    }

    // A removed type tag leaves neither a double blank line nor a trailing blank line behind.
    std::vector<bool> deleted(lines.size(), false);
    for (std::size_t i = 0; i < lines.size(); ++i) {
      if (!emptied[i]) continue;
      deleted[i] = true;
      const bool last = i + 1 == lines.size();
      // For the lines "a", "", "#log", "", "b" the blank line before the tag goes too, leaving one
      // between "a" and "b". Testing last first keeps i + 1 within the list.
      if ((last || emptied[i + 1] || isBlankLine(lines[i + 1])) && i > 0 && !deleted[i - 1] &&
          isBlankLine(lines[i - 1]))
        deleted[i - 1] = true;
    }

    // Renaming comes after the removals. The kept tag is the first in the note, so whatever was
    // erased on its line lay to its right and its range still holds.
    if (kept && noteTypeFromTag(found[*kept].name) != type) {
      const NoteParser::TagOccurrence& tag = found[*kept];
      std::u32string& line = lines[static_cast<std::size_t>(tag.line)];
      const ScalarRange r = shifted(tag);
      if (r.upper <= line.size())
        line.replace(r.lower, r.size(), decodeScalars("#" + std::string(tagName(*type))));
    }

    bool first = true;
    for (std::size_t i = 0; i < lines.size(); ++i) {
      if (deleted[i]) continue;
      if (!first) result.push_back('\n');
      first = false;
      appendUtf8(result, lines[i]);
    }
  }

  // A single "\r\n" in the input gives every break of the result that form, so mixed endings come
  // out uniform.
  if (text.find("\r\n") != std::string_view::npos) {
    std::string crlf;
    crlf.reserve(result.size() + result.size() / 16);
    for (char c : result) {
      if (c == '\n') crlf.push_back('\r');
      crlf.push_back(c);
    }
    return crlf;
  }
  return result;
}

std::optional<std::string> NoteTypeText::rewriteVerified(std::optional<NoteType> type,
                                                         std::string_view text) {
  std::string rewritten = rewriteText(type, text);
  // Comparing optionals also covers removal: with no type requested, the result must read as
  // having none.
  if (noteTypeFromTags(NoteParser::metadata(rewritten).tags) != type) return std::nullopt;
  return rewritten;
}

std::optional<NoteTypeText::Edit> NoteTypeText::minimalEdit(std::string_view oldText,
                                                            std::string_view newText) {
  // Texts that differ only in a way searchNfc evens out count as equal and give no edit.
  if (oldText == newText || detail::searchNfc(oldText) == detail::searchNfc(newText))
    return std::nullopt;
  const std::u32string a = decodeScalars(oldText);
  const std::u32string b = decodeScalars(newText);
  const std::size_t shorter = std::min(a.size(), b.size());
  // Strips the common start, then the common end; the rest is the edit. "a #log" to "a #idea"
  // shares 3 scalars, so "log" at 3 to 6 is replaced by "idea".
  std::size_t p = 0;
  while (p < shorter && a[p] == b[p]) ++p;
  // The suffix may use only what the prefix left over. For "aa" to "aaa" the prefix takes 2, the
  // suffix 0, and "a" is inserted at 2.
  std::size_t q = 0;
  while (q < shorter - p && a[a.size() - 1 - q] == b[b.size() - 1 - q]) ++q;
  const std::u32string_view replaced = std::u32string_view(a).substr(p, a.size() - q - p);
  Edit edit;
  // p counts scalars, but a scalar above 0xFFFF takes two UTF-16 units, so the offset has to be
  // measured.
  edit.start = detail::utf16Length(std::u32string_view(a).substr(0, p));
  edit.end = edit.start + detail::utf16Length(replaced);
  edit.replaced = encodeUtf8(replaced);
  edit.replacement = encodeUtf8(std::u32string_view(b).substr(p, b.size() - q - p));
  return edit;
}

}  // namespace kivo
