/*
 * Reads Bear's notes by running its command-line tool and decoding the JSON it prints. The query
 * methods of ProcessBearCLI build an argument list and hand it to run, which refuses subcommands
 * outside a fixed set, starts the tool and turns its failures into BearCLIError. Note lists are
 * decoded element by element: a bad element raises an EntryError, which LenientEntry::read catches
 * and turns into a Failure, so the other notes still arrive. Ids, file names and locations from
 * callers pass checkArgument before they join an argument list.
 */
#include "importing/bear_cli_client.h"

#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "foundation/collapse_whitespace.h"
#include "foundation/process_runner.h"
#include "foundation/utf8.h"
#include "importing/source_date.h"

namespace kivo {
namespace {

using json = nlohmann::json;

std::string bearMessage(BearCLIError::Kind kind, std::int32_t code, const std::string& text,
                        const std::string& detail) {
  using K = BearCLIError::Kind;
  switch (kind) {
    case K::failed: {
      std::string message = "bearcli exited with code " + std::to_string(code);
      // Trimmed only for the message; text() still returns the standard error text with its outer
      // blanks.
      if (!text.empty()) message += ": " + std::string(trimmed(text, isWhitespaceScalar));
      return message;
    }
    case K::bear:
      return "Bear error " + text + ": " + detail;
    case K::forbiddenSubcommand:
      return "bearcli subcommand not allowed: " + text;
    case K::notInstalled:
      return "bearcli is not installed or not executable";
    case K::timedOut:
      return "bearcli timed out";
    case K::unsafeArgument: {
      std::string shown;
      for (const char c : text) {
        // A NUL is shown as the two characters "\0", since a raw one would cut the message short
        // wherever it is read as a C string.
        if (c == '\0') {
          shown += "\\0";
        } else {
          shown += c;
        }
      }
      return "bearcli argument not allowed (it begins with \"-\" or holds NUL): " + shown;
    }
  }
  // Reached only by a value outside the enumerators, as each case above returns.
  return "bearcli failed";
}

// A reading failure of one entry, already worded.
struct EntryError {
  std::string message;
};

// Names the spot for error messages: index 3 with "title" gives "Index 3.title", and an empty key
// gives the element itself, "Index 3".
std::string fieldPath(std::size_t index, std::string_view key) {
  std::string path = "Index " + std::to_string(index);
  if (!key.empty()) path += "." + std::string(key);
  return path;
}

EntryError wrongType(const std::string& path) { return {"wrong type for field '" + path + "'"}; }

// The key's value; nothing when absent or null and not required.
const json* field(const json& object, std::size_t index, const char* key, bool required) {
  const auto found = object.find(key);
  if (found == object.end()) {
    if (required) throw EntryError{"missing field '" + fieldPath(index, key) + "'"};
    return nullptr;
  }
  // An explicit null counts as absent for optional fields, but a required field gets a message of
  // its own, so the two cases can be told apart. The pointer returned below points into the object
  // and is good only while that lives.
  if (found->is_null()) {
    if (required) throw EntryError{"missing value for field '" + fieldPath(index, key) + "'"};
    return nullptr;
  }
  return &*found;
}

std::string text(const json& value, const std::string& path) {
  // No conversion takes place: a number where text is expected is an error.
  if (!value.is_string()) throw wrongType(path);
  return value.get<std::string>();
}

std::vector<std::string> texts(const json& value, const std::string& path) {
  if (!value.is_array()) throw wrongType(path);
  std::vector<std::string> out;
  // One item that is not text fails the whole list and with it the record; the path then names the
  // item, as in "Index 3.tags.Index 0".
  for (std::size_t i = 0; i < value.size(); ++i)
    out.push_back(text(value[i], path + ".Index " + std::to_string(i)));
  return out;
}

// Removes at most one "#" at each end: "#two words#" gives "two words". For a lone "#" the first
// step leaves an empty string, which the second leaves alone.
std::string withoutMarks(std::string name) {
  if (name.starts_with('#')) name.erase(0, 1);
  if (name.ends_with('#')) name.pop_back();
  return name;
}

std::int64_t integer(const json& value, const std::string& path) {
  if (!value.is_number_integer()) throw wrongType(path);
  // The JSON library also calls unsigned values integers. One above INT64_MAX would turn negative
  // when read as signed, so it is refused first. A number with a fraction part, even 1.0, already
  // failed as the wrong type.
  if (value.is_number_unsigned() &&
      value.get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX))
    throw EntryError{"invalid value for field '" + path + "'"};
  return value.get<std::int64_t>();
}

Timestamp date(const json& value, const std::string& path) {
  const std::optional<Timestamp> parsed = parseSourceDate(text(value, path));
  if (!parsed) throw EntryError{"invalid value for field '" + path + "'"};
  return *parsed;
}

// Stops at the first problem by throwing EntryError. The id and both dates are required; the other
// fields keep the record's defaults when absent or null, but a present value of the wrong type
// still fails the record.
BearNoteRecord readRecord(const json& element, std::size_t index) {
  if (!element.is_object()) throw wrongType(fieldPath(index, ""));
  BearNoteRecord record;
  auto path = [&](const char* key) { return fieldPath(index, key); };
  // A required field either returns a pointer or throws, so it can be dereferenced at once.
  record.id = text(*field(element, index, "id", true), path("id"));
  if (const json* value = field(element, index, "title", false))
    record.title = text(*value, path("title"));
  // Only the exact text "yes" locks the note; any other text means unlocked.
  if (const json* value = field(element, index, "locked", false))
    record.locked = text(*value, path("locked")) == "yes";
  if (const json* value = field(element, index, "tags", false))
    for (std::string& tag : texts(*value, path("tags")))
      record.tags.push_back(withoutMarks(std::move(tag)));
  record.created = date(*field(element, index, "created", true), path("created"));
  record.modified = date(*field(element, index, "modified", true), path("modified"));
  if (const json* value = field(element, index, "pins", false)) {
    // The comparison comes before the marks are removed, so "global" means the whole library while
    // "#global" is a pin in a tag of that name.
    for (std::string& pin : texts(*value, path("pins")))
      record.pins.push_back(pin == "global" ? BearPin::global()
                                            : BearPin::inTag(withoutMarks(std::move(pin))));
  }
  if (const json* value = field(element, index, "location", false)) {
    const std::optional<NoteLocation> location =
        noteLocationFromRaw(text(*value, path("location")));
    // An unknown location fails the record instead of falling back to the default, which would
    // file the note in the wrong place.
    if (!location) throw EntryError{"invalid value for field '" + path("location") + "'"};
    record.location = *location;
  }
  if (const json* value = field(element, index, "todos", false))
    record.todos = integer(*value, path("todos"));
  if (const json* value = field(element, index, "done", false))
    record.done = integer(*value, path("done"));
  if (const json* value = field(element, index, "attachments", false))
    record.attachments = texts(*value, path("attachments"));
  if (const json* value = field(element, index, "content", false))
    record.content = text(*value, path("content"));
  return record;
}

// An id or file name that would read as an option, or that no argument can carry.
void checkArgument(const std::string& argument) {
  // Only the first character matters for the dash: "-a.png" is refused, "a-1.png" passes.
  if (argument.starts_with('-') || argument.find('\0') != std::string::npos)
    throw BearCLIError::unsafeArgument(argument);
}

}  // namespace

