// The text steps every file-based import shares: decoding, the title heading, front-matter tags
// and the wording of failures.
#include <unicode/uchar.h>
#include <unicode/ucnv.h>
#include <unicode/unistr.h>

#include <array>
#include <memory>
#include <set>

#include "foundation/canonical_key.h"
#include "foundation/collapse_whitespace.h"
#include "foundation/utf8.h"
#include "importing/file_importer.h"
#include "importing/import_failure_text.h"
#include "importing/safe_zip_error.h"
#include "parser/note_parser.h"
#include "parser/scalar_text.h"

namespace kivo {
namespace {

// Windows-1252 for 0x80-0x9F; 0 marks the five bytes the code page leaves undefined.
constexpr std::array<char16_t, 32> kWindows1252High = {
    0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0,      0x017D, 0,      0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178};

// Gives nothing when a byte has no meaning in the code page, which sends decodeText on to latin1.
std::optional<std::string> windows1252(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() + bytes.size() / 4);
  for (char b : bytes) {
    const char32_t scalar = detail::windows1252Scalar(static_cast<unsigned char>(b));
    // The table's 0 for an undefined byte looks the same as a real NUL, so the byte itself is
    // checked too: NUL passes through as U+0000, while 0x81 ends the decoding.
    if (scalar == 0 && b != 0) return std::nullopt;
    appendUtf8(out, scalar);
  }
  return out;
}

// Cannot fail, which makes it the last resort of decodeText: each byte becomes the code point of
// the same number. That takes at most two UTF-8 bytes, hence the doubled reserve.
std::string latin1(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (char b : bytes) appendUtf8(out, static_cast<unsigned char>(b));
  return out;
}

// Strict UTF-16: an unpaired surrogate or an odd byte count fails.
std::optional<std::string> utf16(std::string_view bytes, const char* encoding) {
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<UConverter, void (*)(UConverter*)> converter(ucnv_open(encoding, &status),
                                                               ucnv_close);
  if (U_FAILURE(status)) return std::nullopt;
  // By default ICU puts a substitute character in place of malformed input. The STOP callback
  // makes it report an error instead, and the strictness depends on that.
  ucnv_setToUCallBack(converter.get(), UCNV_TO_U_CALLBACK_STOP, nullptr, nullptr, nullptr, &status);
  if (U_FAILURE(status)) return std::nullopt;
  icu::UnicodeString text;
  // Two bytes give one UTF-16 unit, and one more slot leaves room for the terminating NUL: 6 bytes
  // ask for 4 units.
  const auto capacity = static_cast<std::int32_t>(bytes.size() / 2 + 1);
  UChar* buffer = text.getBuffer(capacity);
  const std::int32_t length = ucnv_toUChars(converter.get(), buffer, capacity, bytes.data(),
                                            static_cast<std::int32_t>(bytes.size()), &status);
  // getBuffer leaves the string open for writing, so it has to be released before any other use,
  // on failure too, then with length 0.
  text.releaseBuffer(U_SUCCESS(status) ? length : 0);
  if (U_FAILURE(status)) return std::nullopt;
  std::string out;
  text.toUTF8String(out);
  return out;
}

// Covers tab and the Unicode space separators, the no-break space among them. Line breaks do not
// count.
bool isBlank(char32_t c) {
  return c == U'\t' || u_charType(static_cast<UChar32>(c)) == U_SPACE_SEPARATOR;
}

std::u32string_view trimmedBlanks(std::u32string_view text) {
  while (!text.empty() && isBlank(text.front())) text.remove_prefix(1);
  while (!text.empty() && isBlank(text.back())) text.remove_suffix(1);
  return text;
}

// Empty text gives one empty line, and a final newline gives an empty last line, so joining with
// "\n" restores the text exactly. addTitleHeading relies on this round trip.
std::vector<std::string> splitLines(std::string_view text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = text.find('\n', start);
    lines.emplace_back(text.substr(start, end == std::string_view::npos ? end : end - start));
    if (end == std::string_view::npos) return lines;
    start = end + 1;
  }
}

