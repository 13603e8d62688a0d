/*
 * Turns query text into a SearchExpr tree and reads keyword and date texts, including localised
 * ones. A query is normalised, split into characters and cut into tokens by tokenize;
 * parseExpression then sorts the tokens into groups separated by "or", with readWord deciding
 * whether a word is a tag, a keyword or plain text. parseKeyword tries fixed aliases, then day
 * counts, then dates, and passes dates to parseDateFilter, which falls back to the locale's own
 * short format. Text that fits no special form stays a search term. The alias tables are built
 * once, and the cache of locale patterns is guarded by a mutex.
 */
#include "search/search_parser.h"

#include <unicode/calendar.h>
#include <unicode/dtptngen.h>
#include <unicode/gregocal.h>
#include <unicode/locid.h>
#include <unicode/parsepos.h>
#include <unicode/smpdtfmt.h>
#include <unicode/timezone.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "foundation/search_unicode.h"
#include "parser/tag_scanner.h"

namespace kivo {
namespace {

using detail::isWhiteSpaceCharacter;
using detail::searchCharacters;
using Chars = std::vector<std::string>;
using K = SpecialSearch::Kind;

// The end is exclusive and clamped to the size; a start at or past it gives an empty string.
std::string join(const Chars& chars, std::size_t from, std::size_t to) {
  std::string out;
  for (std::size_t i = from; i < to && i < chars.size(); ++i) out += chars[i];
  return out;
}

// Compares whole entries of searchCharacters, so a prefix cannot match part of a character.
bool startsWith(const Chars& chars, const Chars& prefix) {
  if (prefix.size() > chars.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i)
    if (chars[i] != prefix[i]) return false;
  return true;
}

bool endsWith(const Chars& chars, const Chars& suffix) {
  if (suffix.size() > chars.size()) return false;
  std::size_t offset = chars.size() - suffix.size();
  for (std::size_t i = 0; i < suffix.size(); ++i)
    if (chars[offset + i] != suffix[i]) return false;
  return true;
}

bool startsWith(const Chars& chars, std::string_view prefix) {
  return startsWith(chars, searchCharacters(prefix));
}

struct AliasRow {
  K kind;
  std::vector<const char*> aliases;
};

// Holds the spellings for keywords without a payload. The names written by SpecialSearch::keyword
// must appear here, or its output could not be read back.
const std::vector<AliasRow>& aliasRows() {
  static const std::vector<AliasRow> rows = {
      {K::tagged, {"tagged", "有标签", "有標籤", "タグ付き", "태그있음", "теги"}},
      {K::untagged, {"untagged", "无标签", "無標籤", "タグなし", "태그없음", "безтегов"}},
      {K::today, {"today", "今天", "今日", "오늘", "сегодня"}},
      {K::createdToday,
       {"ctoday", "今天创建", "今天創建", "今日作成されました", "오늘생성됨", "ссегодня"}},
      {K::yesterday, {"yesterday", "昨天", "昨日", "어제", "вчера"}},
      {K::images, {"images", "图片", "影像", "画像", "이미지", "изображения"}},
      {K::files, {"files", "文件", "檔案", "ファイル", "파일", "файлы"}},
      {K::attachments, {"attachments", "附件", "添付ファイル", "첨부파일", "вложения"}},
      {K::task, {"task", "任务", "任務", "タスク", "작업", "задача"}},
      {K::todo, {"todo", "待办", "待辦事項", "해야할일", "дело"}},
      {K::done, {"done", "完成", "完了", "완료", "сделано"}},
      {K::code, {"code", "代码", "程式碼", "コード", "코드", "код"}},
      {K::title, {"title", "标题", "標題", "タイトル", "제목", "заголовок"}},
      {K::ocr, {"ocr"}},
      {K::locked, {"locked", "已加密", "ロック", "잠긴항목", "Залокировано"}},
      {K::pinned, {"pinned", "置顶", "已釘選", "ピン留めしました", "고정됨", "прикреплено"}},
      {K::readOnly, {"readonly"}},
      {K::empty, {"empty"}},
      {K::untitled, {"untitled"}},
      {K::wikiLinks, {"wikilinks", "维基链接", "Wiki連結", "Wikiリンク", "위키링크"}},
      {K::backlinks, {"backlinks", "反向链接", "反向連結", "バックリンク", "역방향링크"}},
  };
  return rows;
}

// A keyword made of a prefix, a number and a suffix, such as "last7days". parseKeyword lower-cases
// its input first, so prefixes and suffixes must be in lower case.
struct RelativeDayRow {
  const char* prefix;
  const char* suffix;
  K kind;
  bool chineseNumerals;
};

constexpr RelativeDayRow kRelativeDayRows[] = {
    {"last", "days", K::lastDays, false},       {"前", "天", K::lastDays, true},
    {"過去", "天", K::lastDays, true},          {"過去", "日間", K::lastDays, true},
    {"과거", "일", K::lastDays, false},         {"посл", "дн", K::lastDays, false},
    {"created", "days", K::createdDays, false}, {"已创建", "天", K::createdDays, false},
    {"已建立", "天", K::createdDays, false},    {"생성됨", "일", K::createdDays, false},
};

// A keyword wrapping a date between prefix and suffix. Brackets are part of both strings, so an
// ASCII bracket does not match a full-width one.
struct DateKeywordRow {
  const char* prefix;
  const char* suffix;
  K kind;
};

constexpr DateKeywordRow kDateKeywordRows[] = {
    {"date(", ")", K::modified},      {"日期（", "）", K::modified},
    {"日付（", "）", K::modified},    {"날짜(", ")", K::modified},
    {"дата(", ")", K::modified},      {"cdate(", ")", K::created},
    {"创建日期（", "）", K::created}, {"創建日期（", "）", K::created},
    {"作成日（", "）", K::created},   {"생성일(", ")", K::created},
    {"сдата(", ")", K::created},
};

// The largest day count accepted, inclusive.
constexpr std::int64_t kMaxDays = 1'000'000;

std::optional<int> chineseDigit(const std::string& c) {
  static const std::unordered_map<std::string, int> digits = {
      {"零", 0}, {"〇", 0}, {"一", 1}, {"二", 2}, {"两", 2}, {"兩", 2}, {"三", 3},
      {"四", 4}, {"五", 5}, {"六", 6}, {"七", 7}, {"八", 8}, {"九", 9}};
  auto it = digits.find(c);
  if (it == digits.end()) return std::nullopt;
  return it->second;
}

std::optional<int> chineseMultiplier(const std::string& c) {
  if (c == "十") return 10;
  if (c == "百") return 100;
  if (c == "千") return 1000;
  return std::nullopt;
}

// 十 is 10, 二十三 23, 一百零五 105; in a run of digits only the last one counts.
std::optional<std::int64_t> chineseNumber(const Chars& chars) {
  if (chars.empty()) return std::nullopt;
  std::int64_t total = 0;
  std::size_t i = 0;
  while (true) {
    // Starts again at 0 for each multiplier. For 一百零五, 一 then 百 adds 100; the next round reads 零,
    // then 五, and ends with 100 + 5.
    std::int64_t kept = 0;
    while (i < chars.size()) {
      auto digit = chineseDigit(chars[i]);
      if (!digit) break;
      kept = *digit;
      ++i;
    }
    // The text may end on a digit or on a multiplier; for 二十 nothing is kept at the end, so the
    // result is 20.
    if (i == chars.size()) return total + kept;
    auto multiplier = chineseMultiplier(chars[i]);
    if (!multiplier) return std::nullopt;
    // A multiplier with no digit before it counts once, which is how 十 gives 10.
    total += *multiplier * (kept == 0 ? 1 : kept);
    // Each step adds at most 9000, so a long run stays far from overflow; cap it anyway.
    if (total > kMaxDays * 1000) return std::nullopt;
    ++i;
  }
}

std::optional<std::int64_t> decimalNumber(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::int64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    int digit = c - '0';
    // Tests before multiplying, because signed overflow is undefined. The bound is the largest
    // value for which value * 10 + digit still fits.
    if (value > (INT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

bool isAsciiDigits(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text)
    if (c < '0' || c > '9') return false;
  return true;
}

bool isValidCalendarDate(std::int64_t year, std::int64_t month, std::int64_t day) {
  // The ranges are checked before the casts, since std::chrono's month and day types store small
  // values and would not keep an arbitrary 64-bit number.
  if (year < 1 || year > 9999 || month < 1 || month > 12 || day < 1 || day > 31) return false;
  std::chrono::year_month_day ymd{std::chrono::year(static_cast<int>(year)),
                                  std::chrono::month(static_cast<unsigned>(month)),
                                  std::chrono::day(static_cast<unsigned>(day))};
  // Settles month lengths and leap years: 2024-02-29 passes, 2023-02-29 does not.
  return ymd.ok();
}

// The "yMd" pattern of each locale asked for, kept because building a generator is slow.
std::optional<icu::UnicodeString> shortDatePattern(std::string_view locale) {
  static std::mutex mutex;
  static std::unordered_map<std::string, std::optional<icu::UnicodeString>> cache;
  std::string key(locale);
  // Held while a pattern is being built too, so threads asking for the same new locale build it
  // once; lookups of other locales wait meanwhile.
  std::lock_guard lock(mutex);
  if (auto it = cache.find(key); it != cache.end()) return it->second;
  // Stays empty on failure and is cached like that, so a locale without a pattern is not tried
  // again on every call.
  std::optional<icu::UnicodeString> pattern;
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::DateTimePatternGenerator> generator(
      icu::DateTimePatternGenerator::createInstance(icu::Locale(key.c_str()), status));
  if (U_SUCCESS(status) && generator) {
    icu::UnicodeString best = generator->getBestPattern(icu::UnicodeString(u"yMd"), status);
    if (U_SUCCESS(status) && !best.isEmpty()) pattern = best;
  }
  // Keeps the cache from growing without limit by emptying it whole. Callers receive copies, so
  // clearing does not affect patterns already returned.
  if (cache.size() > 64) cache.clear();
  cache.emplace(key, pattern);
  return pattern;
}

// Reads a complete date in the field order of the locale. The caller has already removed the
// comparison sign and passes it in to be stored in the result.
std::optional<DateFilter> localeDate(std::string_view text, DateComparison comparison,
                                     std::string_view locale) {
  bool hasDigit = false;
  for (char c : text) hasDigit = hasDigit || (c >= '0' && c <= '9');
  // Text without an ASCII digit is turned away before the costly pattern lookup.
  if (!hasDigit) return std::nullopt;
  std::optional<icu::UnicodeString> pattern = shortDatePattern(locale);
  if (!pattern) return std::nullopt;

  UErrorCode status = U_ZERO_ERROR;
  icu::Locale posix("en_US_POSIX");
  // The pattern comes from the user's locale, while the formatting symbols come from the fixed
  // POSIX locale.
  icu::SimpleDateFormat format(*pattern, posix, status);
  if (U_FAILURE(status)) return std::nullopt;
  // The calendar takes ownership of the cloned time zone. GMT here and in the reader below keeps
  // the day from shifting between parsing and reading.
  auto calendar =
      std::make_unique<icu::GregorianCalendar>(icu::TimeZone::getGMT()->clone(), posix, status);
  if (U_FAILURE(status)) return std::nullopt;
  calendar->setGregorianChange(U_DATE_MIN, status);  // proleptic Gregorian
  // The format takes ownership, hence the release().
  format.adoptCalendar(calendar.release());
  // Must follow adoptCalendar, because the setting is applied to the calendar held at that moment.
  // Without it, 30 February would roll over into March instead of failing.
  format.setLenient(false);

  icu::UnicodeString source = icu::UnicodeString::fromUTF8(
      icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  icu::ParsePosition position(0);
  UDate date = format.parse(source, position);
  // The whole text must be consumed, so a valid date followed by other characters is refused.
  if (position.getErrorIndex() >= 0 || position.getIndex() != source.length()) return std::nullopt;

  icu::GregorianCalendar reader(icu::TimeZone::getGMT()->clone(), posix, status);
  // Uses the same calendar rule as the parsing calendar; with the default changeover, early dates
  // would read back as different days.
  reader.setGregorianChange(U_DATE_MIN, status);
  reader.setTime(date, status);
  int32_t era = reader.get(UCAL_ERA, status);
  int32_t year = reader.get(UCAL_YEAR, status);
  // ICU counts months from 0.
  int32_t month = reader.get(UCAL_MONTH, status) + 1;
  int32_t day = reader.get(UCAL_DATE, status);
  if (U_FAILURE(status) || era != icu::GregorianCalendar::AD) return std::nullopt;
  // Narrower than the purely numeric forms in parseDateFilter, which accept years from 1.
  if (year < 1000 || year > 9999) return std::nullopt;
  return DateFilter{comparison, year, month, day};
}

// Anything but lastDays becomes createdDays, so a row in kRelativeDayRows may use just these two
// kinds.
SpecialSearch withDays(K kind, std::int64_t days) {
  return kind == K::lastDays ? SpecialSearch::lastDays(days) : SpecialSearch::createdDays(days);
}

// Receives the word without its marker: "#my tag#" arrives as "my tag#" and yields the name "my
// tag". An empty result tells readWord to keep the original word as a term.
std::optional<SearchExpr> tagExpression(const Chars& rest, TagMode mode) {
  Chars s = rest;
  bool closed = false;
  // The size test leaves a lone "#" in place, and the check below then rejects it.
  if (s.size() > 1 && s.back() == "#") {
    s.pop_back();
    closed = true;
  }
  if (s.empty() || s.front() == "#") return std::nullopt;
  std::string name = join(s, 0, s.size());
  // An unclosed name has to pass both scalar checks; a closing "#" marks the tag explicitly and
  // waives them.
  if (!closed && !(hasNonNumericScalar(name) && hasNonSeparatorScalar(name))) return std::nullopt;
  bool hasWhiteSpace = false;
  for (const std::string& c : s) hasWhiteSpace = hasWhiteSpace || isWhiteSpaceCharacter(c);
  // Rebuilds the name with one space between pieces and none at the ends, so "my   tag" and "my
  // tag" name the same tag.
  if (hasWhiteSpace) {
    name.clear();
    std::string piece;
    // Runs one step past the last character so that the final piece is added as well.
    for (std::size_t i = 0; i <= s.size(); ++i) {
      if (i == s.size() || isWhiteSpaceCharacter(s[i])) {
        if (!piece.empty()) name += (name.empty() ? "" : " ") + piece;
        piece.clear();
      } else {
        piece += s[i];
      }
    }
  }
  return SearchExpr::tag(std::move(name), mode);
}

SearchExpr readWord(const Chars& w, std::string_view locale) {
  std::string whole = join(w, 0, w.size());
  std::optional<SearchExpr> tag;
  if (startsWith(w, "#*/")) {
    tag = tagExpression(Chars(w.begin() + 3, w.end()), TagMode::subtagsOnly);
  } else if (startsWith(w, "!#*/")) {
    return SearchExpr::term(std::move(whole));
  } else if (startsWith(w, "!#")) {
    tag = tagExpression(Chars(w.begin() + 2, w.end()), TagMode::exact);
  } else if (startsWith(w, "#")) {
    tag = tagExpression(Chars(w.begin() + 1, w.end()), TagMode::withDescendants);
  } else if (startsWith(w, "@")) {
    // An unknown keyword is searched for as typed, including its "@".
    if (auto keyword = SearchParser::parseKeyword(whole, locale)) return *keyword;
    return SearchExpr::term(std::move(whole));
  } else {
    return SearchExpr::term(std::move(whole));
  }
  if (tag) return *tag;
  return SearchExpr::term(std::move(whole));
}

// The flag is set for phrases alone. A negated word keeps its "-" in the text, and parseExpression
// removes it.
struct Token {
  enum class Kind { word, phrase };
  Kind kind;
  std::string text;
  bool negated = false;
};

// For each position, the first "#" at or after it that decides a closing-tag search: one after
// white space (another tag starts: no closing) or one before white space or the end (the
// closing). Computed once so that a long query of tags is not scanned again for every tag.
std::vector<std::size_t> closingStops(const Chars& c) {
  // The extra last entry serves as a sentinel: it holds c.size(), which means no deciding "#", and
  // lets the loop read stops[k + 1] at the end.
  std::vector<std::size_t> stops(c.size() + 1, c.size());
  // Runs backwards, because each entry may copy the one after it.
  for (std::size_t k = c.size(); k-- > 0;) {
    bool decides = c[k] == "#" && ((k > 0 && isWhiteSpaceCharacter(c[k - 1])) ||
                                   k + 1 == c.size() || isWhiteSpaceCharacter(c[k + 1]));
    stops[k] = decides ? k : stops[k + 1];
  }
  return stops;
}

// For a word from i to e (exclusive) that opens a tag, the position of the "#" closing a tag
// with spaces ("#my tag#"), if there is one.
std::optional<std::size_t> closingTag(const Chars& c, const std::vector<std::size_t>& stops,
                                      std::size_t i, std::size_t e) {
  // Skips "-" and "!" so that "-#my tag#" and "!#my tag#" can contain spaces too.
  std::size_t f = i;
  if (f < e && c[f] == "-") ++f;
  if (f < e && c[f] == "!") ++f;
  // There is nothing to look for when the word opens no tag, has no name after "#", is already
  // closed, or ends the query.
  if (f >= e || c[f] != "#" || e - f < 2 || c[e - 1] == "#" || e >= c.size()) return std::nullopt;
  std::size_t k = stops[e];
  // A "#" after white space opens another tag: in "#a #b#" the first tag stays "#a". Since k is at
  // least e, reading c[k - 1] stays in bounds.
  if (k == c.size() || isWhiteSpaceCharacter(c[k - 1])) return std::nullopt;
  return k;
}

std::vector<Token> tokenize(const Chars& c) {
  std::vector<Token> tokens;
  const std::vector<std::size_t> stops = closingStops(c);
  std::size_t i = 0;
  const std::size_t n = c.size();
  while (i < n) {
    if (isWhiteSpaceCharacter(c[i])) {
      ++i;
      continue;
    }
    // Points at a possible opening quote, past one leading "-".
    std::size_t q = c[i] == "-" ? i + 1 : i;
    if (q + 1 < n && c[q] == "\"") {
      std::size_t close = q + 1;
      while (close < n && c[close] != "\"") ++close;
      // An empty or unclosed quote is not a phrase and falls through, so its characters are read
      // as ordinary words.
      if (close < n && close > q + 1) {
        tokens.push_back({Token::Kind::phrase, join(c, q + 1, close), q == i + 1});
        // Scanning resumes right after the closing quote, so text attached to it becomes a token
        // of its own.
        i = close + 1;
        continue;
      }
    }
    std::size_t e = i;
    while (e < n && !isWhiteSpaceCharacter(c[e])) ++e;
    // Stretches the word over spaces up to and including the closing "#". In "#my tag#" the word
    // first ends at 3, the closing "#" is at 7, and e becomes 8.
    if (auto k = closingTag(c, stops, i, e)) e = *k + 1;
    tokens.push_back({Token::Kind::word, join(c, i, e), false});
    i = e;
  }
  return tokens;
}

}  // namespace

SearchExpr SearchParser::parse(std::string_view query, std::string_view locale) {
  return parseExpression(query, locale);
}

SearchExpr SearchParser::parseExpression(std::string_view query, std::string_view locale) {
  std::string text = detail::searchNfc(query);
  // NUL characters turn into spaces and so separate words.
  for (char& ch : text)
    if (ch == '\0') ch = ' ';
  std::vector<Token> tokens = tokenize(searchCharacters(text));

  // Each group collects items that must all hold, and "or" opens the next: "a b or c" gives
  // or(and(a, b), c).
  std::vector<std::vector<SearchExpr>> groups(1);
  int kept = 0;
  for (const Token& token : tokens) {
    // Counts the items kept; "or" and dropped tags do not use up the limit. Tokens beyond it are
    // ignored without an error.
    if (kept >= kItemLimit) break;
    if (token.kind == Token::Kind::phrase) {
      SearchExpr phrase = SearchExpr::phrase(token.text);
      groups.back().push_back(token.negated ? SearchExpr::not_(std::move(phrase))
                                            : std::move(phrase));
      ++kept;
      continue;
    }
    // Matches in any letter case. A quoted "or" was handled above as a phrase, so it can be
    // searched for.
    if (detail::searchLowercased(token.text) == "or") {
      groups.emplace_back();
      continue;
    }
    Chars word = searchCharacters(token.text);
    // A lone "-" is too short to negate anything and remains a term.
    if (word.size() >= 2 && word.front() == "-") {
      Chars rest(word.begin() + 1, word.end());
      if (detail::searchLowercased(join(rest, 0, rest.size())) == "or") {
        // "-or" never holds, so its group matches nothing.
        groups.back().push_back(SearchExpr::not_(SearchExpr::and_()));
        ++kept;
        continue;
      }
      // Removes a single dash, so "--a" becomes the negation of the term "-a".
      SearchExpr item = readWord(rest, locale);
      // Negating an exact or subtags-only tag has no meaning of its own: such items are dropped.
      if (item.kind == SearchExpr::Kind::tag && item.mode != TagMode::withDescendants) continue;
      groups.back().push_back(SearchExpr::not_(std::move(item)));
      ++kept;
      continue;
    }
    groups.back().push_back(readWord(word, locale));
    ++kept;
  }

  std::vector<SearchExpr> alternatives;
  for (auto& group : groups) {
    // A leading, trailing or doubled "or" leaves an empty group, as does one whose items were all
    // dropped; it adds no alternative.
    if (group.empty()) continue;
    // Single items are not wrapped in and_, so "a" and "or a" give equal trees.
    if (group.size() == 1) {
      alternatives.push_back(std::move(group.front()));
    } else {
      alternatives.push_back(SearchExpr::and_(std::move(group)));
    }
  }
  // A query without items becomes the empty and_, which holds for everything; its negation is what
  // "-or" uses above.
  if (alternatives.empty()) return SearchExpr::and_();
  if (alternatives.size() == 1) return std::move(alternatives.front());
  return SearchExpr::or_(std::move(alternatives));
}

// Keys are lower-cased the same way as the lookup key in parseKeyword. emplace keeps the first
// entry, so if an alias appeared twice, the earlier row would win.
const std::map<std::string, SpecialSearch>& SearchParser::aliasDictionary() {
  static const std::map<std::string, SpecialSearch> dictionary = [] {
    std::map<std::string, SpecialSearch> out;
    for (const AliasRow& row : aliasRows())
      for (const char* alias : row.aliases)
        out.emplace(detail::searchLowercased(alias), SpecialSearch::plain(row.kind));
    return out;
  }();
  return dictionary;
}

// Also used by decode in search_expr.cpp to read stored keywords. An empty result means the text
// is no keyword; the caller decides whether that is plain text or an error.
std::optional<SearchExpr> SearchParser::parseKeyword(std::string_view word,
                                                     std::string_view locale) {
  if (word.substr(0, 1) != "@") return std::nullopt;
  // The whole keyword is lower-cased, dates included, which is why parseDateFilter looks for a
  // lower-case "t".
  std::string key = detail::searchLowercased(word.substr(1));
  const auto& aliases = aliasDictionary();
  if (auto it = aliases.find(key); it != aliases.end()) return SearchExpr::keyword(it->second);

  Chars chars = searchCharacters(key);
  for (const RelativeDayRow& row : kRelativeDayRows) {
    Chars prefix = searchCharacters(row.prefix);
    Chars suffix = searchCharacters(row.suffix);
    // Requires at least one character between prefix and suffix, and keeps the two from
    // overlapping in the slice below.
    if (chars.size() <= prefix.size() + suffix.size() || !startsWith(chars, prefix) ||
        !endsWith(chars, suffix))
      continue;
    Chars middle(chars.begin() + static_cast<std::ptrdiff_t>(prefix.size()),
                 chars.end() - static_cast<std::ptrdiff_t>(suffix.size()));
    std::string middleText = join(middle, 0, middle.size());
    std::optional<std::int64_t> days;
    if (isAsciiDigits(middleText)) {
      days = decimalNumber(middleText);
    } else if (row.chineseNumerals) {
      days = chineseNumber(middle);
    }
    // A bad number moves on to the next row instead of ending the search. "last1000001days" fits
    // none of them and is no keyword.
    if (!days || *days > kMaxDays) continue;
    return SearchExpr::keyword(withDays(row.kind, *days));
  }

  for (const DateKeywordRow& row : kDateKeywordRows) {
    Chars prefix = searchCharacters(row.prefix);
    Chars suffix = searchCharacters(row.suffix);
    // Unlike the day rows, an empty middle passes here; "date()" is then refused by
    // parseDateFilter.
    if (chars.size() < prefix.size() + suffix.size() || !startsWith(chars, prefix) ||
        !endsWith(chars, suffix))
      continue;
    std::string middle = join(chars, prefix.size(), chars.size() - suffix.size());
    std::optional<DateFilter> filter = parseDateFilter(middle, locale);
    // Once the brackets match, an unreadable date ends the search, since no later row shares both
    // prefix and suffix.
    if (!filter) return std::nullopt;
    return SearchExpr::keyword(row.kind == K::modified ? SpecialSearch::modified(*filter)
                                                       : SpecialSearch::created(*filter));
  }
  return std::nullopt;
}

// Strips the sign, cuts off any time, then tries the numeric shapes by the length of their pieces.
// Text that fits none of them goes to localeDate.
std::optional<DateFilter> SearchParser::parseDateFilter(std::string_view text,
                                                        std::string_view locale) {
  DateComparison comparison = DateComparison::on;
  if (!text.empty() && text.front() == '<') {
    comparison = DateComparison::before;
    text.remove_prefix(1);
  } else if (!text.empty() && text.front() == '>') {
    comparison = DateComparison::after;
    text.remove_prefix(1);
  }
  // Drops a time part: "2024-05-01t10:30" becomes "2024-05-01". Without a "t", find returns npos
  // and the text stays whole.
  text = text.substr(0, text.find('t'));

  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  // Runs to the end position inclusive to store the last piece. Empty text gives one empty piece,
  // and "2024/5" gives "2024" and "5".
  for (std::size_t i = 0; i <= text.size(); ++i) {
    if (i == text.size() || text[i] == '-' || text[i] == '/') {
      pieces.push_back(text.substr(start, i - start));
      start = i + 1;
    }
  }
  // Mixing both separators, as in "2024-05/01", rules out the numeric shapes.
  bool numeric =
      text.find('-') == std::string_view::npos || text.find('/') == std::string_view::npos;
  // An empty piece, as in "2024-", is not numeric either.
  for (std::string_view piece : pieces) numeric = numeric && isAsciiDigits(piece);
  if (!numeric) return localeDate(text, comparison, locale);
  for (std::string_view piece : pieces)
    if (piece.size() >= 9) return std::nullopt;

  // Dereferences without a check: at this point every piece is one to eight ASCII digits, so
  // decimalNumber has a value.
  auto number = [](std::string_view piece) { return *decimalNumber(piece); };
  auto yearOk = [](std::int64_t y) { return y >= 1 && y <= 9999; };
  auto monthOk = [](std::int64_t m) { return m >= 1 && m <= 12; };
  auto sized = [](std::string_view piece, std::size_t a, std::size_t b) {
    return piece.size() == a || piece.size() == b;
  };

  // Compact form: "20240501" splits into 2024, 05 and 01. An impossible date is refused here and
  // does not fall through to the locale.
  if (pieces.size() == 1 && pieces[0].size() == 8) {
    std::int64_t y = number(pieces[0].substr(0, 4));
    std::int64_t m = number(pieces[0].substr(4, 2));
    std::int64_t d = number(pieces[0].substr(6, 2));
    if (!isValidCalendarDate(y, m, d)) return std::nullopt;
    return DateFilter{comparison, y, m, d};
  }
  if (pieces.size() == 1 && pieces[0].size() == 4) {
    std::int64_t y = number(pieces[0]);
    if (!yearOk(y)) return std::nullopt;
    return DateFilter{comparison, y, std::nullopt, std::nullopt};
  }
  // The four-digit piece identifies the year, so "2024-5" here and "5/2024" below both mean May
  // 2024 in any locale.
  if (pieces.size() == 2 && pieces[0].size() == 4 && sized(pieces[1], 1, 2)) {
    std::int64_t y = number(pieces[0]);
    std::int64_t m = number(pieces[1]);
    if (!yearOk(y) || !monthOk(m)) return std::nullopt;
    return DateFilter{comparison, y, m, std::nullopt};
  }
  if (pieces.size() == 2 && sized(pieces[0], 1, 2) && pieces[1].size() == 4) {
    std::int64_t m = number(pieces[0]);
    std::int64_t y = number(pieces[1]);
    if (!yearOk(y) || !monthOk(m)) return std::nullopt;
    return DateFilter{comparison, y, m, std::nullopt};
  }
  if (pieces.size() == 3 && pieces[0].size() == 4 && sized(pieces[1], 1, 2) &&
      sized(pieces[2], 1, 2)) {
    std::int64_t y = number(pieces[0]);
    std::int64_t m = number(pieces[1]);
    std::int64_t d = number(pieces[2]);
    if (!isValidCalendarDate(y, m, d)) return std::nullopt;
    return DateFilter{comparison, y, m, d};
  }
  // Reached by shapes such as "5/3/2024", where the locale decides which number is the day.
  return localeDate(text, comparison, locale);
}

// Returns a copy of the name of ICU's process-wide default locale, in the form the locale
// parameters above expect.
std::string currentSearchLocale() { return icu::Locale::getDefault().getName(); }

}  // namespace kivo
