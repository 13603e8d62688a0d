/*
 * Reads Apple Notes by running JavaScript in the system's script runner and decoding the JSON it
 * prints. listing and bodies each pair a fixed script with a decoder, and runScript between them
 * starts the process and turns a timeout, a cancellation or a failing exit into an
 * AppleNotesError. The scripts and decoders must agree on their key names. Decoding is strict: a
 * wrong shape throws Malformed, which the decoders turn into invalidOutput, so a caller gets no
 * half-read result. A finished listing can then trace a note's folders upwards to tell whether it
 * was deleted.
 */
#include "importing/apple_notes_client.h"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <unordered_map>
#include <unordered_set>

#include "foundation/collapse_whitespace.h"
#include "foundation/process_runner.h"
#include "foundation/text_normalization.h"
#include "foundation/utf8.h"
#include "importing/source_date.h"

namespace kivo {
namespace {

using json = nlohmann::json;

// Only scriptFailed and noteUnreadable put the detail into the text, and only scriptFailed uses
// the code.
std::string errorMessage(AppleNotesError::Kind kind, const std::optional<std::int64_t>& code,
                         const std::string& detail) {
  using K = AppleNotesError::Kind;
  switch (kind) {
    case K::scriptFailed:
      // Code -1728 with detail "TypeError" gives "Notes scripting error -1728 (TypeError)".
      return code ? "Notes scripting error " + std::to_string(*code) + " (" + detail + ")"
                  : "Notes scripting failed (" + detail + ")";
    case K::noteUnreadable:
      return "note could not be read: " + detail;
    case K::notAuthorized:
      return "Kivo Notes is not allowed to control Notes. Allow it in the system settings → "
             "Privacy & Security → Automation.";
    case K::notesUnavailable:
      return "Apple Notes could not be reached";
    case K::invalidOutput:
      return "Notes returned unexpected output";
    case K::timedOut:
      return "Notes did not answer in time";
    case K::cancelled:
      return "cancelled";
  }
  // Reached only by a value that is not one of the enumerators, since each case above returns.
  return "Notes scripting failed";
}

// A wrong shape anywhere makes the whole output unexpected.
struct Malformed {};

// The reference points into the parsed document, which the caller must keep alive while using it.
// The same goes for requiredList.
const json& member(const json& object, const char* key) {
  const auto found = object.find(key);
  if (found == object.end()) throw Malformed{};
  return *found;
}

std::string requiredText(const json& object, const char* key) {
  const json& value = member(object, key);
  if (!value.is_string()) throw Malformed{};
  return value.get<std::string>();
}

// A missing key and a null count as the same, as the listing script writes null for a parent or
// default folder it does not have. A value of another type is still an error.
std::optional<std::string> optionalText(const json& object, const char* key) {
  const auto found = object.find(key);
  if (found == object.end() || found->is_null()) return std::nullopt;
  if (!found->is_string()) throw Malformed{};
  return found->get<std::string>();
}

const json& requiredList(const json& object, const char* key) {
  const json& value = member(object, key);
  if (!value.is_array()) throw Malformed{};
  return value;
}

json parsed(std::string_view text) {
  // The last argument turns exceptions off, so bad JSON comes back as a discarded value and takes
  // the same path as a wrong shape.
  json value = json::parse(text, nullptr, false);
  if (value.is_discarded()) throw Malformed{};
  return value;
}

// Lower-cased by the root locale, so the result does not depend on the user's language: Turkish
// rules, for one, would turn "I" into a dotless letter. Composing comes last, so an "ö" that
// arrives as "o" plus a combining mark matches the single character in the name list.
std::string lowerComposed(std::string_view text) {
  std::string lower;
  icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())))
      .toLower(icu::Locale::getRoot())
      .toUTF8String(lower);
  return TextNormalization::composed(lower);
}

