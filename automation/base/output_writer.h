#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "automation/base/json_value.h"

namespace kivo {

enum class OutputFormat { tsv, csv, json };

inline constexpr OutputFormat allOutputFormats[] = {OutputFormat::tsv, OutputFormat::csv,
                                                    OutputFormat::json};
std::string_view rawValue(OutputFormat format) noexcept;
// Exact, case-sensitive match of "tsv", "csv" or "json".
std::optional<OutputFormat> outputFormatFromRaw(std::string_view raw) noexcept;

// One output cell.
struct FieldValue {
  enum class Kind { string, escaped, integer, flag, list, null };
  Kind kind = Kind::null;
  std::string text;  // string, escaped
  std::int64_t number = 0;
  bool flagValue = false;
  std::vector<std::string> items;  // list

  static FieldValue string(std::string text) { return make(Kind::string, std::move(text)); }
  // Text that already carries backslash escapes; written unchanged everywhere.
  static FieldValue escaped(std::string text) { return make(Kind::escaped, std::move(text)); }
  static FieldValue integer(std::int64_t value) {
    FieldValue cell = make(Kind::integer);
    cell.number = value;
    return cell;
  }
  static FieldValue flag(bool value) {
    FieldValue cell = make(Kind::flag);
    cell.flagValue = value;
    return cell;
  }
  static FieldValue list(std::vector<std::string> items) {
    FieldValue cell = make(Kind::list);
    cell.items = std::move(items);
    return cell;
  }
  static FieldValue null() { return {}; }

  bool operator==(const FieldValue&) const = default;

 private:
  static FieldValue make(Kind kind, std::string text = {}) {
    FieldValue cell;
    cell.kind = kind;
    cell.text = std::move(text);
    return cell;
  }
};

using OutputRow = std::vector<FieldValue>;
using OutputRecord = std::vector<std::pair<std::string, FieldValue>>;

struct RecordWriter {
  RecordWriter() = delete;
  // One line per row, cells joined by tabs, no header.
  static std::string tsv(const std::vector<OutputRow>& rows);
  // A header line of the names, then one line per row; every line ends with a line feed.
  static std::string csv(const std::vector<std::string>& names, const std::vector<OutputRow>& rows);
  // One row's line of `tsv` or of `csv` (without the header), appended to `out`.
  static void appendTsvLine(std::string& out, const OutputRow& row);
  static void appendCsvLine(std::string& out, const OutputRow& row);
  static JSONValue jsonObject(const OutputRecord& record);
  static bool csvNeedsQuoting(std::string_view text) noexcept;
};

// The tool's plain-text escapes, not JSON's: only these four, and an unknown escape is kept
// rather than refused as JSONValue's string reader refuses it.
struct TextEscapes {
  TextEscapes() = delete;
  // Tab, line feed, carriage return and backslash as \t, \n, \r, \\.
  static std::string escape(std::string_view text);
  // The reverse; an unknown escape or a trailing backslash stays as written.
  static std::string unescape(std::string_view text);
};

}  // namespace kivo
