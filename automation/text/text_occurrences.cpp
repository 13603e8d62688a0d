#include "automation/text/text_occurrences.h"

#include <unicode/ubrk.h>
#include <unicode/uchar.h>
#include <unicode/ucol.h>
#include <unicode/unistr.h>
#include <unicode/usearch.h>
#include <unicode/utext.h>

#include <algorithm>
#include <memory>

#include "crypto/digest.h"
#include "foundation/break_iterator.h"
#include "foundation/collapse_whitespace.h"
#include "foundation/text_offsets.h"
#include "foundation/utf8.h"
#include "parser/scalar_text.h"

namespace kivo {

namespace {

bool isContinuationByte(char byte) noexcept {
  const auto b = static_cast<unsigned char>(byte);
  return b >= 0x80 && b <= 0xBF;
}

std::size_t clampedOffset(std::int64_t offset, std::string_view text) noexcept {
  if (offset <= 0) return 0;
  return std::min(static_cast<std::size_t>(offset), text.size());
}

// Where the unit holding byte `position` starts, units read as decodeUtf8 reads them: a stray
// continuation byte is a unit of its own, as in every offset and search of the text, so a
// range never starts or ends inside what the search counts as one replacement character.
std::size_t unitStart(std::string_view text, std::size_t position) noexcept {
  if (position >= text.size() || !isContinuationByte(text[position])) return position;
  for (std::size_t back = 1; back <= 3 && back <= position; ++back) {
    const std::size_t lead = position - back;
    if (isContinuationByte(text[lead])) continue;
    return detail::decodeUtf8(text, lead).length > back ? lead : position;
  }
  return position;
}

struct CollatorCloser {
  void operator()(UCollator* collator) const { ucol_close(collator); }
};
using CollatorPointer = std::unique_ptr<UCollator, CollatorCloser>;

CollatorPointer openCollator(UColAttributeValue strength) {
  UErrorCode status = U_ZERO_ERROR;
  UCollator* collator = ucol_open("", &status);
  if (U_FAILURE(status)) return nullptr;
  ucol_setStrength(collator, strength);
  return CollatorPointer(collator);
}

// Opening a collator loads rule data; one of each strength per thread is reused. Tertiary
// strength tells case apart, secondary does not; accents count under both.
UCollator* searchCollator(bool caseInsensitive) {
  thread_local CollatorPointer tertiary = openCollator(UCOL_TERTIARY);
  thread_local CollatorPointer secondary = openCollator(UCOL_SECONDARY);
  return caseInsensitive ? secondary.get() : tertiary.get();
}

UBreakIterator* wordIterator() { return threadBreakIterator(UBRK_WORD); }

// Scalars of a UTF-8 text with the byte offset each starts at; the last offset is the end.
struct ScalarMap {
  std::u32string scalars;
  std::vector<std::size_t> offsets;
};

ScalarMap scalarMap(std::string_view text, std::size_t base, bool fold) {
  ScalarMap map;
  for (std::size_t i = 0; i < text.size();) {
    const detail::Utf8Scalar scalar = detail::decodeUtf8(text, i);
    map.scalars.push_back(fold ? static_cast<char32_t>(u_foldCase(
                                     static_cast<UChar32>(scalar.value), U_FOLD_CASE_DEFAULT))
                               : scalar.value);
    map.offsets.push_back(base + i);
    i += scalar.length;
  }
  map.offsets.push_back(base + text.size());
  return map;
}

// One occurrence as the underlying search reports it, in bytes of the whole text; `next` is
// where to look again when it is refused.
struct Candidate {
  std::size_t start;
  std::size_t end;
  bool onBoundaries;
};

class Acceptor {
 public:
  Acceptor(std::string_view text, bool wholeWord, std::optional<std::int64_t> limit)
      : words_(text), wholeWord_(wholeWord), limit_(limit) {}

  bool full() const { return limit_ && static_cast<std::int64_t>(found.size()) >= *limit_; }

  bool accept(const Candidate& c) {
    if (!c.onBoundaries || c.end <= c.start) return false;
    if (wholeWord_ && !(words_.isBoundary(c.start) && words_.isBoundary(c.end))) return false;
    found.push_back({c.start, c.end});
    return true;
  }

  std::vector<ByteRange> found;