std::string joined(const std::vector<std::string>& lines, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i) out += separator;
    out += lines[i];
  }
  return out;
}

}  // namespace

// A result of 0 is ambiguous: it stands for an undefined byte as well as for byte 0, and the
// caller has to tell them apart. 0x80 gives U+20AC from the table; 0xE9 is outside it and gives
// U+00E9.
char32_t detail::windows1252Scalar(unsigned char byte) noexcept {
  if (byte >= 0x80 && byte <= 0x9F) return kWindows1252High[byte - 0x80];
  return byte;
}

FileImportError::FileImportError(Kind kind, std::int64_t count, std::string reason,
                                 std::string message)
    : Error(std::move(message)), kind_(kind), count_(count), reason_(std::move(reason)) {}

FileImportError FileImportError::notOneBundle(std::int64_t count) {
  return FileImportError(Kind::notOneBundle, count, {},
                         count == 0 ? "archive refused: no TextBundle found"
                                    : "archive refused: expected exactly one TextBundle, found " +
                                          std::to_string(count) + " notes");
}
FileImportError FileImportError::unsafePackage(std::string reason) {
  // The message is built first because the next line moves the reason away.
  std::string message = "package refused: " + reason;
  return FileImportError(Kind::unsafePackage, 0, std::move(reason), std::move(message));
}
FileImportError FileImportError::noTextFile() {
  return FileImportError(Kind::noTextFile, 0, {},
                         "TextBundle has no text file (text.md, text.markdown or text.txt)");
}
FileImportError FileImportError::undecodable() {
  return FileImportError(Kind::undecodable, 0, {}, "text could not be decoded");
}
FileImportError FileImportError::tooLarge() {
  return FileImportError(Kind::tooLarge, 0, {}, "file is too large (over 128 MB)");
}
FileImportError FileImportError::unreadableDocument() {
  return FileImportError(Kind::unreadableDocument, 0, {}, "document could not be read");
}

// A FileImportError already carries its full wording and passes unchanged. A SafeZipError gets the
// same "archive refused: " lead that notOneBundle uses.
std::string FileImporter::errorMessage(const std::exception& error) {
  if (dynamic_cast<const FileImportError*>(&error)) return error.what();
  if (dynamic_cast<const SafeZipError*>(&error))
    return std::string("archive refused: ") + error.what();
  return importErrorDescription(error);
}

// The flag in the result is true when the encoding was guessed from the single-byte fallbacks.
// UTF-8 has to be tried before them, since Windows-1252 accepts nearly any bytes: C3 A9 would
// become two characters instead of one.
FileImporter::DecodedText FileImporter::decodeText(std::string_view bytes) {
  if (bytes.starts_with("\xEF\xBB\xBF")) {
    const std::string_view rest = bytes.substr(3);
    if (detail::isValidUtf8(rest)) return {std::string(rest), false};
  } else if (bytes.starts_with("\xFF\xFE") || bytes.starts_with("\xFE\xFF")) {
    std::optional<std::string> text =
        utf16(bytes.substr(2), bytes[0] == '\xFF' ? "UTF-16LE" : "UTF-16BE");
    // A UTF-16 byte order mark is taken as binding, so malformed data after it is an error and
    // never reaches the single-byte fallbacks.
    if (!text) throw FileImportError::undecodable();
    return {std::move(*text), false};
  }
  if (detail::isValidUtf8(bytes)) return {std::string(bytes), false};
  if (std::optional<std::string> text = windows1252(bytes)) return {std::move(*text), true};
  return {latin1(bytes), true};
}

std::string FileImporter::addTitleHeading(std::string_view title, std::string_view text) {
  std::vector<std::string> lines = splitLines(text);
  // The index just past the closing "---", or 0 without front matter. The heading goes there
  // because front matter has to stay at the top.
  const std::size_t start = NoteParser::frontMatterEnd(NoteParser::lines(text)).value_or(0);
  if (start < lines.size()) {
    const std::u32string line = decodeScalars(lines[start]);
    std::u32string_view rest = trimmedBlanks(line);
    if (rest.starts_with(U'#')) {
      while (!rest.empty() && rest.front() == U'#') rest.remove_prefix(1);
      rest = trimmedBlanks(rest);
    }
    // The title counts as present with or without heading marks: "Plan", "# Plan" and "## Plan"
    // all match the title "Plan", and the text is returned untouched. Otherwise "body" becomes "#
    // Plan", an empty line and "body".
    if (encodeUtf8(rest) == title) return std::string(text);
  }
  const auto at = lines.begin() + static_cast<std::ptrdiff_t>(std::min(start, lines.size()));
  lines.insert(at, {"# " + std::string(title), ""});
  return joined(lines, "\n");
}

