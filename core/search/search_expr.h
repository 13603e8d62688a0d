#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "foundation/error.h"

namespace kivo {

enum class TagMode { withDescendants, exact, subtagsOnly };

std::string_view tagModeRawValue(TagMode mode) noexcept;
std::optional<TagMode> tagModeFromRawValue(std::string_view raw) noexcept;

enum class DateComparison { on, before, after };

// "", "<" or ">".
std::string_view dateComparisonRawValue(DateComparison comparison) noexcept;

// A year, a month of a year or a day; the parser keeps year in 1...9999 and only valid days.
struct DateFilter {
  DateComparison comparison = DateComparison::on;
  std::int64_t year = 0;
  std::optional<std::int64_t> month;
  std::optional<std::int64_t> day;

  // The comparison sign, then "%04d" year, "-%02d" month and "-%02d" day where present.
  std::string queryText() const;
  bool operator==(const DateFilter&) const = default;
};

// A keyword search ("@today", "@date(2024-05)", ...). lastDays and createdDays carry a day
// count, modified and created a DateFilter; the other kinds carry nothing.
struct SpecialSearch {
  enum class Kind {
    lastDays,
    modified,
    createdDays,
    created,
    tagged,
    untagged,
    today,
    yesterday,
    createdToday,
    images,
    files,
    attachments,
    task,
    todo,
    done,
    code,
    title,
    ocr,
    locked,
    pinned,
    readOnly,
    empty,
    untitled,
    wikiLinks,
    backlinks,
  };

  Kind kind = Kind::tagged;
  std::variant<std::monostate, std::int64_t, DateFilter> payload;

  static SpecialSearch plain(Kind kind) { return SpecialSearch{kind, std::monostate{}}; }
  static SpecialSearch lastDays(std::int64_t days) { return {Kind::lastDays, days}; }
  static SpecialSearch createdDays(std::int64_t days) { return {Kind::createdDays, days}; }
  static SpecialSearch modified(DateFilter filter) { return {Kind::modified, filter}; }
  static SpecialSearch created(DateFilter filter) { return {Kind::created, filter}; }

  std::int64_t days() const { return std::get<std::int64_t>(payload); }
  const DateFilter& filter() const { return std::get<DateFilter>(payload); }

  // The canonical query text, always beginning with "@"; the parser reads it back as this value.
  std::string keyword() const;
  bool operator==(const SpecialSearch&) const = default;
};

// A parsed query: an OR of ANDs of possibly negated terms, phrases, tags and keyword searches.
// Fields a kind does not use stay at their defaults, so equality is structural.
struct SearchExpr {
  enum class Kind { term, phrase, tag, special, not_, and_, or_ };

  Kind kind = Kind::and_;
  std::string text;  // term, phrase, or tag name
  TagMode mode = TagMode::withDescendants;
  SpecialSearch special;
  std::vector<SearchExpr> children;  // the operand of not_, the operands of and_ / or_

  static SearchExpr term(std::string text);
  static SearchExpr phrase(std::string text);
  static SearchExpr tag(std::string name, TagMode mode);
  static SearchExpr keyword(SpecialSearch special);
  static SearchExpr not_(SearchExpr operand);
  static SearchExpr and_(std::vector<SearchExpr> operands = {});
  static SearchExpr or_(std::vector<SearchExpr> operands = {});

  const SearchExpr& operand() const { return children.front(); }
  bool operator==(const SearchExpr&) const = default;
};

// Thrown when the JSON form of an expression cannot be read.
class SearchExprDecodeError : public Error {
 public:
  enum class Kind { dataCorrupted, keyNotFound, typeMismatch };

  SearchExprDecodeError(Kind kind, std::vector<std::string> codingPath, std::string description);

  Kind kind() const noexcept { return kind_; }
  const std::vector<std::string>& codingPath() const noexcept { return codingPath_; }
  const std::string& description() const noexcept { return description_; }

 private:
  Kind kind_;
  std::vector<std::string> codingPath_;
  std::string description_;
};

// One single-key object per node ({"term": "a"}, {"and": [...]}); a tag has "tag" and "mode".
nlohmann::ordered_json searchExprToJson(const SearchExpr& expr);

// Strict reader of the JSON form. "special" texts are read with the keyword rule under `locale`
// (an ICU locale id such as "en_US"). Throws SearchExprDecodeError.
SearchExpr searchExprFromJson(const nlohmann::ordered_json& json, std::string_view locale);

}  // namespace kivo
