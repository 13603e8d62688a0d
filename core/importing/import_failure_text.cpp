#include "importing/import_failure_text.h"

#include <sqlite3.h>
#include <unicode/calendar.h>
#include <unicode/gregocal.h>
#include <unicode/timezone.h>

#include <cstdio>
#include <memory>
#include <system_error>
#include <vector>

#include "attachments/attachment_files.h"
#include "db/database_error.h"
#include "db/store_error.h"
#include "foundation/durable_file.h"
#include "foundation/error_type_name.h"
#include "foundation/text_normalization.h"
#include "parser/note_parser.h"
#include "parser/scalar_text.h"

namespace kivo {
namespace {

std::string quoted(const std::string& text) { return "\"" + text + "\""; }

// The case name and its labelled values, as the store error prints in a report line.
std::string storeErrorText(const StoreError& error) {
  using K = StoreError::Kind;
  switch (error.kind()) {
    case K::revisionConflict:
      return "revisionConflict(current: " + std::to_string(error.current()) + ")";
    case K::noteNotFound:
      return "noteNotFound(id: " + quoted(error.id()) + ")";
    case K::noteLocked:
      return "noteLocked(id: " + quoted(error.id()) + ")";
    case K::tagNotFound:
      return "tagNotFound(path: " + quoted(error.path()) + ")";
    case K::noteNotTagged:
      return "noteNotTagged(id: " + quoted(error.id()) + ", tagPath: " + quoted(error.tagPath()) +
             ")";
    case K::invalidTag:
      return "invalidTag(path: " + quoted(error.path()) + ")";
    case K::tagNotRoot:
      return "tagNotRoot(path: " + quoted(error.path()) + ")";
    case K::tagIntoOwnSubtree:
      return "tagIntoOwnSubtree(path: " + quoted(error.path()) +
             ", target: " + quoted(error.target()) + ")";
    case K::reservedTagName:
      return "reservedTagName(" + quoted(error.name()) + ")";
    case K::externalRefTombstoned:
      return "externalRefTombstoned(source: " + quoted(error.source()) +
             ", externalId: " + quoted(error.externalId()) + ")";
    case K::invalidNoteId:
      return "invalidNoteId(id: " + quoted(error.id()) + ")";
  }
  return "unknown";
}

// The message SQLite gave, without the description the error class adds for logs.
std::string databaseMessage(const DatabaseError& error) {
  const std::string text = error.what();
  const std::string prefix = "SQLite error " + std::to_string(error.extendedCode()) + ": ";
  std::string message = text.starts_with(prefix) ? text.substr(prefix.size()) : text;
  if (!error.sql().empty()) {
    const std::string suffix = " (" + error.sql() + ")";
    if (message.ends_with(suffix)) message.resize(message.size() - suffix.size());
  }
  return message;
}

bool isBlank(char32_t c) { return c == U' ' || c == U'\t'; }

std::u32string_view trimmedBlanks(std::u32string_view line) {
  while (!line.empty() && isBlank(line.front())) line.remove_prefix(1);
  while (!line.empty() && isBlank(line.back())) line.remove_suffix(1);
  return line;
}

std::vector<std::string> splitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = text.find('\n', start);
    if (end == std::string::npos) {
      lines.push_back(text.substr(start));
      return lines;
    }
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
}

}  // namespace

std::string escapedHashes(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    if (c == '#') out += '\\';
    out += c;
  }
  return out;
}

std::string importErrorDescription(const std::exception& error) {
  if (const auto* file = dynamic_cast<const AttachmentFiles::FileError*>(&error))
    return file->what();
  if (const auto* store = dynamic_cast<const StoreError*>(&error))
    return "store error: " + storeErrorText(*store);
  if (const auto* database = dynamic_cast<const DatabaseError*>(&error)) {
    return "database error " + std::to_string(database->code()) + " (" +
           sqlite3_errstr(database->code()) + "): " + databaseMessage(*database);
  }
  if (const auto* system = dynamic_cast<const std::system_error*>(&error))
    return "file error " + std::to_string(system->code().value());
  if (const auto* file = dynamic_cast<const FileError*>(&error))
    return "file error " + std::to_string(file->code());
  return errorTypeName(error);
}

std::string conflictDateStamp(Timestamp date, std::string_view timeZone) {
  const icu::UnicodeString id = icu::UnicodeString::fromUTF8(
      icu::StringPiece(timeZone.data(), static_cast<std::int32_t>(timeZone.size())));
  std::unique_ptr<icu::TimeZone> zone(icu::TimeZone::createTimeZone(id));
  UErrorCode status = U_ZERO_ERROR;
  icu::GregorianCalendar calendar(zone.release(), status);
  int year = 0, month = 0, day = 0;
  if (U_SUCCESS(status)) {
    const auto millis =
        std::chrono::duration_cast<std::chrono::milliseconds>(date.time_since_epoch()).count();
    calendar.setTime(static_cast<UDate>(millis), status);
    if (U_SUCCESS(status)) {
      UErrorCode s = U_ZERO_ERROR;
      year = calendar.get(UCAL_EXTENDED_YEAR, s);
      if (U_FAILURE(s)) year = 0;
      s = U_ZERO_ERROR;
      month = calendar.get(UCAL_MONTH, s) + 1;
      if (U_FAILURE(s)) month = 0;
      s = U_ZERO_ERROR;
      day = calendar.get(UCAL_DATE, s);
      if (U_FAILURE(s)) day = 0;
    }
  }
  char buffer[48];
  std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02d", year, month, day);
  return buffer;
}

std::string currentTimeZone() {
  std::unique_ptr<icu::TimeZone> zone(icu::TimeZone::createDefault());
  icu::UnicodeString id;
  zone->getID(id);
  std::string name;
  id.toUTF8String(name);
  return name;
}

std::string conflictCopyText(std::string_view text, std::string_view stamp,
                             std::string_view label) {
  const std::string normalised = TextNormalization::normalizeLineEndings(std::string(text));
  std::vector<std::string> lines = splitLines(normalised);
  const std::string mark = std::string(label) + " " + std::string(stamp);
  const std::size_t index = NoteParser::frontMatterEnd(NoteParser::lines(normalised)).value_or(0);
  if (index >= lines.size()) return normalised + "\n" + mark;
  const std::u32string scalars = decodeScalars(lines[index]);
  const std::u32string_view trimmed = trimmedBlanks(scalars);
  if (trimmed.empty()) {
    if (lines.size() == 1) return mark;
    lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(index), mark);
  } else if (trimmed.starts_with(U"```") || trimmed.starts_with(U"~~~")) {
    lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(index), mark);
  } else {
    lines[index] += " (" + mark + ")";
  }
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i) out += '\n';
    out += lines[i];
  }
  return out;
}

}  // namespace kivo
