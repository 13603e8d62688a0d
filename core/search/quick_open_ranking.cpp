/*
 * Reads what was typed into quick open, picks the list it addresses and ranks that list in memory.
 * `search` parses the prefix, ranks tags, locations or templates through `searchEntries`, and
 * fills the remaining places with notes from `searchNotes`. Both rankers reduce the query to
 * folded scalars without whitespace, reject keys by mask, and score the rest with `fuzzyScore`.
 * One `Scratch` is shared by the scoring calls of a ranking, so those calls must run one after
 * another.
 */
#include <unicode/uchar.h>

#include <algorithm>
#include <array>
#include <climits>

#include "foundation/search_fold.h"
#include "foundation/search_unicode.h"
#include "foundation/utf8.h"
#include "search/quick_open.h"
#include "search/search_parser.h"

namespace kivo {

namespace {

// "None" is a value far below any score; sums with it stay below kNoneBelow.
constexpr std::int32_t kNone = INT32_MIN / 4;
// kNone is -536870912 and this bound is -268435456. A none value can therefore gain more than 268
// million and still read as none, while small penalties stay far from the 32-bit minimum.
constexpr std::int32_t kNoneBelow = kNone / 2;
inline bool isNone(std::int32_t v) noexcept { return v < kNoneBelow; }

inline bool isAsciiAlphanumeric(std::uint32_t c) noexcept {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// A match right after a separator (or at the very start) is worth more than one inside a word.
inline std::int32_t positionBonus(const std::uint32_t* t, std::size_t p) noexcept {
  // The bonus looks at the scalar before `p`: in `a-b`, position 0 gets 10, position 1 gets 0 and
  // position 2 gets 8.
  if (p == 0) return 10;
  const std::uint32_t c = t[p - 1];
  if (c < 128) return isAsciiAlphanumeric(c) ? 0 : 8;
  // Values that are not Unicode scalars count as separators and are not passed to the character
  // lookup.
  if ((c >= 0xD800 && c <= 0xDFFF) || c > 0x10FFFF) return 8;
  return detail::isAlphanumericScalar(static_cast<char32_t>(c)) ? 0 : 8;
}

// Whitespace goes only from the query, so `ab c` is matched as `abc` and can still span a space
// inside a key.
std::u32string queryScalars(std::string_view text) {
  return detail::searchScalars(QuickOpen::removeWhitespace(searchFold(text)));
}

// Must use the same modulo as `Corpus`. Different scalars can share a bit: `a` (97) and `!` (33)
// both set bit 33. A mask can thus let an unsuitable key through, but it does not reject one that
// contains all the query's scalars.
std::uint64_t maskOf(std::u32string_view scalars) noexcept {
  std::uint64_t mask = 0;
  for (char32_t c : scalars) mask |= std::uint64_t{1} << (static_cast<std::uint32_t>(c) % 64);
  return mask;
}

const std::uint32_t* asUnits(std::u32string_view s) noexcept {
  return reinterpret_cast<const std::uint32_t*>(s.data());
}

// Trims scalars for which `strip` holds from both ends. Bytes are decoded once, so ill-formed
// text trims by the same scalars it is measured with.
template <class Pred>
std::string_view trimScalars(std::string_view text, Pred strip) {
  std::size_t start = 0;
  while (start < text.size()) {
    detail::Utf8Scalar s = detail::decodeUtf8(text, start);
    if (!strip(s.value)) break;
    start += s.length;
  }
  // `end` moves only past scalars that are kept, so inner whitespace survives: trimming ` a b `
  // leaves `a b`. If everything is stripped, `end` equals `start` and the view is empty.
  std::size_t end = start;
  for (std::size_t i = start; i < text.size();) {
    detail::Utf8Scalar s = detail::decodeUtf8(text, i);
    i += s.length;
    if (!strip(s.value)) end = i;
  }
  return text.substr(start, end - start);
}

bool isWhiteSpace(char32_t c) { return isWhitespaceScalar(c); }
// Spaces and tabs, without line breaks.
bool isBlank(char32_t c) {
  return c == U'\t' || (u_charType(static_cast<UChar32>(c)) == U_SPACE_SEPARATOR);
}

std::string_view trimmedQuery(std::string_view text) { return trimScalars(text, isWhiteSpace); }

// String order of two titles: by the scalars of their canonical forms.
bool titleSortsBefore(const std::string& x, const std::string& y) {
  // ASCII text is its own canonical form, so comparing the bytes gives the same order without
  // normalizing.
  if (!containsNonASCII(x) && !containsNonASCII(y)) return x < y;
  return detail::searchNfc(x) < detail::searchNfc(y);
}

// Keyword texts that a listed section or keyword search already offers.
bool isOfferedKeyword(std::string_view keyword) {
  // These are compared with the keyword the parser resolved, not with the typed word, so an alias
  // of a listed keyword is recognized too.
  static constexpr std::array<std::string_view, 19> kOffered{
      "@tagged",      "@yesterday", "@ctoday",   "@task",   "@done",     "@images",    "@files",
      "@attachments", "@code",      "@readonly", "@empty",  "@untitled", "@wikilinks", "@backlinks",
      "@today",       "@todo",      "@untagged", "@locked", "@pinned"};
  return std::find(kOffered.begin(), kOffered.end(), keyword) != kOffered.end();
}

}  // namespace

// `rows_` is sized from `width_`, which therefore has to stay declared before it. The minimum of 1
// covers a corpus whose keys are all empty.
QuickOpen::Scratch::Scratch(std::size_t maxLength)
    : width_(std::max<std::size_t>(maxLength, 1)), rows_(5 * width_) {}

std::string QuickOpen::removeWhitespace(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    detail::Utf8Scalar s = detail::decodeUtf8(text, i);
    if (!isWhitespaceScalar(s.value)) out.append(text.substr(i, s.length));
    i += s.length;
  }
  return out;
}

// `#`, `@` and `+` choose tags, locations and templates, and the text after them loses its
// surrounding blanks. A notes query keeps its first character.
QuickOpenQuery QuickOpenQuery::parse(std::string_view text) {
  std::string_view trimmed = trimmedQuery(text);
  if (trimmed.empty()) return {Kind::notes, ""};
  // A prefix is one ASCII character standing alone (not the start of a longer cluster); only
  // then is its byte length known to be 1. Any other first character, ill-formed bytes
  // included, starts a plain notes query.
  const char prefix = trimmed.front();
  if (prefix != '#' && prefix != '@' && prefix != '+' && prefix != '/')
    return {Kind::notes, std::string(trimmed)};
  // For instance, `#` followed by U+FE0F and U+20E3 is one keycap cluster of 7 bytes, so it is
  // searched as note text and not as a tag.
  if (detail::searchCharacters(trimmed).front().size() != 1)
    return {Kind::notes, std::string(trimmed)};
  const std::string_view first = trimmed.substr(0, 1);
  std::string_view rest = trimScalars(trimmed.substr(1), isBlank);
  if (first == "#") return {Kind::tags, std::string(rest)};
  if (first == "@") return {Kind::locations, std::string(rest)};
  if (first == "+") return {Kind::templates, std::string(rest)};
  if (first == "/") {
    std::size_t wordEnd = 0;
    while (wordEnd < rest.size()) {
      detail::Utf8Scalar s = detail::decodeUtf8(rest, wordEnd);
      if (isWhitespaceScalar(s.value)) break;
      wordEnd += s.length;
    }
    std::string word = detail::searchLowercased(rest.substr(0, wordEnd));
    if (std::string_view("template").starts_with(word))
      return {Kind::templates, std::string(trimScalars(rest.substr(wordEnd), isBlank))};
  }
  return {Kind::notes, std::string(trimmed)};
}

std::optional<std::int64_t> QuickOpen::fuzzyScore(std::u32string_view query,
                                                  std::u32string_view key, Scratch& scratch) {
  return fuzzyScore(asUnits(query), query.size(), asUnits(key), key.size(), scratch);
}

// Finds the best-scoring way to place the query's scalars in order within the key, one row per
// query scalar. A match earns 16 plus a bonus, and skipped scalars cost 3 for the first and 1 for
// each further one. The query `ab` scores 62 in `ab`, 57 in `a b` and 48 in `axxb`.
std::optional<std::int64_t> QuickOpen::fuzzyScore(const std::uint32_t* q, std::size_t m,
                                                  const std::uint32_t* t, std::size_t n,
                                                  Scratch& scratch) {
  if (m == 0) return 0;
  if (n < m) return std::nullopt;

  // Earliest subsequence match; its first position starts the window.
  std::size_t f = 0;
  std::size_t j = 0;
  for (std::size_t p = 0; p < n && j < m; ++p) {
    if (t[p] == q[j]) {
      if (j == 0) f = p;
      ++j;
    }
  }
  if (j < m) return std::nullopt;
  // The window ends at the last occurrence of the final query scalar, since no match can reach
  // beyond it. The scan stops in range because the forward pass has already found that scalar.
  std::size_t l = n - 1;
  while (t[l] != q[m - 1]) --l;
  const std::size_t w = l - f + 1;

  // The row pointers below are taken only after this, because growing the buffer may move it.
  if (w > scratch.width_) {
    scratch.width_ = w;
    scratch.rows_.assign(5 * w, 0);
  }
  std::int32_t* bonus = scratch.rows_.data();
  std::int32_t* prevScore = bonus + scratch.width_;
  std::int32_t* curScore = prevScore + scratch.width_;
  std::int32_t* prevCarry = curScore + scratch.width_;
  std::int32_t* curCarry = prevCarry + scratch.width_;
  const std::uint32_t* window = t + f;

  for (std::size_t k = 0; k < w; ++k) {
    bonus[k] = positionBonus(t, f + k);
    if (window[k] == q[0]) {
      // The first query scalar counts its bonus twice: 36 at the start of the key, 32 after a
      // separator, 16 inside a word.
      prevScore[k] = 16 + 2 * bonus[k];
      prevCarry[k] = bonus[k];
    } else {
      // The carry is left stale here, which is harmless because a carry is read only where the
      // score beside it is not none.
      prevScore[k] = kNone;
    }
  }

  // At the top of each round, `prevScore[k]` is the best score for the first i query scalars with
  // the last of them at window position k. `prevCarry[k]` is the bonus that a run ending there
  // passes on.
  for (std::size_t i = 1; i < m; ++i) {
    const std::uint32_t c = q[i];
    curScore[0] = kNone;
    // Position 1 has no room for a gap before it, so it can only continue a run from position 0.
    // The loop below starts at 2 because it reads `k - 2`.
    if (w > 1) {
      if (window[1] == c && !isNone(prevScore[0])) {
        const std::int32_t carry = std::max({bonus[1], prevCarry[0], 4});
        curScore[1] = prevScore[0] + 16 + carry;
        curCarry[1] = carry;
      } else {
        curScore[1] = kNone;
      }
    }
    std::int32_t gap = kNone;
    for (std::size_t k = 2; k < w; ++k) {
      // `gap` is the best earlier score that leaves at least one scalar skipped before k. In
      // `axxb` the 36 for `a` becomes 33 at position 2 and 32 at position 3, where `b` adds 16.
      gap = std::max(gap - 1, prevScore[k - 2] - 3);
      if (window[k] != c) {
        curScore[k] = kNone;
        continue;
      }
      const std::int32_t gapped = isNone(gap) ? kNone : gap + 16 + bonus[k];
      std::int32_t consecutive = kNone;
      std::int32_t carry = 0;
      if (!isNone(prevScore[k - 1])) {
        // A run keeps the best bonus met so far, and at least 4. In `ab` the `b` has no position
        // bonus of its own but inherits 10 from `a`, giving 36 + 16 + 10 = 62.
        carry = std::max({bonus[k], prevCarry[k - 1], 4});
        consecutive = prevScore[k - 1] + 16 + carry;
      }
      curScore[k] = std::max(gapped, consecutive);
      // On a tie the run wins, so its carry stays available to the next scalar.
      curCarry[k] = (!isNone(consecutive) && consecutive >= gapped) ? carry : bonus[k];
    }
    std::swap(prevScore, curScore);
    std::swap(prevCarry, curCarry);
  }

  std::int32_t best = kNone;
  for (std::size_t k = 0; k < w; ++k) best = std::max(best, prevScore[k]);
  if (isNone(best)) return std::nullopt;
  return best;
}

// Later titles come first among hits with equal score and time, so `b` ranks before `a`. Hits with
// equal titles as well count as equivalent, and the callers' sorts then keep their index order.
bool QuickOpen::compareHits(const Hit& a, const Hit& b) const {
  if (a.score != b.score) return a.score > b.score;
  if (a.modified != b.modified) return a.modified > b.modified;
  const std::string& ta = noteTitles[a.index];
  const std::string& tb = noteTitles[b.index];
  return ta != tb && titleSortsBefore(tb, ta);
}

std::vector<QuickOpenResult> QuickOpen::searchNotes(std::string_view text,
                                                    std::int64_t limit) const {
  std::vector<QuickOpenResult> out;
  if (limit < 1) return out;
  // No more than every note can be asked for; the bound keeps `4 * cap` from overflowing.
  const std::size_t cap =
      std::min(static_cast<std::uint64_t>(limit), static_cast<std::uint64_t>(noteIds.size()));
  if (cap == 0) return out;
  std::vector<Hit> hits;
  const std::u32string query = queryScalars(text);

  if (query.empty()) {
    auto hitOf = [&](std::size_t i) { return Hit{i, noteBaseScores[i], noteModified[i]}; };
    std::size_t a = 0;
    std::size_t b = 0;
    // Merges two lists that must each already be in `compareHits` order, and stops after `cap`
    // hits. On a complete tie the archived note is taken first.
    while (hits.size() < cap && (a < inNotesByRecency.size() || b < archivedByRecency.size())) {
      bool takeInNotes = b >= archivedByRecency.size() ||
                         (a < inNotesByRecency.size() &&
                          compareHits(hitOf(inNotesByRecency[a]), hitOf(archivedByRecency[b])));
      hits.push_back(takeInNotes ? hitOf(inNotesByRecency[a++]) : hitOf(archivedByRecency[b++]));
    }
  } else {
    const std::uint64_t mask = maskOf(query);
    Scratch scratch(noteCorpus.maxLength);
    const std::uint32_t* q = asUnits(query);
    const std::size_t m = query.size();
    const std::size_t count = noteCorpus.count();
    // The key number doubles as the note index, so `noteCorpus` must hold exactly one key per
    // note, in the order of the other note arrays.
    for (std::size_t j = 0; j < count; ++j) {
      if ((mask & ~noteCorpus.masks[j]) != 0) continue;
      const std::size_t start = noteCorpus.starts[j];
      std::optional<std::int64_t> score = fuzzyScore(q, m, noteCorpus.scalars.data() + start,
                                                     noteCorpus.starts[j + 1] - start, scratch);
      if (!score) continue;
      hits.push_back(Hit{j, *score + noteBaseScores[j], noteModified[j]});
    }
    auto before = [this](const Hit& x, const Hit& y) { return compareHits(x, y); };
    // With a cap of 10, more than 40 hits take the bounded list and fewer are sorted whole. Both
    // ways give the same hits in the same order.
    if (hits.size() > 4 * cap) {
      // Keep only the best `limit`; a new hit goes after the equal ones already kept.
      std::vector<Hit> kept;
      kept.reserve(cap + 1);
      for (const Hit& hit : hits) {
        // `cap` is at least 1 here, so a full list has a last element to compare with.
        if (kept.size() == cap && !before(hit, kept.back())) continue;
        kept.insert(std::upper_bound(kept.begin(), kept.end(), hit, before), hit);
        if (kept.size() > cap) kept.pop_back();
      }
      hits = std::move(kept);
    } else {
      std::stable_sort(hits.begin(), hits.end(), before);
      if (hits.size() > cap) hits.resize(cap);
    }
  }

  out.reserve(hits.size());
  for (const Hit& hit : hits) {
    QuickOpenResult result;
    result.target = QuickOpenTarget::note(noteIds[hit.index]);
    result.kind = QuickOpenResult::Kind::note;
    result.title = noteTitles[hit.index];
    if (noteArchived[hit.index]) result.detail = "Archive";
    result.score = hit.score;
    out.push_back(std::move(result));
  }
  return out;
}

std::vector<QuickOpenResult> QuickOpen::searchEntries(const Entries& entries, std::string_view text,
                                                      std::int64_t limit) {
  std::vector<QuickOpenResult> out;
  if (limit < 1) return out;
  // One slot per result, empty until one of its keys matches. A result with several keys appears
  // once, with its best score.
  std::vector<std::optional<std::int64_t>> best(entries.results.size());
  const std::u32string query = queryScalars(text);
  const Corpus& corpus = entries.corpus;
  if (query.empty()) {
    // Every result that owns a key scores 0, and the stable sort then leaves them in stored order.
    for (std::size_t owner : entries.owners) best[owner] = 0;
  } else {
    const std::uint64_t mask = maskOf(query);
    Scratch scratch(corpus.maxLength);
    for (std::size_t k = 0; k < corpus.count(); ++k) {
      if ((mask & ~corpus.masks[k]) != 0) continue;
      const std::size_t start = corpus.starts[k];
      std::optional<std::int64_t> score =
          fuzzyScore(asUnits(query), query.size(), corpus.scalars.data() + start,
                     corpus.starts[k + 1] - start, scratch);
      if (!score) continue;
      auto& slot = best[entries.owners[k]];
      if (!slot || *score > *slot) slot = *score;
    }
  }
  std::vector<std::size_t> hits;
  for (std::size_t i = 0; i < best.size(); ++i)
    if (best[i]) hits.push_back(i);
  std::stable_sort(hits.begin(), hits.end(),
                   [&](std::size_t a, std::size_t b) { return *best[a] > *best[b]; });
  if (hits.size() > static_cast<std::size_t>(limit)) hits.resize(static_cast<std::size_t>(limit));
  for (std::size_t i : hits) {
    QuickOpenResult result = entries.results[i];
    result.score = *best[i];
    out.push_back(std::move(result));
  }
  return out;
}

// The entry searches for the word as typed, with its `@`, and its score stays 0. Text that does
// not parse to a special keyword yields nothing.
std::optional<QuickOpenResult> QuickOpen::searchForEntry(std::string_view text,
                                                         std::string_view locale) {
  if (text.empty()) return std::nullopt;
  std::string word = "@" + std::string(text);
  std::optional<SearchExpr> parsed = SearchParser::parseKeyword(word, locale);
  if (!parsed || parsed->kind != SearchExpr::Kind::special) return std::nullopt;
  if (isOfferedKeyword(parsed->special.keyword())) return std::nullopt;
  QuickOpenResult result;
  result.target = QuickOpenTarget::search(word);
  result.kind = QuickOpenResult::Kind::search;
  result.title = "Search for \u201C" + word + "\u201D";
  return result;
}

std::vector<QuickOpenResult> QuickOpen::search(std::string_view text, std::int64_t limit,
                                               std::string_view locale) const {
  if (limit < 1) return {};
  QuickOpenQuery query = QuickOpenQuery::parse(text);
  std::vector<QuickOpenResult> results;
  switch (query.kind) {
    case QuickOpenQuery::Kind::notes:
      return searchNotes(query.text, limit);
    case QuickOpenQuery::Kind::tags:
      results = searchEntries(tags, query.text, limit);
      break;
    case QuickOpenQuery::Kind::templates:
      results = searchEntries(templates, query.text, limit);
      break;
    case QuickOpenQuery::Kind::locations: {
      // The search entry goes first and takes one of the places: with a limit of 5 and 5 matching
      // locations, the last location is dropped.
      if (auto entry = searchForEntry(query.text, locale)) results.push_back(std::move(*entry));
      for (auto& result : searchEntries(locations, query.text, limit))
        results.push_back(std::move(result));
      if (results.size() > static_cast<std::size_t>(limit))
        results.resize(static_cast<std::size_t>(limit));
      break;
    }
  }
  // Notes follow the listed results whatever their scores. With a limit of 10 and 3 tags, up to 7
  // notes are added, and for `#work` their keys must contain the `#` too.
  const auto have = static_cast<std::int64_t>(results.size());
  if (have < limit) {
    // The prefix character stays part of the text the notes are ranked with.
    for (auto& result : searchNotes(trimmedQuery(text), limit - have))
      results.push_back(std::move(result));
  }
  return results;
}

}  // namespace kivo