// The base class is initialized first, so the message is built while text and detail still hold
// their values; the members take them over by move afterwards.
BearCLIError::BearCLIError(Kind kind, std::int32_t code, std::string text, std::string detail)
    : Error(bearMessage(kind, code, text, detail)),
      kind_(kind),
      code_(code),
      text_(std::move(text)),
      detail_(std::move(detail)) {}

BearCLIError BearCLIError::failed(std::int32_t code, std::string stderrText) {
  return {Kind::failed, code, std::move(stderrText), {}};
}
BearCLIError BearCLIError::bear(std::string code, std::string message) {
  // The tool's own error code is text and goes into text_; the numeric code stays 0, as it does
  // for each kind but failed.
  return {Kind::bear, 0, std::move(code), std::move(message)};
}
BearCLIError BearCLIError::forbiddenSubcommand(std::string subcommand) {
  return {Kind::forbiddenSubcommand, 0, std::move(subcommand), {}};
}
BearCLIError BearCLIError::notInstalled() { return {Kind::notInstalled, 0, {}, {}}; }
BearCLIError BearCLIError::timedOut() { return {Kind::timedOut, 0, {}, {}}; }
BearCLIError BearCLIError::unsafeArgument(std::string argument) {
  return {Kind::unsafeArgument, 0, std::move(argument), {}};
}

