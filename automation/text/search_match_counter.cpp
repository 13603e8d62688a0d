#include "automation/text/search_match_counter.h"

#include <algorithm>
#include <iterator>
#include <unordered_map>

#include "foundation/batch_workers.h"
#include "foundation/canonical_key.h"
#include "foundation/search_unicode.h"
#include "foundation/text_normalization.h"
#include "foundation/utf8.h"
#include "parser/note_parser.h"

namespace kivo {

namespace {

// Folded bytes and where each came from. ASCII bytes fold to one byte each in place, so only
// the other scalars are recorded: a folded byte inside a piece maps to that piece's scalar, one
// after it to the input byte as far past the piece's scalar as it is past the piece.
struct Folded {
  struct Piece {
    std::size_t folded = 0;  // first folded byte
    std::size_t foldedLength = 0;
    std::size_t source = 0;  // the scalar's input bytes
    std::size_t sourceLength = 0;
  };
  std::string bytes;
  std::vector<Piece> pieces;  // in folded order

  // The input range of the scalar that folded byte `at` came from.
  std::pair<std::size_t, std::size_t> sourceOf(std::size_t at) const {
    const auto after = std::upper_bound(pieces.begin(), pieces.end(), at,
                                        [](std::size_t k, const Piece& p) { return k < p.folded; });
    if (after == pieces.begin()) return {at, at + 1};
    const Piece& piece = *std::prev(after);
    if (at < piece.folded + piece.foldedLength)
      return {piece.source, piece.source + piece.sourceLength};
    const std::size_t start =
        piece.source + piece.sourceLength + (at - piece.folded - piece.foldedLength);
    return {start, start + 1};
  }
};

// The lower-case form of one non-ASCII scalar, remembered per thread: texts repeat few of them.
const std::string& lowercasedScalar(std::string_view scalar) {
  thread_local std::unordered_map<std::string, std::string> known;
  if (known.size() > 4096) known.clear();
  const auto found = known.find(std::string(scalar));
  if (found != known.end()) return found->second;
  return known.emplace(std::string(scalar), detail::searchLowercased(scalar)).first->second;
}

// ASCII letters lower-cased byte by byte; any other scalar lower-cased on its own, with the
// sharp s written "ss" when asked. Diacritics stay.
Folded foldedBytes(std::string_view text, bool expandSharpS) {
  Folded out;
  out.bytes.resize(text.size());
  std::size_t written = 0;
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t run = detail::asciiRun(text, i, text.size() - i);
    if (written + run > out.bytes.size()) out.bytes.resize(written + run + text.size() - i);
    for (std::size_t k = 0; k < run; ++k) {
      const char c = text[i + k];
      out.bytes[written + k] = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    }
    written += run;
    i += run;
    if (i == text.size()) break;
    const detail::Utf8Scalar scalar = detail::decodeUtf8(text, i);
    std::string_view piece = lowercasedScalar(text.substr(i, scalar.length));
    if (expandSharpS && piece == "\xC3\x9F") piece = "ss";
    out.pieces.push_back({written, piece.size(), i, scalar.length});
    if (written + piece.size() > out.bytes.size())
      out.bytes.resize(written + piece.size() + text.size() - i);
    std::copy(piece.begin(), piece.end(), out.bytes.begin() + static_cast<std::ptrdiff_t>(written));
    written += piece.size();
    i += scalar.length;
  }
  out.bytes.resize(written);
  return out;
}

bool isWordCharacter(char32_t c) { return c == U'_' || detail::isAlphanumericScalar(c); }

bool isWordLike(std::string_view text) {
  bool word = false;
  for (char32_t c : detail::searchScalars(text)) {
    if (isWhitespaceScalar(c)) return false;
    word = word || isWordCharacter(c);
  }
  return word;
}

// The scalar that ends just before `at` in UTF-8 bytes.
char32_t scalarBefore(std::string_view bytes, std::size_t at) {
  std::size_t start = at - 1;
  while (start > 0 && (static_cast<unsigned char>(bytes[start]) & 0xC0) == 0x80) --start;
  return detail::decodeUtf8(bytes, start).value;
}

void matchRanges(std::string_view needle, const Folded& text, bool wholeWord,
                 std::vector<std::pair<std::size_t, std::size_t>>& ranges) {
  const std::string_view bytes(text.bytes);
  if (needle.size() > bytes.size()) return;
  std::size_t i = 0;
  while (i + needle.size() <= bytes.size()) {
    const std::size_t at = bytes.find(needle, i);
    if (at == std::string_view::npos) return;
    const std::size_t end = at + needle.size();
    const bool accepted =
        !wholeWord ||
        ((at == 0 || !isWordCharacter(scalarBefore(bytes, at))) &&
         (end == bytes.size() || !isWordCharacter(detail::decodeUtf8(bytes, end).value)));
    if (accepted) {
      ranges.emplace_back(text.sourceOf(at).first, text.sourceOf(end - 1).second);
      i = end;
    } else {
      i = at + 1;
    }
  }
}

std::size_t regionCount(std::vector<std::pair<std::size_t, std::size_t>> ranges) {
  std::sort(ranges.begin(), ranges.end());
  std::size_t regions = 0;
  std::optional<std::size_t> runningEnd;
  for (const auto& [start, end] : ranges) {
    if (runningEnd && start < *runningEnd) {
      runningEnd = std::max(*runningEnd, end);
    } else {
      ++regions;
      runningEnd = end;
    }
  }
  return regions;
}

bool holds(const std::vector<SearchMatchCounter::Needle>& needles,
           const SearchMatchCounter::Needle& needle) {
  return std::find(needles.begin(), needles.end(), needle) != needles.end();
}

}  // namespace

