/*
 * Turns titles and tag components into names for exported files and folders, and keeps names in
 * one folder from clashing. Text is first cleaned and shortened by stem; the result then goes to
 * an allocator, which compares names by their fold and adds a number when one is taken. The
 * allocator remembers what it handed out, so one instance has to serve one folder throughout.
 */
#include "export/export_naming.h"

#include <unicode/brkiter.h>
#include <unicode/locid.h>
#include <unicode/utext.h>

#include <memory>
#include <vector>

#include "foundation/canonical_key.h"
#include "foundation/text_normalization.h"
#include "parser/scalar_text.h"

namespace kivo {

namespace {

constexpr std::size_t kMaximumStemBytes = 180;

// Byte offsets at which the grapheme clusters of the text end, in order.
std::vector<std::size_t> characterEnds(const std::string& text) {
  std::vector<std::size_t> ends;
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::BreakIterator> it(
      icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
  // Over a UTF-8 UText, ICU reports boundaries as byte offsets, the unit stem cuts in.
  UText* utext = utext_openUTF8(nullptr, text.data(), static_cast<int64_t>(text.size()), &status);
  if (U_FAILURE(status) || !it) {
    if (utext) utext_close(utext);
    // Scalars instead: a cut then never splits a scalar, only a cluster.
    for (std::size_t pos = 0; pos < text.size();) {
      std::size_t length = 0;
      decodeScalarAt(text, pos, length);
      pos += length;
      ends.push_back(pos);
    }
    return ends;
  }
  it->setText(utext, status);
  for (int32_t next = it->next(); next != icu::BreakIterator::DONE; next = it->next())
    ends.push_back(static_cast<std::size_t>(next));
  it.reset();
  utext_close(utext);
  return ends;
}

}  // namespace

std::string ExportNaming::stem(std::string_view text) {
  std::string replaced;
  replaced.reserve(text.size());
  for (char32_t c : decodeScalars(text)) {
    if (c == U'/' || c == U':' || c < 0x20 || c == 0x7F) c = U'-';
    appendUtf8(replaced, c);
  }
  std::string result = trimWhitespace(TextNormalization::composed(replaced));
  while (!result.empty() && result.front() == '.') {
    const std::vector<std::size_t> ends = characterEnds(result);
    // The whole first cluster goes, so a mark combined with the dot is not left behind. Trimming
    // can bring up another dot, as in ". .a", hence the loop.
    result = trimWhitespace(std::string_view(result).substr(ends.empty() ? 1 : ends.front()));
  }
  if (result.size() > kMaximumStemBytes) {
    // If the first cluster alone exceeds the limit, keep stays 0 and the name becomes "Untitled".
    std::size_t keep = 0;
    for (std::size_t end : characterEnds(result)) {
      if (end > kMaximumStemBytes) break;
      keep = end;
    }
    result = trimWhitespace(std::string_view(result).substr(0, keep));
  }
  if (result.empty()) return "Untitled";
  return result;
}

std::string ExportNaming::fold(std::string_view text) { return CanonicalKey::make(text); }

std::string StemAllocator::allocate(const std::string& stem) {
  const std::string key = ExportNaming::fold(stem);
  if (used.insert(key).second) return stem;
  // With "Note 2" already used, a second "Note" tries 2, takes 3 and stores 4 for the next one.
  auto found = nextSuffix.find(key);
  std::int64_t n = found == nextSuffix.end() ? 2 : found->second;
  for (;; ++n) {
    std::string candidate = stem + " " + std::to_string(n);
    if (used.insert(ExportNaming::fold(candidate)).second) {
      nextSuffix[key] = n + 1;
      return candidate;
    }
  }
}

}  // namespace kivo
