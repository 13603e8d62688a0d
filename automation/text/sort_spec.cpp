#include "automation/text/sort_spec.h"

#include "automation/base/automation_error.h"
#include "foundation/collapse_whitespace.h"
#include "foundation/search_unicode.h"

namespace kivo {

namespace {

constexpr std::string_view kDefaultOrder = "pinned,modified";

struct FieldColumn {
  SortSpec::Field field;
  std::string_view raw;
  std::string_view column;
};

// The only source of SQL text in a clause.
constexpr FieldColumn kColumns[] = {
    {SortSpec::Field::pinned, "pinned", "n.isPinnedGlobal"},
    {SortSpec::Field::modified, "modified", "n.modifiedAt"},
    {SortSpec::Field::created, "created", "n.createdAt"},
    {SortSpec::Field::title, "title", "n.titleKey"},
};

const FieldColumn& columnOf(SortSpec::Field field) noexcept {
  for (const FieldColumn& entry : kColumns)
    if (entry.field == field) return entry;
  return kColumns[0];
}

// Blanks and tabs, not line breaks.
bool isBlank(char32_t c) noexcept {
  const bool lineBreak = (c >= 0x0A && c <= 0x0D) || c == 0x85 || c == 0x2028 || c == 0x2029;
  return !lineBreak && isWhitespaceScalar(c);
}

std::vector<std::string_view> pieces(std::string_view text) {
  std::vector<std::string_view> result;
  std::size_t from = 0;
  while (from <= text.size()) {
    const std::size_t comma = std::min(text.find(',', from), text.size());
    const std::string_view piece = trimmed(text.substr(from, comma - from), isBlank);
    if (!piece.empty()) result.push_back(piece);
    from = comma + 1;
  }
  return result;
}

SortSpec::Key parseKey(std::string_view piece) {
  const std::size_t colon = piece.find(':');
  const std::string_view fieldPart = piece.substr(0, colon);
  const std::string folded = detail::searchLowercased(fieldPart);
  SortSpec::Key key;
  bool known = false;
  for (const FieldColumn& entry : kColumns) {
    if (folded == entry.raw) {
      key.field = entry.field;
      known = true;
    }
  }
  if (!known) {
    std::string valid;
    for (const FieldColumn& entry : kColumns)
      valid += (valid.empty() ? "" : ", ") + std::string(entry.raw);
    throw AutomationError(ErrorCode::usage, "invalid sort field: " + std::string(fieldPart) +
                                                " (valid: " + valid + ")");
  }
  if (colon == std::string_view::npos) return key;
  const std::string_view order = piece.substr(colon + 1);
  const std::string foldedOrder = detail::searchLowercased(order);
  if (foldedOrder == "asc") {
    key.descending = false;
  } else if (foldedOrder != "desc") {
    throw AutomationError(ErrorCode::usage,
                          "invalid sort order: " + std::string(order) + " (valid: asc, desc)");
  }
  return key;
}

}  // namespace

std::string_view rawValue(SortSpec::Field field) noexcept { return columnOf(field).raw; }

SortSpec SortSpec::parse(const std::optional<std::string>& text) {
  std::vector<std::string_view> written = pieces(text ? std::string_view(*text) : kDefaultOrder);
  if (written.empty()) written = pieces(kDefaultOrder);
  SortSpec spec;
  for (std::string_view piece : written) spec.keys.push_back(parseKey(piece));
  return spec;
}

std::string SortSpec::orderByClause() const {
  std::string clause;
  for (const Key& key : keys) {
    clause += columnOf(key.field).column;
    clause += key.descending ? " DESC, " : " ASC, ";
  }
  return clause + "n.id ASC";
}

}  // namespace kivo