BearNoteRecord::LenientEntry BearNoteRecord::LenientEntry::read(const json& element,
                                                                std::size_t index) {
  try {
    return {readRecord(element, index)};
  } catch (const EntryError& error) {
    // The id is looked up again on its own, because the failure may lie in another field. It stays
    // empty when the element is no object or its id is missing or not text.
    Failure failure{std::nullopt, error.message};
    if (element.is_object()) {
      const auto id = element.find("id");
      if (id != element.end() && id->is_string()) failure.id = id->get<std::string>();
    }
    return {std::move(failure)};
  }
}

BearNoteList BearNoteList::decoding(std::string_view bytes) {
  // Both this parse and the array access below throw the JSON library's errors: without an array
  // there are no elements to report on one by one.
  const json root = json::parse(bytes);
  const json::array_t& elements = root.get_ref<const json::array_t&>();
  BearNoteList list;
  for (std::size_t i = 0; i < elements.size(); ++i) {
    BearNoteRecord::LenientEntry entry = BearNoteRecord::LenientEntry::read(elements[i], i);
    if (auto* record = std::get_if<BearNoteRecord>(&entry.result)) {
      list.records.push_back(std::move(*record));
      continue;
    }
    auto& failure = std::get<BearNoteRecord::LenientEntry::Failure>(entry.result);
    if (failure.id) {
      list.errors.push_back(*failure.id + ": " + failure.message);
      // Kept apart from the message so that callers can tell which notes exist but were not read.
      list.undecodedIDs.push_back(*failure.id);
    } else {
      // Positions here count from 1, while the path in the message counts from 0: a third element
      // without an id gives "#3: missing field 'Index 2.id'".
      list.errors.push_back("#" + std::to_string(i + 1) + ": " + failure.message);
    }
  }
  return list;
}

const std::filesystem::path& ProcessBearCLI::defaultExecutable() {
  // As the setting's default: no tool at a fixed place on Linux, so nothing is started.
  static const std::filesystem::path path;
  return path;
}

ProcessBearCLI::ProcessBearCLI(std::filesystem::path tool, double listLimit, double attachmentLimit)
    : executable(std::move(tool)), listTimeout(listLimit), attachmentTimeout(attachmentLimit) {}

// Decides by the first one or two arguments. Four commands pass on their first word; "tags" and
// "pin" need "list" after them, and "attachments" needs "list" or "save", so "tags" alone is
// refused.
bool ProcessBearCLI::isAllowed(const std::vector<std::string>& arguments) {
  if (arguments.empty()) return false;
  const std::string& first = arguments[0];
  if (first == "list" || first == "search" || first == "show" || first == "cat") return true;
  if (arguments.size() < 2) return false;
  const std::string& second = arguments[1];
  if ((first == "tags" || first == "pin") && second == "list") return true;
  return first == "attachments" && (second == "list" || second == "save");
}