bool isAsciiAlnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// An optional sign and digits, nothing else; nothing when it does not fit 64 bits.
std::optional<std::int64_t> decimalInteger(std::string_view text) {
  std::size_t i = 0;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) i = 1;
  // Empty text or a sign alone has no digits.
  if (i == text.size()) return std::nullopt;
  for (std::size_t j = i; j < text.size(); ++j)
    if (text[j] < '0' || text[j] > '9') return std::nullopt;
  try {
    // stoll by itself would accept leading spaces and ignore trailing text, hence the loop before
    // it. What is left to throw is a number beyond 64 bits.
    return std::stoll(std::string(text));
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace

// The base class is initialized first, so the message is built from the detail before detail_
// takes it over.
AppleNotesError::AppleNotesError(Kind kind, std::optional<std::int64_t> code, std::string detail)
    : Error(errorMessage(kind, code, detail)),
      kind_(kind),
      code_(code),
      detail_(std::move(detail)) {}

// The text named kind here is the script's error word, such as "TypeError", and ends up as the
// detail; it is not the enumerator.
AppleNotesError AppleNotesError::scriptFailed(std::optional<std::int64_t> code, std::string kind) {
  return {Kind::scriptFailed, code, std::move(kind)};
}
AppleNotesError AppleNotesError::noteUnreadable(std::string text) {
  return {Kind::noteUnreadable, std::nullopt, std::move(text)};
}
AppleNotesError AppleNotesError::notAuthorized() { return {Kind::notAuthorized, {}, {}}; }
AppleNotesError AppleNotesError::notesUnavailable() { return {Kind::notesUnavailable, {}, {}}; }
AppleNotesError AppleNotesError::invalidOutput() { return {Kind::invalidOutput, {}, {}}; }
AppleNotesError AppleNotesError::timedOut() { return {Kind::timedOut, {}, {}}; }
AppleNotesError AppleNotesError::cancelled() { return {Kind::cancelled, {}, {}}; }

// Entries must be in lower case, because isRecentlyDeleted looks up lower-cased folder names. They
// are composed here once, on first use, to match lowerComposed.
const std::set<std::string>& AppleNotesListing::recentlyDeletedFolderNames() {
  static const std::set<std::string> names = [] {
    std::set<std::string> composed;
    for (const char* name : {"recently deleted", "zuletzt gelöscht", "suppressions récentes",
                             "eliminados recientemente", "eliminati di recente",
                             "onlangs verwijderd", "nyligen raderade"})
      composed.insert(TextNormalization::composed(name));
    return composed;
  }();
  return names;
}

// Walks from the folder up through its parents and reverses the result, so the outermost folder
// comes first and the requested one last. The index is rebuilt on each call, at a cost that grows
// with the number of folders.
std::vector<AppleNotesFolder> AppleNotesListing::folderPath(
    const std::optional<std::string>& folderID) const {
  if (!folderID) return {};
  std::unordered_map<std::string, const AppleNotesFolder*> index;
  for (const AppleNotesFolder& folder : folders) index.emplace(folder.id, &folder);
  auto found = index.find(*folderID);
  // An unknown folder gives the same empty path as a note without one.
  if (found == index.end()) return {};
  std::vector<AppleNotesFolder> path;
  std::unordered_set<std::string> visited;
  const AppleNotesFolder* current = found->second;
  // Guards against parents that form a loop: if a names b and b names a, starting at a collects a
  // and b, then stops when a comes up again, and the result is b, a.
  while (visited.insert(current->id).second) {
    path.push_back(*current);
    if (!current->parentID) break;
    auto parent = index.find(*current->parentID);
    // A parent that the listing lacks ends the walk; the part found so far is still returned.
    if (parent == index.end()) break;
    current = parent->second;
  }
  std::reverse(path.begin(), path.end());
  return path;
}

bool AppleNotesListing::isRecentlyDeleted(const AppleNotesRecord& note) const {
  return isRecentlyDeleted(folderPath(note.folderID));
}

// One matching folder anywhere on the path is enough, so a note in a subfolder of a deleted folder
// counts too. An empty path gives false. The whole name has to match, not a part of it.
bool AppleNotesListing::isRecentlyDeleted(const std::vector<AppleNotesFolder>& path) {
  const auto& names = recentlyDeletedFolderNames();
  for (const AppleNotesFolder& folder : path)
    if (names.contains(lowerComposed(folder.name))) return true;
  return false;
}

// Where this gives nothing, a client built with the result fails in runScript before a process is
// started.
std::optional<std::filesystem::path> ScriptingAppleNotesClient::platformExecutable() {
#ifdef __APPLE__
  return std::filesystem::path("/usr/bin/osascript");
#else
  return std::nullopt;
#endif
}

ScriptingAppleNotesClient::ScriptingAppleNotesClient(std::optional<std::filesystem::path> exe,
                                                     double listLimit, double bodyBase,
                                                     double bodyPerNote)
    : executable(std::move(exe)),
      listTimeout(listLimit),
      bodyBaseTimeout(bodyBase),
      bodyTimeoutPerNote(bodyPerNote) {}

std::string ScriptingAppleNotesClient::runScript(const std::string& script,
                                                 const std::vector<std::string>& extra,
                                                 double timeout,
                                                 const std::function<bool()>& isCancelled) const {
  // This is a ProcessRunner::Stop, not an AppleNotesError, and the rethrow below lets other kinds
  // of Stop out as well, so callers have to expect both types.
  if (!executable) throw ProcessRunner::Stop(ProcessRunner::Stop::Kind::unsupportedPlatform);
  // The script text travels as an argument itself. Whatever follows it, here the note ids, arrives
  // in the script as argv.
  std::vector<std::string> arguments{"-l", "JavaScript", "-e", script};
  arguments.insert(arguments.end(), extra.begin(), extra.end());
  ProcessRunner::Output output;
  try {
    output = ProcessRunner::run(*executable, arguments, timeout, isCancelled);
  } catch (const ProcessRunner::Stop& stop) {
    if (stop.kind() == ProcessRunner::Stop::Kind::timedOut) throw AppleNotesError::timedOut();
    if (stop.kind() == ProcessRunner::Stop::Kind::cancelled) throw AppleNotesError::cancelled();
    throw;
  }
  // Output is used only after a zero exit; otherwise the error is worked out from the error stream
  // alone.
  if (output.status != 0) throw scriptError(output.stderr);
  return std::move(output.stdout);
}

// Passes no cancel check, so a listing cannot be cancelled, and listTimeout is what bounds it.
AppleNotesListing ScriptingAppleNotesClient::listing() {
  return decodeListing(runScript(listingScript(), {}, listTimeout, {}));
}

// One unusable id refuses the whole batch before a process starts. A zero byte is refused because
// a process argument ends at one, so the script would get a shortened id.
AppleNotesBodies ScriptingAppleNotesClient::bodies(const std::vector<std::string>& ids,
                                                   const std::function<bool()>& isCancelled) {
  // Without ids there is nothing to ask, so no process is started.
  if (ids.empty()) return {};
  // An id read as an option would change what the script runner does.
  for (const std::string& id : ids)
    if (id.starts_with('-') || id.find('\0') != std::string::npos)
      throw AppleNotesError::invalidOutput();
  // All ids go to one process, so the limit grows with the batch: a base of 30 and 2 per note
  // gives 50 for ten notes.
  const double timeout = bodyBaseTimeout + bodyTimeoutPerNote * static_cast<double>(ids.size());
  return decodeBodies(runScript(bodiesScript(), ids, timeout, isCancelled));
}

// Takes the error number from the last pair of parentheses and an error word from the start of the
// last message. "execution error: TypeError: x is undefined (-2700)" gives scriptFailed with -2700
// and "TypeError", while the same text ending in "(-600)" gives notesUnavailable.
AppleNotesError ScriptingAppleNotesClient::scriptError(std::string_view stderrBytes) {
  // Only the first 4096 bytes are looked at. That cut can fall inside a character, so the UTF-8 is
  // repaired after it.
  const std::string repaired = detail::repairedUtf8(stderrBytes.substr(0, 4096));
  const std::string message(trimmed(repaired, isWhitespaceScalar));

  std::optional<std::int64_t> code;
  const std::size_t close = message.rfind(')');
  if (close != std::string::npos) {
    // If the text starts with its only ")", close - 1 would wrap around and search the whole
    // message, so that case is taken out first.
    const std::size_t open = close == 0 ? std::string::npos : message.rfind('(', close - 1);
    if (open != std::string::npos)
      code = decimalInteger(std::string_view(message).substr(open + 1, close - open - 1));
  }
  // A missing code equals none of the numbers in these three tests, so such a message goes on to
  // the error word.
  if (code == -1743 || code == -1744) return AppleNotesError::notAuthorized();
  if (code == -600 || code == -609 || code == -10810) return AppleNotesError::notesUnavailable();
  if (code == -1712) return AppleNotesError::timedOut();

  std::string_view last = message;
  constexpr std::string_view marker = "execution error:";
  if (const std::size_t at = message.rfind(marker); at != std::string::npos)
    last = std::string_view(message).substr(at + marker.size());
  while (!last.empty() && (last.front() == ' ' || last.front() == '\t')) last.remove_prefix(1);
  while (!last.empty() && (last.back() == ' ' || last.back() == '\t')) last.remove_suffix(1);
  // Counts the leading letters and digits. They are used only if they end in "Error" and a colon
  // follows, so a message starting "Notes got an error:" stops at "Notes" and is reported as
  // "unknown". The rest of the message is dropped.
  std::size_t run = 0;
  while (run < last.size() && isAsciiAlnum(last[run])) ++run;
  const std::string_view word = last.substr(0, run);
  const bool named = word.ends_with("Error") && run < last.size() && last[run] == ':';
  return AppleNotesError::scriptFailed(code, named ? std::string(word) : "unknown");
}

std::optional<Timestamp> ScriptingAppleNotesClient::parseListingDate(std::string_view text) {
  return parseSourceDate(text);
}

AppleNotesListing ScriptingAppleNotesClient::decodeListing(std::string_view text) {
  try {
    // Kept in a named variable because the loops below run over references into it.
    const json root = parsed(text);
    if (!root.is_object()) throw Malformed{};
    AppleNotesListing listing;
    for (const json& account : requiredList(root, "accounts")) {
      if (!account.is_object()) throw Malformed{};
      listing.accounts.push_back({requiredText(account, "id"), requiredText(account, "name"),
                                  optionalText(account, "defaultFolder")});
    }
    for (const json& folder : requiredList(root, "folders")) {
      if (!folder.is_object()) throw Malformed{};
      listing.folders.push_back({requiredText(folder, "id"), requiredText(folder, "name"),
                                 requiredText(folder, "account"), optionalText(folder, "parent")});
    }
    for (const json& note : requiredList(root, "notes")) {
      if (!note.is_object()) throw Malformed{};
      AppleNotesRecord record;
      record.id = requiredText(note, "id");
      record.name = requiredText(note, "name");
      const std::string created = requiredText(note, "created");
      const std::string modified = requiredText(note, "modified");
      record.accountID = requiredText(note, "account");
      record.folderID = optionalText(note, "folder");
      // A missing or null flag leaves the record's initial value in place.
      if (const auto locked = note.find("locked"); locked != note.end() && !locked->is_null()) {
        if (!locked->is_boolean()) throw Malformed{};
        record.isPasswordProtected = locked->get<bool>();
      }
      const auto createdDate = parseListingDate(created);
      const auto modifiedDate = parseListingDate(modified);
      // One date that does not parse rejects the whole listing, not just its note.
      if (!createdDate || !modifiedDate) throw Malformed{};
      record.created = *createdDate;
      record.modified = *modifiedDate;
      listing.notes.push_back(std::move(record));
    }
    return listing;
  } catch (const Malformed&) {
    throw AppleNotesError::invalidOutput();
  } catch (const json::exception&) {
    // Errors raised by the JSON library itself have their own type, so they need their own handler
    // to end up as the same error.
    throw AppleNotesError::invalidOutput();
  }
}

// Sorts the entries into bodies and errors by id. An id that the output leaves out is in neither
// map, and if an id comes twice in the same map, the later entry replaces the earlier one.
AppleNotesBodies ScriptingAppleNotesClient::decodeBodies(std::string_view text) {
  try {
    const json root = parsed(text);
    if (!root.is_array()) throw Malformed{};
    AppleNotesBodies result;
    for (const json& entry : root) {
      if (!entry.is_object()) throw Malformed{};
      const std::string id = requiredText(entry, "id");
      const std::optional<std::string> body = optionalText(entry, "body");
      const std::optional<std::string> error = optionalText(entry, "error");
      std::int64_t attachments = 0;
      if (const auto count = entry.find("attachments"); count != entry.end() && !count->is_null()) {
        // A whole number is required: 2 is accepted, 2.0 and "2" are not.
        if (!count->is_number_integer()) throw Malformed{};
        attachments = count->get<std::int64_t>();
      }
      // A body wins over an error in the same entry, and an empty body is still a body. An entry
      // with neither is recorded as an error with the general text.
      if (body) {
        result.bodies.insert_or_assign(id, AppleNotesBody{*body, attachments});
        continue;
      }
      // Only the error number of the script's failure reaches the user.
      std::string number;
      for (const char c : error.value_or(""))
        if ((c == '-' || (c >= '0' && c <= '9')) && number.size() < 8) number += c;
      result.errors.insert_or_assign(
          id, number.empty() ? "Notes could not read this note"
                             : "Notes scripting error " + number + " for this note");
    }
    return result;
  } catch (const Malformed&) {
    throw AppleNotesError::invalidOutput();
  } catch (const json::exception&) {
    throw AppleNotesError::invalidOutput();
  }
}

// The script reads ids, names and dates as whole lists and matches them by index. A default
// folder, container or subfolder list that cannot be read is left null or empty; a failure
// elsewhere ends the script, and runScript reports it.
const std::string& ScriptingAppleNotesClient::listingScript() {
  // Folders are walked level by level, and seenFolders keeps one that is reached twice from being
  // listed again. A folder found at the top asks for its container, which becomes its parent
  // unless it looks like an account. Notes are then collected from the deepest folders first:
  // seenNotes keeps the first find, so a note listed by both a folder at depth 0 and its subfolder
  // at depth 1 is recorded under the subfolder. Parents can therefore come after their children in
  // the output, which folderPath allows for by looking them up by id.
  static const std::string script = R"JS(function run(argv) {
  const Notes = Application("com.apple.Notes");
  const result = {accounts: [], folders: [], notes: []};
  const seenFolders = {}, seenNotes = {};
  const accountIds = Notes.accounts.id(), accountNames = Notes.accounts.name();
  for (let a = 0; a < accountIds.length; a++) {
    const accountId = accountIds[a];
    let defaultFolder = null;
    try { defaultFolder = Notes.accounts.byId(accountId).defaultFolder().id(); } catch (e) {}
    result.accounts.push({id: accountId, name: accountNames[a], defaultFolder: defaultFolder});
    const account = Notes.accounts.byId(accountId);
    const ids = account.folders.id(), names = account.folders.name();
    const queue = [];
    for (let f = 0; f < ids.length; f++) queue.push({id: ids[f], name: names[f], parent: null, depth: 0});
    const walked = [];
    while (queue.length > 0) {
      const entry = queue.shift();
      if (seenFolders[entry.id]) continue;
      seenFolders[entry.id] = true;
      const folder = Notes.folders.byId(entry.id);
      if (entry.parent === null) {
        try {
          const container = folder.container().id();
          if (container !== accountId && container.indexOf("Account") < 0) entry.parent = container;
        } catch (e) {}
      }
      walked.push(entry);
      let subIds = [], subNames = [];
      try { subIds = folder.folders.id(); subNames = folder.folders.name(); } catch (e) {}
      for (let s = 0; s < subIds.length; s++)
        queue.push({id: subIds[s], name: subNames[s], parent: entry.id, depth: entry.depth + 1});
    }
    const ordered = walked.map((entry, index) => ({entry, index}))
      .sort((x, y) => (y.entry.depth - x.entry.depth) || (x.index - y.index)).map(x => x.entry);
    for (const entry of ordered) {
      result.folders.push({id: entry.id, name: entry.name, account: accountId, parent: entry.parent});
      const notes = Notes.folders.byId(entry.id).notes;
      const noteIds = notes.id();
      if (noteIds.length === 0) continue;
      const noteNames = notes.name(), created = notes.creationDate(),
            modified = notes.modificationDate(), locked = notes.passwordProtected();
      for (let n = 0; n < noteIds.length; n++) {
        if (seenNotes[noteIds[n]]) continue;
        seenNotes[noteIds[n]] = true;
        result.notes.push({id: noteIds[n], name: noteNames[n], created: created[n].toISOString(),
                           modified: modified[n].toISOString(), account: accountId,
                           folder: entry.id, locked: locked[n]});
      }
    }
  }
  return JSON.stringify(result);
})JS";
  return script;
}

// Each note has its own try, so one that fails adds an error entry and the others are still read.
// An attachment count that cannot be read stays 0 and does not cost the note its body.
const std::string& ScriptingAppleNotesClient::bodiesScript() {
  // The ids come in through argv and are not written into the script text, so they need no quoting
  // and the script is the same for each batch.
  static const std::string script = R"JS(function run(argv) {
  const Notes = Application("com.apple.Notes");
  const result = [];
  for (const id of argv) {
    try {
      const note = Notes.notes.byId(id);
      let attachments = 0;
      try { attachments = note.attachments.id().length; } catch (e) {}
      result.push({id: id, body: note.body(), attachments: attachments});
    } catch (e) {
      result.push({id: id, error: e.errorNumber ? String(e.errorNumber) : ""});
    }
  }
  return JSON.stringify(result);
})JS";
  return script;
}

}  // namespace kivo
