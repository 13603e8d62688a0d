/*
 * Compiles a search expression tree into a SQL condition over notes plus the values its
 * placeholders take. The keywords that pick the searched columns are read from the whole tree
 * first and then removed; the remaining nodes are compiled depth first. Each rule returns SQL text
 * and appends its values to the shared context, so the order of appends has to equal the order of
 * question marks in the text. A second walk produces lookup conditions that refer to those same
 * values by number, which holds only while both walks bind equally many values in the same order.
 * Day and date rules work out instants in the search's time zone and bind them as text.
 */
#include "search/search_compiler.h"

#include <unicode/gregocal.h>
#include <unicode/timezone.h>
#include <unicode/uchar.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <memory>
#include <optional>
#include <set>

#include "foundation/canonical_key.h"
#include "foundation/search_fold.h"
#include "foundation/search_unicode.h"

namespace kivo {
namespace {

using K = SpecialSearch::Kind;
using Columns = SearchCompiler::TextColumns;

// Dates are bound as text, whose order is chronological only for years 0001...9999; instants
// outside that span are bound as its ends.
constexpr std::int64_t kEarliestMs = -62'135'596'800'000;  // 0001-01-01 00:00:00.000 UTC
constexpr std::int64_t kLatestMs = 253'402'300'799'999;    // 9999-12-31 23:59:59.999 UTC

// Clamping comes before the cast because converting a double outside the 64-bit range is
// undefined; the callers' infinities therefore end up at the two limits. Rounding is downward, so
// -0.5 becomes -1 and not 0.
std::string dateValue(double ms) {
  if (std::isnan(ms) || ms < static_cast<double>(kEarliestMs))
    return formatTimestampMilliseconds(kEarliestMs);
  if (ms > static_cast<double>(kLatestMs)) return formatTimestampMilliseconds(kLatestMs);
  return formatTimestampMilliseconds(static_cast<std::int64_t>(std::floor(ms)));
}

std::unique_ptr<icu::GregorianCalendar> makeCalendar(const SearchCalendar& calendar) {
  UErrorCode status = U_ZERO_ERROR;
  icu::TimeZone* zone = icu::TimeZone::createTimeZone(
      icu::UnicodeString::fromUTF8(icu::StringPiece(calendar.timeZone)));
  // ICU answers an id it does not know with its unknown zone instead of null. getGMT returns a
  // shared instance, so it is cloned to give the calendar a zone of its own.
  if (*zone == icu::TimeZone::getUnknown()) {
    delete zone;
    zone = icu::TimeZone::getGMT()->clone();
  }
  // The calendar adopts the zone, which is why it is not deleted after this point.
  auto out = std::make_unique<icu::GregorianCalendar>(zone, icu::Locale::getRoot(), status);
  // Callers have to handle null: Days then produces no day at all, and dateFilter is left without
  // a start or an end.
  if (U_FAILURE(status)) return nullptr;
  out->setGregorianChange(U_DATE_MIN, status);  // proleptic Gregorian, as the database form is
  // Lenient mode lets field values past their usual limits roll over instead of failing, so 30
  // February 2023 reads as 2 March 2023.
  out->setLenient(true);
  return out;
}

// Midnights around the context's today, each as an instant in milliseconds.
class Days {
 public:
  // Leaves startOfToday_ empty when the calendar is missing or ICU fails; startOfDay checks for
  // that, so construction itself reports nothing.
  explicit Days(const SearchCompiler::Context& context)
      : calendar_(makeCalendar(context.calendar)) {
    double now = static_cast<double>(
        std::chrono::duration_cast<std::chrono::milliseconds>(context.now.time_since_epoch())
            .count());
    if (!calendar_) return;
    UErrorCode status = U_ZERO_ERROR;
    calendar_->setTime(now, status);
    // setTime filled all fields from the instant in the calendar's zone, so clearing just the time
    // fields keeps the local date and yields local midnight, not UTC midnight.
    calendar_->set(UCAL_HOUR_OF_DAY, 0);
    calendar_->set(UCAL_MINUTE, 0);
    calendar_->set(UCAL_SECOND, 0);
    calendar_->set(UCAL_MILLISECOND, 0);
    double start = calendar_->getTime(status);
    if (U_SUCCESS(status)) startOfToday_ = start;
  }