void SearchMatchCounter::collectNeedles(const SearchExpr& expr, std::vector<Needle>& needles) {
  Needle needle;
  switch (expr.kind) {
    case SearchExpr::Kind::term:
      needle = {expr.text, false, std::nullopt};
      break;
    case SearchExpr::Kind::phrase:
      needle = {expr.text, true, std::nullopt};
      break;
    case SearchExpr::Kind::tag:
      if (expr.mode == TagMode::subtagsOnly)
        needle = {"/" + expr.text, false, std::nullopt};
      else
        needle = {expr.text, false, expr.mode};
      break;
    case SearchExpr::Kind::special:
    case SearchExpr::Kind::not_:
      return;
    case SearchExpr::Kind::and_:
    case SearchExpr::Kind::or_:
      for (const SearchExpr& child : expr.children) collectNeedles(child, needles);
      return;
  }
  if (!holds(needles, needle)) needles.push_back(std::move(needle));
}

std::size_t SearchMatchCounter::count(const std::vector<Needle>& needles, std::string_view text) {
  if (needles.empty() || text.empty()) return 0;
  // Most stored texts are composed already; only the others are copied.
  std::string composedCopy;
  const bool isComposed = TextNormalization::isComposed(text);
  if (!isComposed) composedCopy = TextNormalization::composed(text);
  const std::string_view composed = isComposed ? text : std::string_view(composedCopy);
  std::optional<Folded> plain, expanded;
  std::optional<std::vector<std::pair<std::string, ByteRange>>> tags;
  std::vector<std::pair<std::size_t, std::size_t>> ranges;
  for (const Needle& needle : needles) {
    if (needle.tag) {
      if (!tags) tags = NoteParser::tagByteRanges(composed);
      const std::string key = CanonicalKey::make(needle.text);
      for (const auto& [name, range] : *tags) {
        const std::string occurrence = CanonicalKey::make(name);
        const bool below =
            *needle.tag == TagMode::withDescendants && occurrence.size() > key.size() &&
            occurrence.compare(0, key.size(), key) == 0 && occurrence[key.size()] == '/';
        if (occurrence == key || below) ranges.emplace_back(range.lower, range.upper);
      }
      continue;
    }
    const std::string composedNeedle = TextNormalization::composed(needle.text);
    std::string folded = foldedBytes(composedNeedle, false).bytes;
    if (folded.empty()) continue;
    const bool sharpS =
        folded.find("ss") != std::string::npos || folded.find("\xC3\x9F") != std::string::npos;
    const Folded* target = nullptr;
    if (sharpS) {
      folded = foldedBytes(composedNeedle, true).bytes;
      if (!expanded) expanded = foldedBytes(composed, true);
      target = &*expanded;
    } else {
      if (!plain) plain = foldedBytes(composed, false);
      target = &*plain;
    }
    matchRanges(folded, *target, needle.isPhrase && isWordLike(folded), ranges);
  }
  return regionCount(std::move(ranges));
}

std::vector<std::size_t> SearchMatchCounter::countEach(const std::vector<Needle>& needles,
                                                       const std::vector<Note>& notes) {
  std::vector<std::size_t> counts(notes.size(), 0);
  if (needles.empty()) return counts;
  BatchWorkers::forEach(notes.size(),
                        [&](std::size_t i) { counts[i] = count(needles, notes[i].text); });
  return counts;
}

}  // namespace kivo