// Works in two passes: the first collects raw items from inline values and "-" lists, the second
// cleans, deduplicates and spells them as tags. From "tags: [a, 'b c', #a]" come "#a" and "#b c#".
std::vector<std::string> FileImporter::frontMatterTags(std::string_view text) {
  const std::vector<std::u32string> lines = NoteParser::lines(text);
  const std::optional<std::size_t> end = NoteParser::frontMatterEnd(lines);
  if (!end) return {};
  std::vector<std::u32string> items;
  // Pieces keep their blanks and quotes, which the second pass removes. Empty pieces, as in
  // "a,,b", are dropped.
  auto addItems = [&](std::u32string_view rest) {
    if (rest.size() >= 2 && rest.front() == U'[' && rest.back() == U']')
      rest = rest.substr(1, rest.size() - 2);
    while (!rest.empty()) {
      const std::size_t comma = rest.find(U',');
      const std::u32string_view piece = rest.substr(0, comma);
      if (!piece.empty()) items.emplace_back(piece);
      if (comma == std::u32string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  };
  bool listMode = false;
  // The lines strictly between the opening and the closing "---".
  for (std::size_t i = 1; i + 1 < *end; ++i) {
    const std::u32string_view line = lines[i];
    if (listMode) {
      const std::u32string_view trimmed = trimmedBlanks(line);
      if (trimmed.starts_with(U'-')) {
        items.emplace_back(trimmed.substr(1));
        continue;
      }
      if (trimmed.empty()) continue;
      // A line that is neither an item nor blank ends the list, then falls through to the key
      // test, because it may itself start another "tags:" or "tag:" entry.
      listMode = false;
    }
    std::size_t keyLength = 0;
    if (line.starts_with(U"tags:"))
      keyLength = 5;
    else if (line.starts_with(U"tag:"))
      keyLength = 4;
    else
      continue;
    const std::u32string_view rest = trimmedBlanks(line.substr(keyLength));
    if (rest.empty())
      listMode = true;
    else
      addItems(rest);
  }
  std::vector<std::string> tags;
  std::set<std::string> seen;
  for (const std::u32string& raw : items) {
    std::u32string_view item = trimmedBlanks(raw);
    // The size test keeps a lone quote character from being taken as both the opening and the
    // closing one.
    if (item.size() > 1 && (item.front() == U'"' || item.front() == U'\'') &&
        item.back() == item.front())
      item = item.substr(1, item.size() - 2);
    std::u32string cleaned;
    for (char32_t c : item)
      if (c != U'#') cleaned.push_back(c);
    const std::u32string_view tag = trimmedBlanks(cleaned);
    if (tag.empty()) continue;
    const std::string utf8 = encodeUtf8(tag);
    // Duplicates are found by canonical key, and the first spelling met is the one kept, in order
    // of appearance.
    if (!seen.insert(CanonicalKey::make(utf8)).second) continue;
    // A tag with white space inside needs the closing "#", or it would end at the first space.
    const bool spaced = std::any_of(tag.begin(), tag.end(), isWhitespaceScalar);
    tags.push_back("#" + utf8 + (spaced ? "#" : ""));
  }
  return tags;
}

// Copies the tags to the end of the note and leaves the front matter in place, so a second call
// would append them again. Text without tags comes back unchanged, trailing newlines included.
std::string FileImporter::appendFrontMatterTags(std::string text) {
  const std::vector<std::string> tags = frontMatterTags(text);
  if (tags.empty()) return text;
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text + "\n\n" + joined(tags, " ");
}

}  // namespace kivo