std::string ProcessBearCLI::run(const std::vector<std::string>& arguments,
                                std::optional<double> timeout) const {
  // Checked before the file is looked at or started. The error names at most the first two
  // arguments, the ones the decision rests on.
  if (!isAllowed(arguments)) {
    std::string shown = arguments.empty() ? std::string() : arguments[0];
    if (arguments.size() >= 2) shown += " " + arguments[1];
    throw BearCLIError::forbiddenSubcommand(shown);
  }
  // A missing path, a directory or a file without execute permission is reported as not installed
  // before a start is tried. A start that still fails with a system error further down ends in the
  // same error.
  struct stat info {};
  if (::stat(executable.c_str(), &info) != 0 || !S_ISREG(info.st_mode) ||
      ::access(executable.c_str(), X_OK) != 0)
    throw BearCLIError::notInstalled();
  ProcessRunner::Output output;
  try {
    output = ProcessRunner::run(executable, arguments, timeout.value_or(listTimeout));
  } catch (const ProcessRunner::Stop& stop) {
    // Only the time limit gets an error of its own here; a stop for another reason passes through
    // unchanged.
    if (stop.kind() == ProcessRunner::Stop::Kind::timedOut) throw BearCLIError::timedOut();
    throw;
  } catch (const std::system_error&) {
    throw BearCLIError::notInstalled();
  }
  if (output.status == 0) return std::move(output.stdout);
  // With exceptions turned off, output that is not JSON gives a discarded value. That is no
  // object, so control falls through to the standard error text.
  const json envelope = json::parse(output.stdout, nullptr, false);
  if (envelope.is_object()) {
    const auto body = envelope.find("error");
    if (body != envelope.end() && body->is_object()) {
      const auto code = body->find("code");
      const auto message = body->find("message");
      // The tool's own error is used only if code and message are both text; otherwise the exit
      // status and standard error are reported.
      if (code != body->end() && code->is_string() && message != body->end() &&
          message->is_string())
        throw BearCLIError::bear(code->get<std::string>(), message->get<std::string>());
    }
  }
  std::string text = detail::repairedUtf8(std::string_view(output.stderr).substr(0, 2048));
  // A character cut at the limit became U+FFFD, which may not fit the 2,048 bytes.
  while (text.size() > 2048) {
    // Steps back over continuation bytes to the start of the last character and drops it whole.
    // With 2,047 plain bytes and one cut lead byte, the repair gives 2,050 bytes, as U+FFFD takes
    // three, and dropping it leaves 2,047.
    std::size_t start = text.size() - 1;
    while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    text.resize(start);
  }
  throw BearCLIError::failed(output.status, std::move(text));
}

// Unreadable notes end up in the list's errors; only a failed run or output that is not a JSON
// array throws.
BearNoteList ProcessBearCLI::listNotes() {
  return BearNoteList::decoding(
      run({"list", "--location", "all", "--format", "json", "--fields", "all,content"}));
}

std::set<std::string> ProcessBearCLI::readOnlyNoteIDs() {
  const json rows = json::parse(
      run({"search", "@readonly", "--location", "all", "--format", "json", "--fields", "id"}));
  // Stricter than the note list: a single row without a text id throws and no ids are returned.
  // Repeated ids collapse in the set.
  std::set<std::string> ids;
  for (const json& row : rows.get_ref<const json::array_t&>())
    ids.insert(row.at("id").get<std::string>());
  return ids;
}

std::string ProcessBearCLI::attachmentData(const std::string& noteID, const std::string& filename) {
  checkArgument(noteID);
  checkArgument(filename);
  // Standard output is returned byte for byte as the attachment's content, under the attachment
  // time limit instead of the list's.
  return run({"attachments", "save", noteID, "--filename", filename}, attachmentTimeout);
}

std::int64_t ProcessBearCLI::count(const std::string& location) {
  checkArgument(location);
  const json value =
      json::parse(run({"list", "--location", location, "--count", "--format", "json"}));
  // Throws the JSON library's error when "count" is missing or not a number.
  return value.at("count").get<std::int64_t>();
}

std::map<std::string, std::int64_t> ProcessBearCLI::attachmentSizes(const std::string& noteID) {
  checkArgument(noteID);
  const std::string out =
      run({"attachments", "list", noteID, "--format", "json", "--fields", "filename,size"},
          attachmentTimeout);
  // Output of nothing but blanks and newlines is taken as no attachments; the JSON parser would
  // throw on it.
  if (out.find_first_not_of(" \n") == std::string::npos) return {};
  std::map<std::string, std::int64_t> sizes;
  for (const json& row : json::parse(out).get_ref<const json::array_t&>())
    sizes.emplace(row.at("filename").get<std::string>(), row.at("size").get<std::int64_t>());
  return sizes;
}

}  // namespace kivo
