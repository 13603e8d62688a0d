/*
 * Builds, reads and edits the Markdown links through which a note refers to its files, including
 * the JSON object that may follow a link in an HTML comment. Edits go through one path: parse
 * splits a link into still-encoded parts, retarget or settingMetadata changes some of them, and
 * Parts::text joins them again, so untouched parts keep their spelling. Matching runs on UTF-16
 * text, and rewrite therefore takes its positions in UTF-16 units. A separate pair, referenceIndex
 * and isReferenced, decides whether a note mentions a file at all. The two compiled patterns are
 * the only state kept for matching.
 */
#include "attachments/attachment_markdown.h"

#include <unicode/regex.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <nlohmann/json.hpp>

#include "attachments/attachment_files.h"
#include "foundation/json_string.h"
#include "foundation/utf8.h"
#include "parser/link_destination.h"
#include "parser/note_parser.h"

namespace kivo {
namespace {

// The whole text must be one link; "$" also matches before a final line break.
constexpr std::string_view kLinkPattern =
    R"re(^(!?)\[((?:\\.|[^\\\]])*)\]\(([^()\s<>]+|<[^<>\n]*>)\)(?:([ \t]*)<!--\s*(\{.*\})\s*-->)?$)re";
// A quoted key followed by ":" in a comment object.
constexpr std::string_view kKeyPattern = R"re("((?:\\.|[^"\\])*)"\s*:)re";

// Spaced exactly as Parts::text writes a comment, and joined to the link without a gap, so a new
// link survives parse and text unchanged.
constexpr std::string_view kEmbedComment = R"(<!-- {"embed":"true"} -->)";
constexpr std::string_view kPDFComment = R"(<!-- {"preview":"true","embed":"true"} -->)";

std::unique_ptr<icu::RegexPattern> compile(std::string_view pattern, uint32_t flags) {
  UErrorCode status = U_ZERO_ERROR;
  UParseError parseError;
  std::unique_ptr<icu::RegexPattern> compiled(icu::RegexPattern::compile(
      icu::UnicodeString::fromUTF8(icu::StringPiece(pattern.data(), pattern.size())), flags,
      parseError, status));
  // Fixed patterns: failing to compile one is a defect of this file.
  if (U_FAILURE(status) || !compiled) std::abort();
  return compiled;
}

// Compiled on first use and then shared; a caller makes its own matcher, which holds the match
// state. DOTALL lets the comment's object span several lines.
const icu::RegexPattern& linkPattern() {
  static const std::unique_ptr<icu::RegexPattern> pattern = compile(kLinkPattern, UREGEX_DOTALL);
  return *pattern;
}

const icu::RegexPattern& keyPattern() {
  static const std::unique_ptr<icu::RegexPattern> pattern = compile(kKeyPattern, 0);
  return *pattern;
}

// Ill-formed UTF-8 becomes U+FFFD here, so converting back need not give the original bytes.
icu::UnicodeString utf16(std::string_view text) {
  return icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), text.size()));
}

// Unpaired surrogates become U+FFFD.
std::string utf8(const icu::UnicodeString& text) {
  std::string out;
  text.toUTF8String(out);
  return out;
}

// nullopt means the group took no part in the match, which differs from matching nothing: in
// "[a](b)" group 1 is an empty string, while groups 4 and 5 are absent.
std::optional<std::string> group(const icu::RegexMatcher& matcher, int number) {
  UErrorCode status = U_ZERO_ERROR;
  if (matcher.start(number, status) < 0 || U_FAILURE(status)) return std::nullopt;
  icu::UnicodeString value = matcher.group(number, status);
  if (U_FAILURE(status)) return std::nullopt;
  return utf8(value);
}

// Touches only A to Z, so the bytes of multi-byte UTF-8 characters pass through and the locale has
// no influence.
std::string lowercasedAscii(std::string text) {
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return text;
}

std::string extensionOf(std::string_view filename) {
  return lowercasedAscii(AttachmentFiles::splitExtension(filename).second);
}

// "\" first, so that the escapes added for brackets are not escaped again.
std::string escapedTitle(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  for (char c : name) {
    if (c == '\\' || c == '[' || c == ']') out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

std::string encodedDestination(std::string_view name) {
  return AttachmentMarkdown::percentEncoded(name, unreservedURLCharacters);
}

}  // namespace

// Looked up with a lowercased extension, so an entry can match only if the list spells it in
// lowercase.
const std::set<std::string>& AttachmentMarkdown::imageExtensions() {
  static const std::set<std::string> extensions(imageFileExtensions.begin(),
                                                imageFileExtensions.end());
  return extensions;
}

bool AttachmentMarkdown::isImage(std::string_view filename) {
  return imageExtensions().contains(extensionOf(filename));
}

// An image gets an empty title and no comment. Other files show their name as the title and carry
// a comment, which for a PDF, in any letter case, also asks for a preview.
std::string AttachmentMarkdown::link(std::string_view filename) {
  const std::string destination = encodedDestination(filename);
  if (isImage(filename)) return "![](" + destination + ")";
  const std::string_view comment = extensionOf(filename) == "pdf" ? kPDFComment : kEmbedComment;
  return "[" + escapedTitle(filename) + "](" + destination + ")" + std::string(comment);
}

// The parts stay as written: the title keeps its backslashes, the destination its angle brackets
// and percent escapes. Text after the link makes the match fail, except one final line break,
// which is accepted but not kept in the parts. A regex error also gives nullopt.
std::optional<AttachmentMarkdown::Parts> AttachmentMarkdown::parse(std::string_view text) {
  // The matcher refers to this string without copying it, so it must stay a named local that
  // outlives the matcher.
  const icu::UnicodeString input = utf16(text);
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::RegexMatcher> matcher(linkPattern().matcher(input, status));
  if (U_FAILURE(status) || !matcher) return std::nullopt;
  if (!matcher->find(status) || U_FAILURE(status)) return std::nullopt;
  Parts parts;
  parts.bang = group(*matcher, 1).value_or("") == "!";
  parts.title = group(*matcher, 2).value_or("");
  parts.destination = group(*matcher, 3).value_or("");
  parts.gap = group(*matcher, 4).value_or("");
  parts.json = group(*matcher, 5);
  return parts;
}

// Spacing inside the comment is normalised to one space on either side of the object; the gap
// before the comment is kept, and dropped when there is no comment.
std::string AttachmentMarkdown::Parts::text() const {
  std::string out = bang ? "![" : "[";
  out += title;
  out += "](";
  out += destination;
  out += ")";
  if (json) {
    out += gap;
    out += "<!-- ";
    out += *json;
    out += " -->";
  }
  return out;
}

std::string AttachmentMarkdown::decodedDestination(const Parts& parts) {
  std::string_view destination = parts.destination;
  // The size test comes first because front and back are undefined on an empty view.
  if (destination.size() >= 2 && destination.front() == '<' && destination.back() == '>')
    destination = destination.substr(1, destination.size() - 2);
  // A destination that cannot be decoded is taken literally.
  return removingPercentEncoding(destination).value_or(std::string(destination));
}

// Undoes escapedTitle by dropping one level of backslashes: "a\[1\]" gives "a[1]", and "\\" gives
// a single "\".
std::string AttachmentMarkdown::unescapedTitle(std::string_view title) {
  std::string out;
  out.reserve(title.size());
  bool escaped = false;
  for (char c : title) {
    if (c == '\\' && !escaped) {
      escaped = true;
      continue;
    }
    escaped = false;
    out.push_back(c);
  }
  return out;
}

std::optional<std::string> AttachmentMarkdown::retarget(std::string_view link,
                                                        std::string_view newName) {
  auto parts = parse(link);
  if (!parts) return std::nullopt;
  // The title follows the rename only when it was the old file name. Renaming a.txt to b.txt turns
  // the title "a.txt" into "b.txt", but a title such as "my notes" stays, as does an image's
  // title.
  if (!parts->bang && unescapedTitle(parts->title) == decodedDestination(*parts))
    parts->title = escapedTitle(newName);
  parts->destination = encodedDestination(newName);
  return parts->text();
}

std::string AttachmentMarkdown::rewrite(std::string_view text,
                                        const std::vector<Occurrence>& occurrences,
                                        const std::map<std::string, std::string>& renames) {
  icu::UnicodeString units = utf16(text);
  std::vector<const Occurrence*> order;
  order.reserve(occurrences.size());
  for (const auto& occurrence : occurrences) order.push_back(&occurrence);
  // Highest start first, so that replacing a later link never moves an earlier one.
  std::stable_sort(order.begin(), order.end(),
                   [](const Occurrence* a, const Occurrence* b) { return a->start > b->start; });
  for (const Occurrence* occurrence : order) {
    auto rename = renames.find(occurrence->filename);
    if (rename == renames.end() || rename->second == rename->first) continue;
    // The range is half-open, and is checked before the narrowing casts below; an occurrence
    // outside the text is skipped.
    if (occurrence->start < 0 || occurrence->start > occurrence->end ||
        occurrence->end > units.length())
      continue;
    const auto start = static_cast<int32_t>(occurrence->start);
    const auto length = static_cast<int32_t>(occurrence->end - occurrence->start);
    const std::string link = utf8(units.tempSubString(start, length));
    auto parts = parse(link);
    // Positions may no longer fit the text, so a span is replaced only if it still parses as a
    // link to the expected file.
    if (!parts || decodedDestination(*parts) != occurrence->filename) continue;
    auto replacement = retarget(link, rename->second);
    if (!replacement) continue;
    units.replace(start, length, utf16(*replacement));
  }
  return utf8(units);
}

// Returns top-level pairs in written order. The parsed object sorts its keys, so the order is
// recovered by scanning the raw text. In {"b":{"x":1},"a":2} the scan finds b, x, a; x is not a
// top-level key and drops out, leaving b, a.
AttachmentMarkdown::MetadataPairs AttachmentMarkdown::metadataPairs(
    const std::optional<std::string>& json) {
  if (!json) return {};
  const nlohmann::json object = nlohmann::json::parse(*json, nullptr, false);
  if (object.is_discarded() || !object.is_object()) return {};

  std::vector<std::string> keys;
  const icu::UnicodeString input = utf16(*json);
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::RegexMatcher> matcher(keyPattern().matcher(input, status));
  while (U_SUCCESS(status) && matcher && matcher->find(status) && U_SUCCESS(status)) {
    auto raw = group(*matcher, 1);
    if (!raw) continue;
    const nlohmann::json key = nlohmann::json::parse("\"" + *raw + "\"", nullptr, false);
    if (key.is_discarded() || !key.is_string()) continue;
    const auto& name = key.get_ref<const std::string&>();
    if (object.contains(name) && std::find(keys.begin(), keys.end(), name) == keys.end())
      keys.push_back(name);
  }
  // Keys the scan missed follow in ascending order (the object iterates sorted).
  for (const auto& item : object.items())
    if (std::find(keys.begin(), keys.end(), item.key()) == keys.end()) keys.push_back(item.key());

  MetadataPairs pairs;
  pairs.reserve(keys.size());
  for (const auto& key : keys) {
    const auto& value = object.at(key);
    // Values that are not strings are kept as their JSON text, so true becomes "true".
    pairs.emplace_back(key, value.is_string() ? value.get<std::string>() : value.dump());
  }
  return pairs;
}

// Text that is no link and a link without metadata both give an empty map.
std::map<std::string, std::string> AttachmentMarkdown::metadata(std::string_view link) {
  std::map<std::string, std::string> out;
  auto parts = parse(link);
  if (!parts) return out;
  for (auto& [key, value] : metadataPairs(parts->json)) out[key] = std::move(value);
  return out;
}

// A value replaces an existing key in place or adds a new key at the end; nullopt removes the key.
// nullopt is returned only when the text is not a link.
std::optional<std::string> AttachmentMarkdown::settingMetadata(
    std::string_view link, std::string_view key, std::optional<std::string_view> value) {
  auto parts = parse(link);
  if (!parts) return std::nullopt;
  MetadataPairs pairs = metadataPairs(parts->json);
  auto found =
      std::find_if(pairs.begin(), pairs.end(), [&](const auto& pair) { return pair.first == key; });
  if (found != pairs.end()) {
    if (value) {
      found->second = std::string(*value);
    } else {
      pairs.erase(found);
    }
  } else if (value) {
    pairs.emplace_back(std::string(key), std::string(*value));
  }
  // Removing the last pair removes the whole comment, so no empty object is left behind.
  if (pairs.empty()) {
    parts->json.reset();
  } else {
    // Assembled by hand to keep the order of the pairs. Values are written as strings, so an
    // untouched 1 comes out as "1".
    std::string object = "{";
    for (std::size_t i = 0; i < pairs.size(); ++i) {
      if (i > 0) object += ",";
      object += jsonString(pairs[i].first) + ":" + jsonString(pairs[i].second);
    }
    parts->json = object + "}";
  }
  return parts->text();
}

// Text that is not valid UTF-8 becomes an empty JSON string, so ill-formed bytes do not reach the
// comment.
std::string AttachmentMarkdown::jsonString(std::string_view text) {
  if (!detail::isValidUtf8(text)) return "\"\"";
  // Comments already in notes were written with "\/"; links compare as text.
  std::string out;
  appendJsonString(out, text);
  return out;
}

// Worth building once when many file names are checked against one note. The whole text is folded
// with the same function as the names, which makes the substring search in isReferenced
// comparable.
AttachmentMarkdown::ReferenceIndex AttachmentMarkdown::referenceIndex(std::string_view text) {
  ReferenceIndex index;
  for (const auto& attachment : NoteParser::tagsAndAttachments(text).second)
    index.names.insert(AttachmentFiles::filenameKey(attachment.filename));
  index.foldedText = AttachmentFiles::filenameKey(text);
  return index;
}

// Leans towards "referenced": after the parsed links it searches the folded text for the plain
// name and two encoded spellings. Since this is a substring search, a note mentioning "data.png"
// also counts for "a.png".
bool AttachmentMarkdown::isReferenced(std::string_view filename, const ReferenceIndex& index) {
  if (index.names.contains(AttachmentFiles::filenameKey(filename))) return true;
  for (const auto& form : {std::string(filename), encodedDestination(filename),
                           percentEncoded(filename, urlPathCharacters)}) {
    if (index.foldedText.find(AttachmentFiles::filenameKey(form)) != std::string::npos) return true;
  }
  return false;
}

bool AttachmentMarkdown::isReferenced(std::string_view filename, std::string_view text) {
  return isReferenced(filename, referenceIndex(text));
}

// Works byte by byte, so a multi-byte character yields one escape per byte: "é" becomes "%C3%A9".
// Bytes from 0x80 up are escaped whatever the allowed set holds.
std::string AttachmentMarkdown::percentEncoded(std::string_view text, std::string_view allowed) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  // Unsigned, because a negative char would index outside kDigits after the shift.
  for (unsigned char byte : text) {
    if (byte < 0x80 && allowed.find(static_cast<char>(byte)) != std::string_view::npos) {
      out.push_back(static_cast<char>(byte));
    } else {
      out.push_back('%');
      out.push_back(kDigits[byte >> 4]);
      out.push_back(kDigits[byte & 0x0f]);
    }
  }
  return out;
}

}  // namespace kivo
