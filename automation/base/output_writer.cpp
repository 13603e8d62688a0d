#include "automation/base/output_writer.h"

namespace kivo {

namespace {

constexpr std::string_view kFormatNames[] = {"tsv", "csv", "json"};

std::string joined(const std::vector<std::string>& items, bool escapeEach) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out.push_back(',');
    out += escapeEach ? TextEscapes::escape(items[i]) : items[i];
  }
  return out;
}

// The cell's text before any CSV quoting; `tsv` escapes plain text and list items.
std::string cellText(const FieldValue& cell, bool tsv) {
  switch (cell.kind) {
    case FieldValue::Kind::string:
      return tsv ? TextEscapes::escape(cell.text) : cell.text;
    case FieldValue::Kind::escaped:
      return cell.text;
    case FieldValue::Kind::integer:
      return std::to_string(cell.number);
    case FieldValue::Kind::flag:
      return cell.flagValue ? "yes" : "no";
    case FieldValue::Kind::list:
      return joined(cell.items, tsv);
    case FieldValue::Kind::null:
      return {};
  }
  return {};
}

void appendCsvCell(std::string& out, std::string_view text) {
  if (!RecordWriter::csvNeedsQuoting(text)) {
    out += text;
    return;
  }
  out.push_back('"');
  for (const char c : text) {
    if (c == '"') out.push_back('"');
    out.push_back(c);
  }
  out.push_back('"');
}

}  // namespace

std::string_view rawValue(OutputFormat format) noexcept {
  return kFormatNames[static_cast<std::size_t>(format)];
}

std::optional<OutputFormat> outputFormatFromRaw(std::string_view raw) noexcept {
  for (const OutputFormat format : allOutputFormats)
    if (rawValue(format) == raw) return format;
  return std::nullopt;
}

std::string RecordWriter::tsv(const std::vector<OutputRow>& rows) {
  std::string out;
  for (const OutputRow& row : rows) appendTsvLine(out, row);
  return out;
}

std::string RecordWriter::csv(const std::vector<std::string>& names,
                              const std::vector<OutputRow>& rows) {
  std::string out;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i) out.push_back(',');
    appendCsvCell(out, names[i]);
  }
  out.push_back('\n');
  for (const OutputRow& row : rows) appendCsvLine(out, row);
  return out;
}

void RecordWriter::appendTsvLine(std::string& out, const OutputRow& row) {
  for (std::size_t i = 0; i < row.size(); ++i) {
    if (i) out.push_back('\t');
    out += cellText(row[i], true);
  }
  out.push_back('\n');
}

void RecordWriter::appendCsvLine(std::string& out, const OutputRow& row) {
  for (std::size_t i = 0; i < row.size(); ++i) {
    if (i) out.push_back(',');
    appendCsvCell(out, cellText(row[i], false));
  }
  out.push_back('\n');
}

JSONValue RecordWriter::jsonObject(const OutputRecord& record) {
  JSONValue::Object members;
  members.reserve(record.size());
  for (const auto& [name, cell] : record) {
    switch (cell.kind) {
      case FieldValue::Kind::string:
      case FieldValue::Kind::escaped:
        members.emplace_back(name, JSONValue(cell.text));
        break;
      case FieldValue::Kind::integer:
        members.emplace_back(name, JSONValue(cell.number));
        break;
      case FieldValue::Kind::flag:
        members.emplace_back(name, JSONValue(cell.flagValue ? "yes" : "no"));
        break;
      case FieldValue::Kind::list: {
        JSONValue::Array items(cell.items.begin(), cell.items.end());
        members.emplace_back(name, JSONValue(std::move(items)));
        break;
      }
      case FieldValue::Kind::null:
        members.emplace_back(name, JSONValue());
        break;
    }
  }
  return JSONValue(std::move(members));
}

bool RecordWriter::csvNeedsQuoting(std::string_view text) noexcept {
  return text.find_first_of("\n\r\",") != std::string_view::npos;
}

std::string TextEscapes::escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    switch (c) {
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\\':
        out += "\\\\";
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

std::string TextEscapes::unescape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\' || i + 1 == text.size()) {
      out.push_back(text[i]);
      continue;
    }
    const char next = text[i + 1];
    switch (next) {
      case '\\':
        out.push_back('\\');
        break;
      case 'n':
        out.push_back('\n');
        break;
      case 'r':
        out.push_back('\r');
        break;
      case 't':
        out.push_back('\t');
        break;
      default:
        // Unknown escape: keep the backslash; the next byte is copied on its own turn.
        out.push_back('\\');
        continue;
    }
    ++i;
  }
  return out;
}

}  // namespace kivo