 private:
  WordBoundaryIndex words_;
  bool wholeWord_;
  std::optional<std::int64_t> limit_;
};

// Code-unit comparison (after simple case folding when asked), for needles with line breaks.
void literalSearch(std::string_view needle, std::string_view text, std::size_t lo, std::size_t hi,
                   bool caseInsensitive, Acceptor& acceptor) {
  const ScalarMap pattern = scalarMap(needle, 0, caseInsensitive);
  const ScalarMap window = scalarMap(text.substr(lo, hi - lo), lo, caseInsensitive);
  const std::u32string_view scalars(window.scalars);
  std::size_t position = 0;
  while (position < scalars.size() && !acceptor.full()) {
    const std::size_t at = scalars.find(pattern.scalars, position);
    if (at == std::u32string_view::npos) break;
    const std::size_t after = at + pattern.scalars.size();
    position = acceptor.accept({window.offsets[at], window.offsets[after], true}) ? after : at + 1;
  }
}

// Printable ASCII, tab and carriage return: bytes the root collation gives weights of their own,
// with no contractions, so that collation equality there is byte equality (up to ASCII case at
// secondary strength).
bool isPlainAscii(std::string_view text) noexcept {
  for (const char c : text) {
    const auto b = static_cast<unsigned char>(c);
    if ((b < 0x20 || b > 0x7E) && b != '\t' && b != '\r') return false;
  }
  return true;
}

char asciiLower(char c) noexcept {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// The collation search of one line. ICU works in UTF-16; its indices go back to bytes through
// TextOffsets, walking forward from the last start so that a whole search stays linear.
class LineCollatedSearch {
 public:
  LineCollatedSearch(std::string_view needle, bool caseInsensitive)
      : collator_(searchCollator(caseInsensitive)),
        pattern_(icu::UnicodeString::fromUTF8(
            icu::StringPiece(needle.data(), static_cast<int32_t>(needle.size())))) {}
  ~LineCollatedSearch() {
    if (search_) usearch_close(search_);
  }
  LineCollatedSearch(const LineCollatedSearch&) = delete;
  LineCollatedSearch& operator=(const LineCollatedSearch&) = delete;

  // Offers every match in `line` (which starts at byte `base` of the text) to the acceptor.
  void run(std::string_view line, std::size_t base, Acceptor& acceptor) {
    haystack_ = icu::UnicodeString::fromUTF8(
        icu::StringPiece(line.data(), static_cast<int32_t>(line.size())));
    if (haystack_.isEmpty() || !prepare()) return;
    const int32_t length16 = haystack_.length();
    const UChar* units = haystack_.getBuffer();
    std::int64_t cursor16 = 0;
    std::size_t cursor8 = 0;
    int32_t position = 0;
    while (position < length16 && !acceptor.full()) {
      UErrorCode status = U_ZERO_ERROR;
      const int32_t start16 = usearch_following(search_, position, &status);
      if (U_FAILURE(status) || start16 == USEARCH_DONE) break;
      const int32_t end16 = start16 + usearch_getMatchedLength(search_);
      Candidate candidate{0, 0, true};
      try {
        candidate.start = cursor8 + static_cast<std::size_t>(TextOffsets::utf8Offset(
                                        start16 - cursor16, line.substr(cursor8)));
        cursor16 = start16;
        cursor8 = candidate.start;
        candidate.end = cursor8 + static_cast<std::size_t>(TextOffsets::utf8Offset(
                                      end16 - start16, line.substr(cursor8)));
        candidate.start += base;
        candidate.end += base;
      } catch (const TextOffsetError&) {
        candidate.onBoundaries = false;
      }
      if (acceptor.accept(candidate)) {
        position = end16;
      } else {
        const bool pair = start16 + 1 < length16 && U16_IS_LEAD(units[start16]) &&
                          U16_IS_TRAIL(units[start16 + 1]);
        position = start16 + (pair ? 2 : 1);
      }
    }
  }

 private:
  // Opens the search on the first line it is needed for, and points it at each later line.
  bool prepare() {
    UErrorCode status = U_ZERO_ERROR;
    if (search_) {
      usearch_setText(search_, haystack_.getBuffer(), haystack_.length(), &status);
      return U_SUCCESS(status);
    }
    if (!collator_) return false;
    search_ =
        usearch_openFromCollator(pattern_.getBuffer(), pattern_.length(), haystack_.getBuffer(),
                                 haystack_.length(), collator_, nullptr, &status);
    if (U_FAILURE(status)) {
      search_ = nullptr;
      return false;
    }
    usearch_setAttribute(search_, USEARCH_CANONICAL_MATCH, USEARCH_ON, &status);
    return U_SUCCESS(status);
  }

  UCollator* collator_;
  icu::UnicodeString pattern_;
  icu::UnicodeString haystack_;
  UStringSearch* search_ = nullptr;
};

// Byte search of a plain ASCII line for a plain ASCII needle, ASCII case folded when asked:
// what the collation search finds there, without converting the line.
void plainSearch(std::string_view needle, std::string_view line, std::size_t base,
                 bool caseInsensitive, Acceptor& acceptor) {
  const auto equal = [caseInsensitive](char a, char b) {
    return caseInsensitive ? asciiLower(a) == asciiLower(b) : a == b;
  };
  std::size_t position = 0;
  while (position + needle.size() <= line.size() && !acceptor.full()) {
    const auto found = std::search(line.begin() + static_cast<std::ptrdiff_t>(position), line.end(),
                                   needle.begin(), needle.end(), equal);
    if (found == line.end()) break;
    const auto at = static_cast<std::size_t>(found - line.begin());
    position =
        acceptor.accept({base + at, base + at + needle.size(), true}) ? at + needle.size() : at + 1;
  }
}

// The line's bytes that a case-sensitive match of a plain ASCII needle could be made of: its
// printable ASCII, and the three scalars canonically equivalent to ASCII as that ASCII. Every
// other scalar is dropped: it is either ignorable or weighs differently from all of ASCII at
// tertiary strength. When the needle is not in this, the line holds no match.
void appendSkeleton(std::string_view line, std::string& out) {
  out.clear();
  for (std::size_t i = 0; i < line.size();) {
    const auto b = static_cast<unsigned char>(line[i]);
    if (b < 0x80) {
      if ((b >= 0x20 && b <= 0x7E) || b == '\t' || b == '\r') out.push_back(line[i]);
      ++i;
      continue;
    }
    const detail::Utf8Scalar scalar = detail::decodeUtf8(line, i);
    if (scalar.value == 0x212A)
      out.push_back('K');  // KELVIN SIGN
    else if (scalar.value == 0x037E)
      out.push_back(';');  // GREEK QUESTION MARK
    else if (scalar.value == 0x1FEF)
      out.push_back('`');  // GREEK VARIA
    i += scalar.length;
  }
}

// Collation-based search: canonically equivalent sequences match, case counts unless asked not
// to, accents always count. A match never holds a line feed (the needle has none, and a line
// feed weighs as itself), so each line is searched on its own: plain ASCII lines by bytes when
// the needle is plain ASCII too, the others through ICU. A large note is read once, and never
// converted whole.
void collatedSearch(std::string_view needle, std::string_view text, std::size_t lo, std::size_t hi,
                    bool caseInsensitive, Acceptor& acceptor) {
  const bool plainNeedle = isPlainAscii(needle);
  LineCollatedSearch collated(needle, caseInsensitive);
  std::string skeleton;
  std::size_t start = lo;
  while (start < hi && !acceptor.full()) {
    const std::size_t feed = text.substr(0, hi).find('\n', start);
    const std::size_t end = feed == std::string_view::npos ? hi : feed;
    const std::string_view line = text.substr(start, end - start);
    if (plainNeedle && isPlainAscii(line)) {
      plainSearch(needle, line, start, caseInsensitive, acceptor);
    } else if (!line.empty()) {
      if (plainNeedle && !caseInsensitive) appendSkeleton(line, skeleton);
      if (!plainNeedle || caseInsensitive || skeleton.find(needle) != std::string::npos)
        collated.run(line, start, acceptor);
    }
    start = end + 1;
  }
}

}  // namespace

std::string shortHexDigest(std::string_view digest) {
  return hexDigest(digest.substr(0, 4)).substr(0, 7);
}

std::string contentHash(std::string_view text) { return shortHexDigest(sha256(text)); }

std::string contentHashOfSlice(std::string_view text, ByteRange range) {
  const std::size_t lo = std::min(range.lower, text.size());
  const std::size_t hi = std::clamp(range.upper, lo, text.size());
  return contentHash(text.substr(lo, hi - lo));
}

bool hashNamesText(std::string_view expected, std::string_view text) {
  std::string wanted(trimmed(expected, isWhitespaceScalar));
  for (char& c : wanted)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  if (wanted.size() == 7) return wanted == contentHash(text);
  if (wanted.size() == 64) return wanted == sha256Hex(text);
  return false;
}

std::size_t utf8IndexRoundingUp(std::int64_t offset, std::string_view text) noexcept {
  const std::size_t position = clampedOffset(offset, text);
  const std::size_t start = unitStart(text, position);
  return start == position ? position : start + detail::decodeUtf8(text, start).length;
}

std::size_t utf8IndexRoundingDown(std::int64_t offset, std::string_view text) noexcept {
  return unitStart(text, clampedOffset(offset, text));
}

bool containsLineBreak(std::string_view text) noexcept {
  return text.find_first_of("\r\n") != std::string_view::npos;
}

std::string replacingInvalidUtf8(std::string_view text) {
  // Runs of ASCII are stepped over eight bytes at a time; only what lies between is decoded.
  bool valid = true;
  for (std::size_t i = 0; valid && i < text.size();) {
    i += detail::asciiRun(text, i, text.size() - i);
    std::size_t end = i;
    while (end < text.size() && static_cast<unsigned char>(text[end]) >= 0x80) ++end;
    valid = detail::isValidUtf8(text.substr(i, end - i));
    i = end;
  }
  return valid ? std::string(text) : encodeUtf8(decodeScalars(text));
}

bool WordBoundaryIndex::isBoundary(std::size_t position) {
  if (position == 0 || position >= text_.size()) return true;
  const auto isBreak = [](char c) { return c == '\n' || c == '\r'; };
  if (isBreak(text_[position - 1]) || isBreak(text_[position])) return true;
  if (stale_ || position < lineStart_ || position > lineEnd_) loadLine(position);
  const auto after =
      std::lower_bound(words_.begin(), words_.end(), position,
                       [](const ByteRange& word, std::size_t p) { return word.lower < p; });
  if (after == words_.begin()) return true;
  return position >= std::prev(after)->upper;
}

void WordBoundaryIndex::loadLine(std::size_t position) {
  position = std::min(position, text_.size());
  const std::size_t before =
      position == 0 ? std::string_view::npos : text_.rfind('\n', position - 1);
  lineStart_ = before == std::string_view::npos ? 0 : before + 1;
  const std::size_t next = text_.find('\n', position);
  lineEnd_ = next == std::string_view::npos ? text_.size() : next;
  stale_ = false;
  words_.clear();
  UBreakIterator* it = wordIterator();
  if (!it || lineEnd_ == lineStart_) return;
  UErrorCode status = U_ZERO_ERROR;
  // A UTF-8 UText makes the iterator's indices byte offsets into the line.
  UText* line = utext_openUTF8(nullptr, text_.data() + lineStart_,
                               static_cast<int64_t>(lineEnd_ - lineStart_), &status);
  if (U_FAILURE(status)) {
    if (line) utext_close(line);
    return;
  }
  ubrk_setUText(it, line, &status);
  if (U_SUCCESS(status)) {
    int32_t start = ubrk_first(it);
    for (int32_t end = ubrk_next(it); end != UBRK_DONE; start = end, end = ubrk_next(it)) {
      if (ubrk_getRuleStatus(it) >= UBRK_WORD_NONE_LIMIT)
        words_.push_back({lineStart_ + static_cast<std::size_t>(start),
                          lineStart_ + static_cast<std::size_t>(end)});
    }
  }
  // Detach the iterator before the text goes away.
  UErrorCode detachStatus = U_ZERO_ERROR;
  UText* empty = utext_openUTF8(nullptr, "", 0, &detachStatus);
  ubrk_setUText(it, empty, &detachStatus);
  utext_close(empty);
  utext_close(line);
}

std::vector<ByteRange> findTextOccurrences(std::string_view needle, std::string_view text,
                                           std::optional<ByteRange> range, bool caseInsensitive,
                                           bool wholeWord, std::optional<std::int64_t> limit) {
  if (needle.empty()) return {};
  std::size_t lo = 0, hi = text.size();
  if (range) {
    lo = std::min(range->lower, text.size());
    hi = std::min(range->upper, text.size());
    if (lo == hi) return {};
  }
  lo = utf8IndexRoundingUp(static_cast<std::int64_t>(lo), text);
  hi = utf8IndexRoundingDown(static_cast<std::int64_t>(hi), text);
  if (lo >= hi) return {};
  if (limit && *limit <= 0) return {};
  Acceptor acceptor(text, wholeWord, limit);
  if (containsLineBreak(needle))
    literalSearch(needle, text, lo, hi, caseInsensitive, acceptor);
  else
    collatedSearch(needle, text, lo, hi, caseInsensitive, acceptor);
  return std::move(acceptor.found);
}

}  // namespace kivo
