/*
 * Converts a query tree to JSON and back, and supplies the text forms that JSON and queries share.
 * searchExprToJson walks the tree through its children, and searchExprFromJson hands over to
 * decode, which rebuilds it through the SearchExpr factories while carrying the key path and
 * nesting depth used in errors. Keyword nodes travel as query text: SpecialSearch::keyword writes
 * them and SearchParser::parseKeyword reads them, so those spellings must stay in step with the
 * parser's tables. Malformed JSON shapes and unknown names end in SearchExprDecodeError.
 */
#include "search/search_expr.h"

#include <cstdio>

#include "search/search_parser.h"

namespace kivo {

// The views point at string literals, so they stay valid indefinitely. These spellings are stored
// in JSON under "mode"; changing one makes JSON written earlier fail in decode.
std::string_view tagModeRawValue(TagMode mode) noexcept {
  switch (mode) {
    case TagMode::withDescendants:
      return "withDescendants";
    case TagMode::exact:
      return "exact";
    case TagMode::subtagsOnly:
      return "subtagsOnly";
  }
  return "withDescendants";
}

// Inverts tagModeRawValue by trying each mode, so the spellings live in one place. A new mode must
// also be added to this list, or its own output will not read back. The match is case-sensitive.
std::optional<TagMode> tagModeFromRawValue(std::string_view raw) noexcept {
  for (TagMode mode : {TagMode::withDescendants, TagMode::exact, TagMode::subtagsOnly})
    if (tagModeRawValue(mode) == raw) return mode;
  return std::nullopt;
}

// SearchParser::parseDateFilter strips the same signs from the front of a date, and no sign there
// means "on".
std::string_view dateComparisonRawValue(DateComparison comparison) noexcept {
  switch (comparison) {
    case DateComparison::on:
      return "";
    case DateComparison::before:
      return "<";
    case DateComparison::after:
      return ">";
  }
  return "";
}

// After, year 2024 and month 5 give ">2024-05". The zero padding matters to the parser, which
// recognises a year by its four digits: year 7 is written "0007".
std::string DateFilter::queryText() const {
  std::string out(dateComparisonRawValue(comparison));
  // A 64-bit value needs at most 20 characters, so 32 leaves room for the dash and the terminator.
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%04lld", static_cast<long long>(year));
  out += buffer;
  // A day is written only inside a month; a day set without a month is left out of the text.
  if (month) {
    std::snprintf(buffer, sizeof buffer, "-%02lld", static_cast<long long>(*month));
    out += buffer;
    if (day) {
      std::snprintf(buffer, sizeof buffer, "-%02lld", static_cast<long long>(*day));
      out += buffer;
    }
  }
  return out;
}

// The kind must agree with the payload, because days() and filter() throw std::bad_variant_access
// on a mismatch. Lasting 7 days gives "@last7days". To be read back, a day count must lie between
// 0 and the parser's limit of 1,000,000.
std::string SpecialSearch::keyword() const {
  using K = Kind;
  switch (kind) {
    case K::lastDays:
      return "@last" + std::to_string(days()) + "days";
    case K::modified:
      return "@date(" + filter().queryText() + ")";
    case K::createdDays:
      return "@created" + std::to_string(days()) + "days";
    case K::created:
      return "@cdate(" + filter().queryText() + ")";
    case K::tagged:
      return "@tagged";
    case K::untagged:
      return "@untagged";
    case K::today:
      return "@today";
    case K::yesterday:
      return "@yesterday";
    case K::createdToday:
      return "@ctoday";
    case K::images:
      return "@images";
    case K::files:
      return "@files";
    case K::attachments:
      return "@attachments";
    case K::task:
      return "@task";
    case K::todo:
      return "@todo";
    case K::done:
      return "@done";
    case K::code:
      return "@code";
    case K::title:
      return "@title";
    case K::ocr:
      return "@ocr";
    case K::locked:
      return "@locked";
    case K::pinned:
      return "@pinned";
    case K::readOnly:
      return "@readonly";
    case K::empty:
      return "@empty";
    case K::untitled:
      return "@untitled";
    case K::wikiLinks:
      return "@wikilinks";
    case K::backlinks:
      return "@backlinks";
  }
  return "@";
}

// Like the factories below, this sets just the fields its kind uses. The defaulted operator==
// compares the unused fields too, so stray values there would make equal queries differ.
SearchExpr SearchExpr::term(std::string text) {
  SearchExpr e;
  e.kind = Kind::term;
  e.text = std::move(text);
  return e;
}

SearchExpr SearchExpr::phrase(std::string text) {
  SearchExpr e;
  e.kind = Kind::phrase;
  e.text = std::move(text);
  return e;
}

SearchExpr SearchExpr::tag(std::string name, TagMode mode) {
  SearchExpr e;
  e.kind = Kind::tag;
  e.text = std::move(name);
  e.mode = mode;
  return e;
}

SearchExpr SearchExpr::keyword(SpecialSearch special) {
  SearchExpr e;
  e.kind = Kind::special;
  e.special = std::move(special);
  return e;
}

// The operand becomes the sole child. SearchExpr::operand() reads children.front() unchecked, so a
// not_ node must not be left without children.
SearchExpr SearchExpr::not_(SearchExpr operand) {
  SearchExpr e;
  e.kind = Kind::not_;
  e.children.push_back(std::move(operand));
  return e;
}

// An empty list is allowed: it is what the parser returns for a query with no items.
SearchExpr SearchExpr::and_(std::vector<SearchExpr> operands) {
  SearchExpr e;
  e.kind = Kind::and_;
  e.children = std::move(operands);
  return e;
}

SearchExpr SearchExpr::or_(std::vector<SearchExpr> operands) {
  SearchExpr e;
  e.kind = Kind::or_;
  e.children = std::move(operands);
  return e;
}

// The base class is initialised before the members, so Error sees the description before it is
// moved into description_.
SearchExprDecodeError::SearchExprDecodeError(Kind kind, std::vector<std::string> codingPath,
                                             std::string description)
    : Error(description),
      kind_(kind),
      codingPath_(std::move(codingPath)),
      description_(std::move(description)) {}

// Recurses once per tree level. ordered_json keeps insertion order, so "tag" is written before
// "mode".
nlohmann::ordered_json searchExprToJson(const SearchExpr& expr) {
  using K = SearchExpr::Kind;
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  switch (expr.kind) {
    case K::term:
      out["term"] = expr.text;
      break;
    case K::phrase:
      out["phrase"] = expr.text;
      break;
    case K::tag:
      out["tag"] = expr.text;
      out["mode"] = std::string(tagModeRawValue(expr.mode));
      break;
    case K::special:
      // The kind and its payload collapse into one canonical string, such as "@date(2024-05)",
      // instead of separate fields.
      out["special"] = expr.special.keyword();
      break;
    case K::not_:
      out["not"] = searchExprToJson(expr.operand());
      break;
    case K::and_:
    // Both list kinds differ in their key alone. An empty operand list is still written as an
    // empty array, so it survives a round trip.
    case K::or_: {
      nlohmann::ordered_json list = nlohmann::ordered_json::array();
      for (const SearchExpr& child : expr.children) list.push_back(searchExprToJson(child));
      out[expr.kind == K::and_ ? "and" : "or"] = std::move(list);
      break;
    }
  }
  return out;
}

namespace {

using Path = std::vector<std::string>;
using DecodeKind = SearchExprDecodeError::Kind;

// The path {"and", "0", "term"} becomes "and.0.term"; an empty path means the error is at the top.
std::string pathText(const Path& path) {
  std::string out;
  for (const std::string& key : path) out += (out.empty() ? "" : ".") + key;
  return out.empty() ? "the root" : out;
}

// The caller must have checked that the key exists, since at() throws the JSON library's own
// exception otherwise. The path is taken by value so the added key stays local to this error. The
// result refers into the object and lives no longer than it.
const std::string& stringAt(const nlohmann::ordered_json& object, const std::string& key,
                            Path path) {
  const auto& value = object.at(key);
  path.push_back(key);
  if (!value.is_string())
    throw SearchExprDecodeError(DecodeKind::typeMismatch, path,
                                "Expected a string at " + pathText(path));
  return value.get_ref<const std::string&>();
}

// Keys are tried in a fixed order and the first one present decides the node, so {"term": "a",
// "and": []} reads as a term and the rest is ignored.
SearchExpr decode(const nlohmann::ordered_json& json, const Path& path, std::string_view locale,
                  int depth) {
  // Deeper input than any query can produce is refused rather than risking the stack.
  if (depth > 512)
    throw SearchExprDecodeError(DecodeKind::dataCorrupted, path, "expression nested too deeply");
  // contains() is false for anything but an object, so without this check a bare string would be
  // reported as an unknown expression instead of a type mismatch.
  if (!json.is_object())
    throw SearchExprDecodeError(DecodeKind::typeMismatch, path,
                                "Expected an object at " + pathText(path));
  if (json.contains("term")) return SearchExpr::term(stringAt(json, "term", path));
  if (json.contains("phrase")) return SearchExpr::phrase(stringAt(json, "phrase", path));
  if (json.contains("tag")) {
    const std::string& name = stringAt(json, "tag", path);
    // Tested apart from stringAt so that an absent mode is reported as keyNotFound, with "mode" as
    // the last path element.
    if (!json.contains("mode")) {
      Path at = path;
      at.push_back("mode");
      throw SearchExprDecodeError(DecodeKind::keyNotFound, at, "No value for key \"mode\"");
    }
    const std::string& raw = stringAt(json, "mode", path);
    std::optional<TagMode> mode = tagModeFromRawValue(raw);
    if (!mode) {
      Path at = path;
      at.push_back("mode");
      throw SearchExprDecodeError(DecodeKind::dataCorrupted, at, "invalid tag mode " + raw);
    }
    return SearchExpr::tag(name, *mode);
  }
  if (json.contains("special")) {
    const std::string& text = stringAt(json, "special", path);
    // The parser also accepts localised and differently cased keywords, so the text need not be
    // canonical; writing the result again yields the canonical form.
    std::optional<SearchExpr> parsed = SearchParser::parseKeyword(text, locale);
    if (!parsed) {
      Path at = path;
      at.push_back("special");
      throw SearchExprDecodeError(DecodeKind::dataCorrupted, at, "unknown special " + text);
    }
    return *parsed;
  }
  if (json.contains("not")) {
    // The path is copied before the key is added, because the caller's path is shared with its
    // other error reports.
    Path at = path;
    at.push_back("not");
    return SearchExpr::not_(decode(json.at("not"), at, locale, depth + 1));
  }
  for (const char* key : {"and", "or"}) {
    if (!json.contains(key)) continue;
    Path at = path;
    at.push_back(key);
    const auto& list = json.at(key);
    if (!list.is_array())
      throw SearchExprDecodeError(DecodeKind::typeMismatch, at,
                                  "Expected an array at " + pathText(at));
    std::vector<SearchExpr> children;
    children.reserve(list.size());
    for (std::size_t i = 0; i < list.size(); ++i) {
      // List positions become path elements, so a fault in the third operand is reported under
      // "and.2".
      Path item = at;
      item.push_back(std::to_string(i));
      children.push_back(decode(list[i], item, locale, depth + 1));
    }
    // Wrapping the key in a string_view compares its characters; comparing the raw pointers would
    // not.
    return std::string_view(key) == "and" ? SearchExpr::and_(std::move(children))
                                          : SearchExpr::or_(std::move(children));
  }
  throw SearchExprDecodeError(DecodeKind::dataCorrupted, path, "unknown expression");
}

}  // namespace

SearchExpr searchExprFromJson(const nlohmann::ordered_json& json, std::string_view locale) {
  return decode(json, {}, locale, 0);
}

}  // namespace kivo