  // Start of today moved by `days`; nothing when the calendar cannot produce it.
  std::optional<double> startOfDay(std::int64_t days) const {
    if (!calendar_ || !startOfToday_) return std::nullopt;
    // The cast to ICU's 32-bit amount below would change a larger count, so such a day counts as
    // one that cannot be produced.
    if (days < INT32_MIN || days > INT32_MAX) return std::nullopt;
    UErrorCode status = U_ZERO_ERROR;
    // Moving a clone keeps calendar_ unchanged, so the order in which days are asked for does not
    // matter.
    std::unique_ptr<icu::Calendar> moved(calendar_->clone());
    moved->setTime(*startOfToday_, status);
    // Adding to the date field moves by calendar days and keeps the wall clock time, which adding
    // multiples of 24 hours would not do across a clock change.
    moved->add(UCAL_DATE, static_cast<int32_t>(days), status);
    double out = moved->getTime(status);
    if (U_FAILURE(status)) return std::nullopt;
    return out;
  }

 private:
  std::unique_ptr<icu::GregorianCalendar> calendar_;
  std::optional<double> startOfToday_;
};

// Lower dates that cannot be produced fall to the earliest instant, others to the latest.
std::string lowerDay(const Days& days, std::int64_t offset) {
  auto d = days.startOfDay(offset);
  // An offset of -3,000,000,000 does not fit 32 bits and becomes the earliest instant, so a very
  // long "last days" search has no effective lower limit. A failure at offset 0 gives the latest
  // instant instead.
  return dateValue(d ? *d : (offset < 0 ? -INFINITY : INFINITY));
}

// The rules for today use this for both ends: if no day can be produced, both become the latest
// instant and the half-open range is empty.
std::string upperDay(const Days& days, std::int64_t offset) {
  auto d = days.startOfDay(offset);
  return dateValue(d ? *d : INFINITY);
}

// The lower value is appended first because its placeholder comes first. The upper end is
// exclusive, so a note stamped exactly at midnight belongs to one day only.
std::string range(std::string_view column, std::string lower, std::string upper,
                  SearchCompiler::Context& context) {
  context.arguments.emplace_back(std::move(lower));
  context.arguments.emplace_back(std::move(upper));
  std::string c(column);
  return "(" + c + " >= ? AND " + c + " < ?)";
}

// The filter names a year, a month or a day; start is the first instant of that unit and end the
// first instant of the next. For month 2 of 2024 without a day they are 1 February and 1 March:
// "on" takes what lies between, "before" what precedes start, "after" what begins at end.
std::string dateFilter(std::string_view column, const DateFilter& f,
                       SearchCompiler::Context& context) {
  std::unique_ptr<icu::GregorianCalendar> calendar = makeCalendar(context.calendar);
  std::optional<double> start;
  std::optional<double> end;
  std::int64_t month = f.month.value_or(1);
  std::int64_t day = f.day.value_or(1);
  // ICU fields are 32-bit and its calendar spans about ±5.8 million years.
  bool representable = std::llabs(f.year) <= 5'000'000 && std::llabs(month) <= 100'000'000 &&
                       std::llabs(day) <= 1'000'000'000;
  if (calendar && representable) {
    UErrorCode status = U_ZERO_ERROR;
    // A new calendar holds the current time; without clearing, the hours and minutes of now would
    // remain in the computed start.
    calendar->clear();
    // ICU counts months from 0, hence the subtraction.
    calendar->set(static_cast<int32_t>(f.year), static_cast<int32_t>(month - 1),
                  static_cast<int32_t>(day));
    double s = calendar->getTime(status);
    if (U_SUCCESS(status)) {
      // Stored before the calendar is moved, so a failure while computing the end still leaves a
      // usable start.
      start = s;
      UCalendarDateFields unit = f.day ? UCAL_DATE : (f.month ? UCAL_MONTH : UCAL_YEAR);
      calendar->add(unit, 1, status);
      double e = calendar->getTime(status);
      // For the year 9999 the next unit starts in 10000, which the text form cannot order. The end
      // then stays empty: "on" keeps just its lower bound and "after" matches nothing.
      bool inRange = calendar->get(UCAL_ERA, status) == icu::GregorianCalendar::AD &&
                     calendar->get(UCAL_YEAR, status) <= 9999;
      if (U_SUCCESS(status) && inRange) end = e;
    }
  }
  std::string startValue = dateValue(start ? *start : -INFINITY);
  std::string c(column);
  switch (f.comparison) {
    case DateComparison::on:
      if (end) return range(column, std::move(startValue), dateValue(*end), context);
      context.arguments.emplace_back(std::move(startValue));
      return c + " >= ?";
    case DateComparison::before:
      context.arguments.emplace_back(std::move(startValue));
      return c + " < ?";
    case DateComparison::after:
      if (!end) return "0";
      context.arguments.emplace_back(dateValue(*end));
      return c + " >= ?";
  }
  return "0";
}

// The number of columns returned here is also the number of values a short text binds. termRule,
// substringLookup and compileLookedUp all loop over this list, which keeps their counts equal.
std::vector<std::string_view> instrColumns(Columns columns) {
  switch (columns) {
    case Columns::all:
      return {"c.title", "c.body", "c.attachmentNames", "c.ocrText"};
    case Columns::title:
      return {"c.title"};
    case Columns::ocr:
      return {"c.ocrText"};
  }
  return {};
}

// One quoted FTS5 string, so nothing in the user's text can act as query syntax.
std::string ftsQuery(const std::string& folded, Columns columns) {
  std::string out = columns == Columns::title ? "title : "
                    : columns == Columns::ocr ? "ocrText : "
                                              : "";
  out += '"';
  for (char ch : folded) {
    // FTS5 writes a quote inside a string as two quotes, so a"b is sent as "a""b".
    if (ch == '"') out += '"';
    out += ch;
  }
  out += '"';
  return out;
}

// A note's search row matches: a lookup in the list of every matching row, or, per note, a
// probe of the index at the note's own row, which reads a few entries instead of every match.
// The index reads a NULL rowid as no bound at all, so a note without a row is never probed.
std::string fullTextRule(std::string_view table, const SearchCompiler::Context& context) {
  const std::string t(table);
  // Both forms take exactly one value, so choosing between them never shifts the numbers of later
  // values.
  if (context.matchesPerNote)
    return "(c.rowid IS NOT NULL AND EXISTS (SELECT 1 FROM " + t + " WHERE " + t +
           " MATCH ? AND rowid = c.rowid))";
  // The content row c is left joined, so its rowid can be NULL and the IN test with it. NOT NULL
  // is NULL again, which would drop such a note from a negated search as well; with 0 the negation
  // is true.
  return "COALESCE(c.rowid IN (SELECT rowid FROM " + t + " WHERE " + t + " MATCH ?), 0)";
}

std::string termRule(const std::string& folded, SearchCompiler::Context& context) {
  // Nothing is bound here, so an empty text must also be given no value and no lookup by the
  // functions that mirror this one.
  if (folded.empty()) return "1";
  // The trigram index has no entry for a text below three characters, so those are searched with
  // instr. The count is in scalars, not bytes: "äö" has two although it takes four bytes in UTF-8.
  if (detail::searchScalars(folded).size() < 3) {
    std::string out = "COALESCE(";
    bool first = true;
    for (std::string_view column : instrColumns(context.columns)) {
      if (!first) out += " OR ";
      first = false;
      out += "instr(" + std::string(column) + ", ?) > 0";
      // The placeholders are unnumbered, so the same text is appended once per column: four times
      // when all columns are searched.
      context.arguments.emplace_back(folded);
    }
    return out + ", 0)";
  }
  context.arguments.emplace_back(ftsQuery(folded, context.columns));
  return fullTextRule("note_fts_trigram", context);
}

bool isCjk(char32_t c) {
  return (c >= 0x1100 && c <= 0x11FF) || (c >= 0x2E80 && c <= 0x9FFF) ||
         (c >= 0xA960 && c <= 0xA97F) || (c >= 0xAC00 && c <= 0xD7FF) ||
         (c >= 0xF900 && c <= 0xFAFF) || (c >= 0xFF66 && c <= 0xFF9F) ||
         (c >= 0x20000 && c <= 0x3FFFF);
}

// How a phrase is matched: through the word index when it is one word of letters or digits,
// otherwise as a substring; punctuation inside a word must then occur exactly too.
struct PhraseShape {
  bool words = false;
  bool punctuation = false;
};

// For "e-mail" both results are true: letters, no white space, and a hyphen. "two words" is no
// single word because of its space. An empty text is no word either and goes on to termRule, which
// accepts every note.
PhraseShape phraseShape(const std::string& folded) {
  std::u32string scalars = detail::searchScalars(folded);
  bool whiteSpace = false, alphanumeric = false, cjk = false, punctuation = false;
  for (char32_t c : scalars) {
    whiteSpace = whiteSpace || isWhitespaceScalar(c);
    cjk = cjk || isCjk(c);
    bool an = detail::isAlphanumericScalar(c);
    alphanumeric = alphanumeric || an;
    // A combining accent does not count as punctuation, so an accented word needs no additional
    // exact match. White space does set this flag, but callers read it only when words is true.
    punctuation = punctuation || (!an && u_charType(static_cast<UChar32>(c)) != U_NON_SPACING_MARK);
  }
  return {!whiteSpace && alphanumeric && !cjk, punctuation};
}

std::string phraseRule(const std::string& folded, SearchCompiler::Context& context) {
  const PhraseShape shape = phraseShape(folded);
  if (!shape.words) return termRule(folded, context);
  // The word query is appended before termRule adds its own values, as it comes first in the SQL.
  // For "c#" that means one index value followed by one instr value per searched column.
  context.arguments.emplace_back(ftsQuery(folded, context.columns));
  std::string words = fullTextRule("note_fts", context);
  // The word index drops punctuation ("e-mail" is two words), so the exact text must occur too.
  if (shape.punctuation) return "(" + words + " AND " + termRule(folded, context) + ")";
  return words;
}

std::string tagRule(const std::string& name, TagMode mode, SearchCompiler::Context& context) {
  std::string key = CanonicalKey::make(name);
  // SQLite's length and substr count characters of a text, so the lengths bound below have to be
  // in scalars; byte counts would cut names with non-ASCII letters at the wrong place.
  auto scalarCount = [](std::string_view s) {
    return static_cast<std::int64_t>(detail::searchScalars(s).size());
  };
  switch (mode) {
    case TagMode::withDescendants:
      // Only the tag's own key is compared, so a note tagged with a subtag is found through a
      // note_tag row for the parent tag. isDirect in the exact mode tells directly set tags from
      // the others.
      context.arguments.emplace_back(key);
      if (context.tagsPerNote)
        return "EXISTS (SELECT 1 FROM note_tag nt JOIN tag t ON t.id = nt.tagId\n"
               "    WHERE nt.noteId = n.id AND t.pathKey = ?)";
      return "n.id IN (SELECT nt.noteId FROM note_tag nt JOIN tag t ON t.id = nt.tagId WHERE "
             "t.pathKey = ?)";
    case TagMode::exact: {
      // For "work" the values are "work", 5 and "work/": the note must carry the tag directly and
      // have no tag whose path begins with "work/". The slash keeps "workshop" from counting, and
      // comparing with substr leaves % and _ without the special meaning LIKE gives them.
      std::string prefix = key + "/";
      context.arguments.emplace_back(key);
      context.arguments.emplace_back(scalarCount(prefix));
      context.arguments.emplace_back(prefix);
      return "n.id IN (SELECT nt.noteId FROM note_tag nt JOIN tag t ON t.id = nt.tagId\n"
             "    WHERE t.pathKey = ? AND nt.isDirect AND NOT EXISTS (\n"
             "        SELECT 1 FROM note_tag nt2 JOIN tag t2 ON t2.id = nt2.tagId\n"
             "        WHERE nt2.noteId = nt.noteId AND substr(t2.pathKey, 1, ?) = ?))";
    }
    case TagMode::subtagsOnly: {
      // Matches tags whose path ends in the name below some parent. For "work" the values are 5, 5
      // and "/work": "home/work" has nine characters and ends that way, while "work" alone is too
      // short.
      std::string suffix = "/" + key;
      std::int64_t m = scalarCount(suffix);
      context.arguments.emplace_back(m);
      context.arguments.emplace_back(m);
      context.arguments.emplace_back(suffix);
      return "n.id IN (SELECT nt.noteId FROM note_tag nt JOIN tag t ON t.id = nt.tagId\n"
             "    WHERE length(t.pathKey) > ? AND substr(t.pathKey, -?) = ?)";
    }
  }
  return "0";
}

// Has to name each kind whose SQL in keywordRule mentions s. A kind left out would report that
// note_stats is not needed, and a statement that joins only the content would then refer to a
// missing table.
bool readsStats(K kind) {
  switch (kind) {
    case K::images:
    case K::files:
    case K::attachments:
    case K::task:
    case K::todo:
    case K::done:
    case K::code:
    case K::empty:
      return true;
    default:
      return false;
  }
}

std::string keywordRule(const SpecialSearch& special, SearchCompiler::Context& context) {
  // Combined with the earlier value so that a later keyword that does not read the statistics
  // cannot reset the flag.
  context.readsStats = context.readsStats || readsStats(special.kind);
  switch (special.kind) {
    case K::lastDays:
    case K::createdDays: {
      Days days(context);
      std::int64_t n = special.days();
      // With 7 the bound is midnight seven days before today, so today and seven full days before
      // it are covered. Zero or less means since the start of today, and there is no upper bound.
      context.arguments.emplace_back(lowerDay(days, n > 0 ? -n : 0));
      return special.kind == K::lastDays ? "n.modifiedAt >= ?" : "n.createdAt >= ?";
    }
    case K::modified:
      return dateFilter("n.modifiedAt", special.filter(), context);
    case K::created:
      return dateFilter("n.createdAt", special.filter(), context);
    case K::tagged:
      return "n.id IN (SELECT noteId FROM note_tag)";
    case K::untagged:
      // A note still counts as untagged when all its tags are directly set ones among these three
      // keys; a single other row rules it out. The tagged rule counts every tag, so the two are
      // not opposites and neither can be written as the NOT of the other.
      return "NOT EXISTS (SELECT 1 FROM note_tag t JOIN tag g ON g.id = t.tagId\n"
             "    WHERE t.noteId = n.id AND NOT (t.isDirect AND g.pathKey IN ('idea', 'log', "
             "'ref')))";
    case K::today: {
      Days days(context);
      return range("n.modifiedAt", upperDay(days, 0), upperDay(days, 1), context);
    }
    case K::yesterday: {
      Days days(context);
      return range("n.modifiedAt", lowerDay(days, -1), upperDay(days, 0), context);
    }
    case K::createdToday: {
      Days days(context);
      return range("n.createdAt", upperDay(days, 0), upperDay(days, 1), context);
    }
    case K::images:
      // A note without a statistics row has NULL here; turning it into 0, as the other rules on s
      // do, keeps such notes in the negated search.
      return "COALESCE(s.hasImages, 0)";
    case K::files:
      return "COALESCE(s.hasFiles, 0)";
    case K::attachments:
      return "COALESCE(s.hasImages OR s.hasFiles, 0)";
    case K::task:
      return "COALESCE(s.openTodos + s.doneTodos > 0, 0)";
    case K::todo:
      return "COALESCE(s.openTodos > 0, 0)";
    case K::done:
      // At least one finished item is required, so a note without any items is not "done".
      return "COALESCE(s.doneTodos > 0 AND s.openTodos = 0, 0)";
    case K::code:
      return "COALESCE(s.hasCode, 0)";
    case K::title:
    case K::ocr:
      // These keywords have already chosen context.columns, and compile and textLookups remove
      // them beforehand. A node compiled directly gets a condition that is always true.
      return "1";
    case K::locked:
      return "n.isLocked";
    case K::pinned:
      return "n.isPinnedGlobal";
    case K::readOnly:
      return "n.isReadOnly";
    case K::empty:
      return "(COALESCE(s.isEmpty, 0) AND NOT n.isLocked)";
    case K::untitled:
      return "(n.title = '' AND NOT n.isLocked)";
    case K::wikiLinks:
      return "n.id IN (SELECT sourceNoteId FROM wiki_link)";
    case K::backlinks:
      // Requires a link from a different note that is not in the trash. The test on titleKey keeps
      // notes with an empty key from matching links with an empty target.
      return "(n.titleKey != '' AND EXISTS (SELECT 1 FROM wiki_link w JOIN note src ON src.id = "
             "w.sourceNoteId\n"
             "    WHERE w.targetKey = n.titleKey AND src.id != n.id AND src.location != "
             "'trash'))";
  }
  return "0";
}

// Not nodes fall to the default, so a negated title or ocr keyword does not narrow the searched
// columns.
bool holdsKeyword(const SearchExpr& expr, K kind) {
  switch (expr.kind) {
    case SearchExpr::Kind::special:
      return expr.special.kind == kind;
    case SearchExpr::Kind::and_:
    case SearchExpr::Kind::or_:
      return std::any_of(expr.children.begin(), expr.children.end(),
                         [kind](const SearchExpr& child) { return holdsKeyword(child, kind); });
    default:
      return false;
  }
}

// Drops the column-choosing keywords; and/or nodes stay even when emptied.
std::optional<SearchExpr> withoutColumnKeywords(const SearchExpr& expr) {
  switch (expr.kind) {
    case SearchExpr::Kind::special:
      if (expr.special.kind == K::title || expr.special.kind == K::ocr) return std::nullopt;
      return expr;
    case SearchExpr::Kind::not_: {
      auto operand = withoutColumnKeywords(expr.operand());
      // A not whose operand disappeared goes as well, since there is nothing left to negate.
      if (!operand) return std::nullopt;
      return SearchExpr::not_(std::move(*operand));
    }
    case SearchExpr::Kind::and_:
    case SearchExpr::Kind::or_: {
      SearchExpr out = expr;
      out.children.clear();
      for (const SearchExpr& child : expr.children)
        if (auto kept = withoutColumnKeywords(child)) out.children.push_back(std::move(*kept));
      return out;
    }
    default:
      return expr;
  }
}

void collectHighlights(const SearchExpr& expr, std::vector<std::string>& out,
                       std::set<std::string>& seen) {
  auto add = [&](std::string text) {
    // The set decides about repeats while the vector keeps the order of first appearance. A tag
    // carries its "#", so the tag work and the term work are two entries.
    if (seen.insert(text).second) out.push_back(std::move(text));
  };
  switch (expr.kind) {
    case SearchExpr::Kind::term:
    case SearchExpr::Kind::phrase:
      add(expr.text);
      break;
    case SearchExpr::Kind::tag:
      add("#" + expr.text);
      break;
    case SearchExpr::Kind::and_:
    case SearchExpr::Kind::or_:
      for (const SearchExpr& child : expr.children) collectHighlights(child, out, seen);
      break;
    case SearchExpr::Kind::special:
    case SearchExpr::Kind::not_:
      break;
  }
}

// Needs the expression before its column keywords are removed, or the columns would always be all.
// If both keywords occur, title wins. compile and textLookups share this function because
// different columns would mean different value counts.
SearchCompiler::Context contextFor(const SearchExpr& expr, Timestamp now,
                                   const SearchCalendar& calendar) {
  SearchCompiler::Context context;
  context.columns = holdsKeyword(expr, K::title) ? Columns::title
                    : holdsKeyword(expr, K::ocr) ? Columns::ocr
                                                 : Columns::all;
  context.now = now;
  context.calendar = calendar;
  return context;
}

SearchExpr strippedOfColumnKeywords(const SearchExpr& expr) {
  // A search that is nothing but a column keyword becomes an empty AND, which matches every note.
  return withoutColumnKeywords(expr).value_or(SearchExpr::and_());
}

// The notes whose search content matches, looked up by identifier. `match` refers to values
// already bound by number, from `value` on.
std::string contentLookup(const std::string& match) {
  return "n.id IN (SELECT c.noteId FROM note_search_content c WHERE " + match + ")";
}

std::string fullTextLookup(std::string_view table, std::size_t value) {
  const std::string t(table);
  return contentLookup("c.rowid IN (SELECT rowid FROM " + t + " WHERE " + t + " MATCH ?" +
                       std::to_string(value) + ")");
}

std::string substringLookup(Columns columns, std::size_t value) {
  std::string match;
  for (std::string_view column : instrColumns(columns)) {
    if (!match.empty()) match += " OR ";
    // Numbers rise by one per column: starting at 7 with all columns, this refers to ?7 through
    // ?10, the four copies termRule bound.
    match += "instr(" + std::string(column) + ", ?" + std::to_string(value++) + ") > 0";
  }
  return contentLookup("COALESCE(" + match + ", 0)");
}

SearchCompiler::TextLookup textLookup(const std::string& folded, Columns columns,
                                      std::size_t value) {
  if (folded.empty()) return {};
  const std::size_t scalars = detail::searchScalars(folded).size();
  // The limit of three must stay equal to the one in termRule and compileLookedUp; otherwise the
  // numbers would refer to a value in the wrong form.
  if (scalars < 3) return {substringLookup(columns, value), {}, value};
  // A text of n characters contains n - 2 trigrams, so "notes" counts as 3.
  return {fullTextLookup("note_fts_trigram", value), "note_fts_trigram", value, scalars - 2};
}

// Stands for a full-text match that a lookup of the same statement already requires; it only
// takes the match's value, which the lookup refers to by number.
constexpr const char* kMatchedByLookup = "(? IS NOT NULL)";

// The predicate of the AND at the root with each full-text match that collectLookups turns into
// a lookup compiled as kMatchedByLookup, and everything else as compileNode compiles it.
std::string compileLookedUp(const SearchExpr& expr, SearchCompiler::Context& context) {
  // Only ANDs reachable from the root through other ANDs are entered. A match under an or or a not
  // is not required of each result, has no lookup and is compiled in full below.
  if (expr.kind == SearchExpr::Kind::and_) {
    if (expr.children.empty()) return "1";
    std::string out = "(";
    for (std::size_t i = 0; i < expr.children.size(); ++i) {
      if (i > 0) out += " AND ";
      out += compileLookedUp(expr.children[i], context);
    }
    return out + ")";
  }
  if (expr.kind == SearchExpr::Kind::term || expr.kind == SearchExpr::Kind::phrase) {
    const std::string folded = searchFold(expr.text);
    const bool fullText = !folded.empty() && detail::searchScalars(folded).size() >= 3;
    if (expr.kind == SearchExpr::Kind::phrase) {
      const PhraseShape shape = phraseShape(folded);
      // The lookup of a word phrase covers only the word index. With punctuation the exact text
      // still has to be tested, so termRule is compiled in full and binds its values after the
      // word query, as phraseRule does.
      if (shape.words) {
        context.arguments.emplace_back(ftsQuery(folded, context.columns));
        if (!shape.punctuation) return kMatchedByLookup;
        return std::string("(")
            .append(kMatchedByLookup)
            .append(" AND ")
            .append(termRule(folded, context))
            .append(")");
      }
    }
    if (fullText) {
      context.arguments.emplace_back(ftsQuery(folded, context.columns));
      return kMatchedByLookup;
    }
    if (!folded.empty()) {
      // A short text's lookup scans the search content with one value per column; testing the
      // rows it found again would read each matching note's text twice.
      std::string out;
      // Binds one copy per column although the condition could do with one, because the lookup's
      // numbers and those of later values count on them.
      for (std::size_t i = 0; i < instrColumns(context.columns).size(); ++i) {
        out += out.empty() ? "(" : " AND ";
        out += kMatchedByLookup;
        context.arguments.emplace_back(folded);
      }
      return out + ")";
    }
  }
  // Also reached by an empty text, for which compileNode returns "1" and binds nothing.
  return SearchCompiler::compileNode(expr, context);
}

// Walks the AND at the root of a compiled expression, compiling each operand again to follow
// its values, and collects for each text operand the lookup its match implies.
void collectLookups(const SearchExpr& expr, SearchCompiler::Context& context,
                    std::size_t firstValue, std::vector<SearchCompiler::TextLookup>& out) {
  if (expr.kind == SearchExpr::Kind::and_) {
    for (const SearchExpr& child : expr.children) collectLookups(child, context, firstValue, out);
    return;
  }
  // Taken before the operand is compiled, so it is the number of its first value: with firstValue
  // 3 and two values already bound it is 5.
  const std::size_t value = firstValue + context.arguments.size();
  // The SQL is discarded; only the appended values matter. Operands without a lookup, such as tags
  // and dates, are compiled too, since the numbers after them depend on how many values they bind.
  SearchCompiler::compileNode(expr, context);
  SearchCompiler::TextLookup lookup;
  if (expr.kind == SearchExpr::Kind::term) {
    lookup = textLookup(searchFold(expr.text), context.columns, value);
  } else if (expr.kind == SearchExpr::Kind::phrase) {
    const std::string folded = searchFold(expr.text);
    // A word phrase uses the first value phraseRule binds, the word query. Its additional exact
    // match gets no lookup of its own.
    lookup =
        phraseShape(folded).words
            ? SearchCompiler::TextLookup{fullTextLookup("note_fts", value), "note_fts", value, 1}
            : textLookup(folded, context.columns, value);
  }
  if (!lookup.sql.empty()) out.push_back(std::move(lookup));
}

}  // namespace

SearchCalendar SearchCalendar::current() {
  std::unique_ptr<icu::TimeZone> zone(icu::TimeZone::createDefault());
  icu::UnicodeString id;
  zone->getID(id);
  std::string out;
  return SearchCalendar{id.toUTF8String(out)};
}

std::pair<std::string, std::string> SearchCalendar::dayRange(Timestamp now) const {
  SearchCompiler::Context context;
  context.now = now;
  context.calendar = *this;
  const Days days(context);
  std::optional<double> start = days.startOfDay(0);
  if (!start) {
    // Without a calendar, the day in UTC.
    const auto ms = static_cast<double>(millisecondsSinceEpoch(now));
    // The floor gives the start of the UTC day before 1970 too: -1 becomes -86,400,000 and not 0.
    start = std::floor(ms / 86'400'000.0) * 86'400'000.0;
  }
  const std::optional<double> next = days.startOfDay(1);
  return {dateValue(*start), dateValue(next ? *next : *start + 86'400'000.0)};
}

SearchFilter SearchCompiler::compile(const SearchExpr& expr, Timestamp now,
                                     const SearchCalendar& calendar, bool tagsPerNote,
                                     bool lookedUp, bool matchesPerNote) {
  Context context = contextFor(expr, now, calendar);
  context.tagsPerNote = tagsPerNote;
  context.matchesPerNote = matchesPerNote;
  const SearchExpr stripped = strippedOfColumnKeywords(expr);
  // Has to be complete before the next statement, which moves the collected values out of the
  // context and reads the flag the rules set.
  std::string predicate =
      lookedUp ? compileLookedUp(stripped, context) : compileNode(stripped, context);
  return SearchFilter{std::string(kJoins), std::move(predicate), std::move(context.arguments),
                      context.readsStats};
}

std::vector<SearchCompiler::TextLookup> SearchCompiler::textLookups(const SearchExpr& expr,
                                                                    Timestamp now,
                                                                    const SearchCalendar& calendar,
                                                                    std::size_t firstValue) {
  // The per-note options stay off here without harm to the numbering: each of those rules binds
  // the same values in either form.
  Context context = contextFor(expr, now, calendar);
  std::vector<TextLookup> lookups;
  collectLookups(strippedOfColumnKeywords(expr), context, firstValue, lookups);
  return lookups;
}

std::string SearchCompiler::compileNode(const SearchExpr& expr, Context& context) {
  switch (expr.kind) {
    case SearchExpr::Kind::term:
      return termRule(searchFold(expr.text), context);
    case SearchExpr::Kind::phrase:
      return phraseRule(searchFold(expr.text), context);
    case SearchExpr::Kind::tag:
      return tagRule(expr.text, expr.mode, context);
    case SearchExpr::Kind::special:
      return keywordRule(expr.special, context);
    case SearchExpr::Kind::not_:
      // In SQL, NOT applies before AND and OR but after comparisons and IN. Rules that join
      // conditions must therefore return them in parentheses, or only the first part would be
      // negated.
      return "NOT " + compileNode(expr.operand(), context);
    case SearchExpr::Kind::and_:
    case SearchExpr::Kind::or_: {
      bool isAnd = expr.kind == SearchExpr::Kind::and_;
      // An empty list is valid and occurs when removing the column keywords leaves a node without
      // children. Each value is the neutral one for its operator.
      if (expr.children.empty()) return isAnd ? "1" : "0";
      std::string out = "(";
      for (std::size_t i = 0; i < expr.children.size(); ++i) {
        if (i > 0) out += isAnd ? " AND " : " OR ";
        out += compileNode(expr.children[i], context);
      }
      return out + ")";
    }
  }
  return "0";
}

// Only tags below ANDs are certain to be required, so or and not nodes add nothing, and neither do
// the other two tag modes. Keys are made as in tagRule and may repeat.
std::vector<std::string> SearchCompiler::requiredTagKeys(const SearchExpr& expr) {
  std::vector<std::string> keys;
  if (expr.kind == SearchExpr::Kind::and_) {
    for (const SearchExpr& child : expr.children) {
      std::vector<std::string> more = requiredTagKeys(child);
      keys.insert(keys.end(), more.begin(), more.end());
    }
  } else if (expr.kind == SearchExpr::Kind::tag && expr.mode == TagMode::withDescendants) {
    keys.push_back(CanonicalKey::make(expr.text));
  }
  return keys;
}

std::vector<std::string> SearchCompiler::highlightTerms(const SearchExpr& expr) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  collectHighlights(expr, out, seen);
  return out;
}

}  // namespace kivo
