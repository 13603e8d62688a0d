/*
 * Encodes and decodes the JSON records of a variant recovery, derives setting keys and marker file
 * names from note ids, and checks the records against the database and the journal folder. A state
 * record is kept as a setting value, and a marker file carries the exact bytes of that state along
 * with its sources and recovered note ids, so the two can be compared. The checks signal a
 * mismatch by throwing Failure, mostly with Kind::changed. Verification of sources runs from the
 * state to the source note and then to the file digests. The step hook, guarded by its mutex, is
 * the only mutable state held here.
 */
#include "recovery/journal_variant_recovery.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>

#include "crypto/digest.h"
#include "foundation/base64.h"
#include "foundation/durable_file.h"
#include "foundation/durable_remove.h"
#include "journal/journal_recovery_files.h"
#include "privacy/locked_note_access.h"
#include "privacy/locked_note_payload.h"
#include "recovery/journal_recovery_labels.h"
#include "recovery/variant_recovery_support.h"

namespace fs = std::filesystem;

namespace kivo {

using namespace detail;
using Kind = JournalVariantRecovery::Failure::Kind;
using ordered_json = nlohmann::ordered_json;

namespace {

constexpr const char* kSelectSetting = "SELECT value FROM setting WHERE key=?";
// A marker's file name is one of these prefixes, a digest of the note id and the suffix, so a
// folder listing tells the two kinds apart by name alone.
constexpr std::string_view kConfirmPrefix = ".variant-confirm-";
constexpr std::string_view kAbortedPrefix = ".variant-aborted-";
constexpr std::string_view kMarkerSuffix = ".json";

// The switch has no default, so a compiler that warns about unhandled enumerators reports a new
// Kind without a message. The last return serves values outside the enumerators.
std::string messageFor(Kind kind) {
  switch (kind) {
    case Kind::noPairs:
      return "No journal of the note was found.";
    case Kind::tooMany:
      return "The note has too many journals to recover at once.";
    case Kind::changed:
      return "The journals of the note changed during the recovery.";
    case Kind::unavailable:
      return "The journals of the note could not be read.";
    case Kind::requiresKey:
      return "The notes password is needed to finish recovering this note.";
    case Kind::sealedAmbiguous:
      return "The locked journals of the note cannot be told apart.";
    case Kind::partialReplayBlocked:
      return "A recovery of this note is not finished yet.";
  }
  return "The journals of the note could not be recovered.";
}

// Guards stepHook, which may be replaced on one thread while a recovery reads it on another.
std::mutex hookMutex;
JournalVariantRecovery::StepHook stepHook;

using DecodingError = JournalVariantRecovery::DecodingError;

// Order is kept, because source lists are later compared element by element. An empty list is
// accepted here and refused by verifyState and verifyMarker.
std::vector<JournalVariantRecovery::Source> sourcesOf(const ordered_json& value) {
  if (!value.is_array()) throw DecodingError("\"sources\" is no list");
  std::vector<JournalVariantRecovery::Source> sources;
  for (const auto& item : value) {
    if (!item.is_object()) throw DecodingError("a source is no object");
    sources.push_back({recordText(recordMember(item, "name"), "name"),
                       recordBytes(recordMember(item, "hash"), "hash")});
  }
  return sources;
}

// The inverse of sourcesOf. Hashes are raw bytes, which JSON text cannot carry, hence the Base64.
ordered_json sourcesJson(const std::vector<JournalVariantRecovery::Source>& sources) {
  ordered_json list = ordered_json::array();
  for (const auto& source : sources)
    list.push_back({{"name", source.name}, {"hash", base64Encode(source.hash)}});
  return list;
}

// The marker of the given kind, decoded, whose file name is the one its own noteId gives.
template <class Record>
std::optional<Record> associated(std::string_view bytes, std::string_view fileName,
                                 const fs::path& directory, bool confirmation) noexcept {
  // The function is noexcept, so the handler must take in everything that decoding or building the
  // path can throw and turn it into "not associated".
  try {
    Record record = Record::decode(bytes);
    if (record.noteId.empty()) return std::nullopt;
    if (confirmation && !isPlainVariantId(record.noteId, false)) return std::nullopt;
    fs::path url = confirmation
                       ? JournalVariantRecovery::confirmationMarkerURL(record.noteId, directory)
                       : JournalVariantRecovery::abortedMarkerURL(record.noteId, directory);
    // The name holds a digest of the note id, so a well-formed marker stored under another note's
    // marker name is refused.
    if (url.filename().string() != fileName) return std::nullopt;
    return record;
  } catch (...) {
    return std::nullopt;
  }
}

bool isMarkerName(std::string_view name, std::string_view prefix) {
  return name.starts_with(prefix) && name.ends_with(kMarkerSuffix);
}

// The notes with a marker of one kind, ascending; the first marker that cannot be read, does not
// decode, is misnamed or fails `check` ends the listing.
template <class Record>
std::vector<std::string> markedNotes(const NoteStore& store, std::string_view prefix,
                                     const std::function<void(const std::string&)>& check) {
  const fs::path folder = store.paths().journalURL();
  const bool confirmation = prefix == kConfirmPrefix;
  std::vector<std::string> ids;
  for (const auto& name : listFolderNames(folder)) {
    if (!isMarkerName(name, prefix)) continue;
    const Record record = Record::decode(JournalVariantRecovery::readBoundedFile(folder / name));
    const fs::path url = confirmation
                             ? JournalVariantRecovery::confirmationMarkerURL(record.noteId, folder)
                             : JournalVariantRecovery::abortedMarkerURL(record.noteId, folder);
    // Unlike associated, which returns nothing for a misnamed marker, the listing throws, so a
    // caller cannot mistake an incomplete list for a full one.
    if (url.filename() != name) failVariant(Kind::changed);
    check(record.noteId);
    ids.push_back(record.noteId);
  }
  // Directory iteration has no defined order; sorting makes the result repeatable.
  std::sort(ids.begin(), ids.end());
  return ids;
}

}  // namespace

// ---- support ----

namespace detail {

// Strict readers of the records' JSON: a missing or mistyped required key fails the record.

using RecordError = JournalVariantRecovery::DecodingError;

// A null value counts as missing. The returned reference points into `object`, which has to
// outlive it.
const ordered_json& recordMember(const ordered_json& object, const char* key) {
  auto found = object.find(key);
  if (found == object.end() || found->is_null())
    throw RecordError(std::string("\"") + key + "\" is missing");
  return *found;
}

// For optional members: null counts as absent, in line with recordMember.
bool recordHasValue(const ordered_json& object, const char* key) {
  auto found = object.find(key);
  return found != object.end() && !found->is_null();
}

std::string recordText(const ordered_json& value, const char* key) {
  if (!value.is_string()) throw RecordError(std::string("\"") + key + "\" is no string");
  return value.get<std::string>();
}

std::int64_t recordInteger(const ordered_json& value, const char* key) {
  // The parser stores non-negative integers as unsigned, and is_number_integer is true for those
  // too, so this branch must come first. 9223372036854775808 is refused here instead of wrapping
  // to a negative number, -1 takes the path below, and 1.0 is refused there as a float.
  if (value.is_number_unsigned()) {
    auto raw = value.get<std::uint64_t>();
    if (raw > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      throw RecordError(std::string("\"") + key + "\" is out of range");
    return static_cast<std::int64_t>(raw);
  }
  if (!value.is_number_integer()) throw RecordError(std::string("\"") + key + "\" is no integer");
  return value.get<std::int64_t>();
}

std::string recordBytes(const ordered_json& value, const char* key) {
  auto bytes = base64Decode(recordText(value, key));
  if (!bytes) throw RecordError(std::string("\"") + key + "\" is not Base64");
  return *bytes;
}

std::vector<std::string> recordTexts(const ordered_json& value, const char* key) {
  if (!value.is_array()) throw RecordError(std::string("\"") + key + "\" is no list");
  std::vector<std::string> texts;
  for (const auto& item : value) texts.push_back(recordText(item, key));
  return texts;
}

// Turns the JSON library's parse errors into DecodingError, so callers meet one error type for a
// malformed record.
ordered_json parseRecordObject(std::string_view json) {
  ordered_json object;
  try {
    object = ordered_json::parse(json);
  } catch (const ordered_json::exception&) {
    throw RecordError("the JSON does not parse");
  }
  if (!object.is_object()) throw RecordError("the JSON is no object");
  return object;
}

// Writes compact JSON with members in insertion order, so equal records give equal bytes. The
// replace handler puts U+FFFD in place of invalid UTF-8 instead of throwing, so such text does not
// come back unchanged from decode; arbitrary bytes must be Base64 encoded first.
std::string dumpRecord(const ordered_json& object) {
  return object.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
}

void failVariant(VariantKind kind) { throw JournalVariantRecovery::Failure(kind); }

// Uses lstat, so a symbolic link counts as an entry even when its target is gone. Only ENOENT
// means absent; an error such as EACCES throws, because reading it as absence would let a check
// pass on a file nobody could look at.
bool variantEntryExists(const fs::path& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) == 0) return true;
  if (errno == ENOENT) return false;
  failVariant(Kind::unavailable);
}

// Syncing a directory makes the creation or removal of names in it durable, which syncing a file
// alone does not ensure.
void syncVariantFolder(const fs::path& folder) {
  UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0) failVariant(Kind::unavailable);
  if (::fsync(fd.get()) != 0) failVariant(Kind::unavailable);
}

// The folder is synced after the file so that the new name lasts through a power loss too. If that
// sync fails, the call throws although the file has already been written.
void writeVariantMarker(const fs::path& path, std::string_view bytes) {
  writeFileDurably(path, bytes);
  syncVariantFolder(path.parent_path());
}

// A file that was not there is reported as an ENOENT error, so a caller for whom absence is fine
// has to test first, as removeAbortedMarker does.
void removeVariantFile(const fs::path& path) {
  if (!removeFileDurably(path, syncVariantFolder)) throw FileError("remove", path, ENOENT);
}

void runVariantStepHook(std::string_view step, const fs::path& path) {
  JournalVariantRecovery::StepHook hook;
  {
    // The hook is copied under the lock and called after its release, so a hook may itself call
    // setStepHook without a deadlock. What the hook throws reaches the caller.
    std::lock_guard lock(hookMutex);
    hook = stepHook;
  }
  if (hook) hook(step, path);
}

// verifySources compares this with the recorded hash, so the label, note id and key must be the
// ones used when the hash was made.
std::string variantSourceDigest(std::string_view bytes, const std::string& noteId,
                                const std::optional<SymmetricKey>& key) {
  return JournalRecoveryFiles::fileDigest(bytes, noteId, JournalRecoveryLabels::variantDigest, key);
}

fs::path variantJournalFolder(const NoteStore& store) { return store.paths().journalURL(); }

// Compares the path text only: nothing is looked up on disk and symbolic links are not resolved.
bool sameVariantFolder(const fs::path& a, const fs::path& b) {
  auto standardized = [](const fs::path& path) {
    fs::path normal = path.lexically_normal();
    // A trailing slash survives normalization as an empty file name. "/a/x/../b/" becomes "/a/b/"
    // and then "/a/b", equal to a path written without the slash.
    return normal.has_filename() ? normal : normal.parent_path();
  };
  return standardized(a) == standardized(b);
}

// An id without separators stays one path component when a file name is built from it. With
// `noLeadingDot` an id such as ".a" is refused as well.
bool isPlainVariantId(std::string_view noteId, bool noLeadingDot) {
  if (noteId.empty() || noteId.find_first_of("/\\") != std::string_view::npos) return false;
  return !(noLeadingDot && noteId.front() == '.');
}

// The character after the id must be a dot, which keeps apart ids that begin alike: for "ab", the
// name "ab.jsonl" passes while "abc.jsonl" and plain "ab" do not. The size test comes before the
// index it protects.
bool isVariantSourceName(std::string_view name, std::string_view noteId) {
  return name.find_first_of("/\\") == std::string_view::npos && name.size() > noteId.size() &&
         name.starts_with(noteId) && name[noteId.size()] == '.';
}

std::optional<std::string> variantSettingValue(Connection& c, const std::string& key) {
  return c.selectOne<std::string>(kSelectSetting, key);
}

// Returns what follows the id and extension. For id "n1" and ".base", "n1.base" gives an empty
// suffix, "n1.base.x" gives ".x" and "n1.jsonl" gives nothing. The result is a view into `name`,
// which must stay alive.
std::optional<std::string_view> variantSuffix(std::string_view name, std::string_view noteId,
                                              std::string_view extension) {
  if (!name.starts_with(noteId)) return std::nullopt;
  name.remove_prefix(noteId.size());
  if (!name.starts_with(extension)) return std::nullopt;
  name.remove_prefix(extension.size());
  return name;
}

// Lists one level, dot files included, which the marker names need. A folder that cannot be opened
// throws a filesystem error.
std::vector<std::string> listFolderNames(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder))
    names.push_back(entry.path().filename().string());
  return names;
}

// Must be called from a catch block, where current_exception is the error being handled. Later
// errors do not replace the first.
void keepFirstError(std::exception_ptr& first) noexcept {
  if (!first) first = std::current_exception();
}

// The empty suffix belongs to the bare .jsonl or .base file, so it never counts as unreplayed,
// whatever isKnownSuffix says of it.
bool isUnreplayedSuffix(std::string_view suffix) {
  return !suffix.empty() && JournalRecoveryFiles::isKnownSuffix(suffix);
}

}  // namespace detail

// ---- records ----

JournalVariantRecovery::Failure::Failure(Kind kind) : Error(messageFor(kind)), kind_(kind) {}

std::string JournalVariantRecovery::State::encode() const {
  ordered_json object;
  object["generation"] = generation;
  object["sources"] = sourcesJson(sources);
  object["ids"] = ids;
  return dumpRecord(object);
}

// Checks shape only. The limit of one to four ids is enforced by the callers that use the state.
JournalVariantRecovery::State JournalVariantRecovery::State::decode(std::string_view json) {
  const ordered_json object = parseRecordObject(json);
  State state;
  state.generation = recordInteger(recordMember(object, "generation"), "generation");
  state.sources = sourcesOf(recordMember(object, "sources"));
  state.ids = recordTexts(recordMember(object, "ids"), "ids");
  return state;
}

// Absent optionals are left out rather than written as null. An abortedBytes that is present but
// empty is still written, because checkSourceNote treats it differently from an absent one.
std::string JournalVariantRecovery::Marker::encode() const {
  ordered_json object;
  object["noteId"] = noteId;
  object["stateKey"] = stateKey;
  object["stateBytes"] = base64Encode(stateBytes);
  object["sources"] = sourcesJson(sources);
  object["ids"] = ids;
  object["protected"] = isProtected;
  if (sourceRevision) object["sourceRevision"] = *sourceRevision;
  if (abortedBytes) object["abortedBytes"] = base64Encode(*abortedBytes);
  return dumpRecord(object);
}

// Checks that members are present and of the right type; whether they agree with each other and
// with the database is left to verifyState and verifyMarker.
JournalVariantRecovery::Marker JournalVariantRecovery::Marker::decode(std::string_view json) {
  const ordered_json object = parseRecordObject(json);
  Marker marker;
  marker.noteId = recordText(recordMember(object, "noteId"), "noteId");
  marker.stateKey = recordText(recordMember(object, "stateKey"), "stateKey");
  marker.stateBytes = recordBytes(recordMember(object, "stateBytes"), "stateBytes");
  marker.sources = sourcesOf(recordMember(object, "sources"));
  marker.ids = recordTexts(recordMember(object, "ids"), "ids");
  const ordered_json& isProtected = recordMember(object, "protected");
  if (!isProtected.is_boolean()) throw DecodingError("\"protected\" is no Boolean");
  marker.isProtected = isProtected.get<bool>();
  // Indexing a const JSON object with a key it lacks is undefined, so the presence test has to
  // come before each lookup.
  if (recordHasValue(object, "sourceRevision"))
    marker.sourceRevision = recordInteger(object["sourceRevision"], "sourceRevision");
  if (recordHasValue(object, "abortedBytes"))
    marker.abortedBytes = recordBytes(object["abortedBytes"], "abortedBytes");
  return marker;
}

std::string JournalVariantRecovery::Aborted::encode() const {
  ordered_json object;
  object["noteId"] = noteId;
  object["files"] = files;
  return dumpRecord(object);
}

// The file names are taken as they stand; abortedMarkerFiles checks them before joining them to a
// folder.
JournalVariantRecovery::Aborted JournalVariantRecovery::Aborted::decode(std::string_view json) {
  const ordered_json object = parseRecordObject(json);
  return {recordText(recordMember(object, "noteId"), "noteId"),
          recordTexts(recordMember(object, "files"), "files")};
}

JournalVariantRecovery::Marker JournalVariantRecovery::Retirement::marker() const {
  // Values are matched by position, and the first three are strings, so swapping them would
  // compile and yield a marker that fails its checks.
  return {noteId, stateKey, stateBytes, sources, ids, isProtected, sourceRevision, abortedBytes};
}

// ---- names ----

std::string JournalVariantRecovery::noteDigestText(std::string_view noteId) {
  return JournalRecoveryFiles::textDigest(noteId);
}

// The checks recompute this key and compare it with the one in the marker. Changing the prefix
// would cut off states already stored.
std::string JournalVariantRecovery::stateKey(std::string_view noteId) {
  return "journal.variants." + noteDigestText(noteId);
}

// The name carries only a digest of the id, so readers take the noteId from the record inside and
// confirm that it leads back to this name.
fs::path JournalVariantRecovery::confirmationMarkerURL(std::string_view noteId,
                                                       const fs::path& directory) {
  return directory / (std::string(kConfirmPrefix) + noteDigestText(noteId) + ".json");
}

fs::path JournalVariantRecovery::abortedMarkerURL(std::string_view noteId,
                                                  const fs::path& directory) {
  return directory / (std::string(kAbortedPrefix) + noteDigestText(noteId) + ".json");
}

std::string JournalVariantRecovery::hexText(std::string_view bytes) { return hexDigest(bytes); }

std::vector<std::string> JournalVariantRecovery::sourceNames(const Result& result) {
  std::vector<std::string> names;
  for (const auto& source : result.retirement.sources) names.push_back(source.name);
  return names;
}

// An empty hook switches the calls off, since runVariantStepHook tests it before calling.
void JournalVariantRecovery::setStepHook(StepHook hook) {
  std::lock_guard lock(hookMutex);
  stepHook = std::move(hook);
}

// ---- shared operations ----

std::string JournalVariantRecovery::readBoundedFile(const fs::path& path) {
  return JournalRecoveryFiles::readRegularFile(path, Failure(Kind::unavailable));
}

// Returns the files named by the aborted marker that are still in the folder. The result is empty
// both without a marker and when all its files are gone.
std::vector<std::string> JournalVariantRecovery::abortedMarkerFiles(const std::string& noteId,
                                                                    const NoteStore& store) {
  const fs::path folder = variantJournalFolder(store);
  const fs::path url = abortedMarkerURL(noteId, folder);
  if (!variantEntryExists(url)) return {};
  const Aborted aborted = Aborted::decode(readBoundedFile(url));
  if (aborted.noteId != noteId) failVariant(Kind::changed);
  std::vector<std::string> left;
  for (const auto& name : aborted.files) {
    // Refuses names with separators or of another note before they are joined to the folder.
    if (!isVariantSourceName(name, noteId)) failVariant(Kind::changed);
    if (variantEntryExists(folder / name)) left.push_back(name);
  }
  return left;
}

// The marker may go only after every file it lists is gone; while one is left, this throws and the
// marker stays as the record of it.
void JournalVariantRecovery::removeAbortedMarker(const std::string& noteId,
                                                 const NoteStore& store) {
  if (!abortedMarkerFiles(noteId, store).empty()) failVariant(Kind::changed);
  const fs::path url = abortedMarkerURL(noteId, variantJournalFolder(store));
  // An empty list above can also mean that there is no marker, and removeVariantFile throws for a
  // missing file.
  if (!variantEntryExists(url)) return;
  removeVariantFile(url);
}

void JournalVariantRecovery::keyedWrite(
    const LockedNoteAccess& access, const fs::path& directory,
    const std::function<void(Connection&, const SymmetricKey&)>& body) {
  // The key belongs to the store behind `access`, so work on another journal folder is refused
  // before the key is taken.
  if (!sameVariantFolder(directory, access.store().paths().journalURL()))
    throw NotePrivacyError(NotePrivacyError::Kind::accessRevoked);
  // Key lock first, then the store's writer: the key cannot go half-way through.
  access.withKey([&](const SymmetricKey& key) {
    access.store().write([&](Connection& c) {
      // Checked inside the write, so the envelope is confirmed in the same database access in
      // which the body makes its changes.
      access.requireCurrentEnvelope(c);
      body(c, key);
    });
  });
}

// ---- checks and state queries ----

void JournalVariantRecovery::verifyState(const Marker& marker, Connection& c) {
  const std::string key = stateKey(marker.noteId);
  const State state = State::decode(marker.stateBytes);
  if (!isPlainVariantId(marker.noteId, false)) failVariant(Kind::changed);
  // A recovery yields one to four notes; verifyMarker and leftoverUnreplayedSources hold to the
  // same bound.
  if (marker.ids.empty() || marker.ids.size() > 4) failVariant(Kind::changed);
  if (marker.sources.empty()) failVariant(Kind::changed);
  if (marker.stateKey != key) failVariant(Kind::changed);
  // The marker repeats what its embedded state says. Lists are compared in order, so ids a, b
  // against b, a already count as changed.
  if (state.ids != marker.ids || state.sources != marker.sources) failVariant(Kind::changed);
  std::set<std::string> names;
  for (const auto& source : marker.sources)
    if (!names.insert(source.name).second) failVariant(Kind::changed);
  // The stored setting must match byte for byte; even the same JSON with other spacing fails.
  auto stored = variantSettingValue(c, marker.stateKey);
  if (!stored || *stored != marker.stateBytes) failVariant(Kind::changed);
  // Every recovered note must still exist and not be deleted, the opposite of what verifyMarker
  // demands.
  for (const auto& id : marker.ids) {
    auto note = Note::fetchOne(c, id);
    if (!note || note->deletedAt) failVariant(Kind::changed);
  }
}

void JournalVariantRecovery::checkSourceNote(const Marker& marker, const fs::path& directory,
                                             Connection& c) {
  auto note = Note::fetchOne(c, marker.noteId);
  // sourceRevision and abortedBytes occur together or not at all. With neither, the source note
  // must be gone; with both, it must exist at exactly the recorded revision, so an edit made since
  // then stops the recovery.
  if (!marker.sourceRevision) {
    if (marker.abortedBytes || note) failVariant(Kind::changed);
    return;
  }
  if (!marker.abortedBytes || !note || note->revision != *marker.sourceRevision)
    failVariant(Kind::changed);
  // Empty bytes mean that no aborted marker was recorded. Each source must then be a journal or
  // base file with an unreplayed suffix: for id "n1", the bare "n1.jsonl" leaves an empty suffix
  // and fails.
  if (marker.abortedBytes->empty()) {
    for (const auto& source : marker.sources) {
      auto suffix = variantSuffix(source.name, marker.noteId, ".jsonl");
      if (!suffix) suffix = variantSuffix(source.name, marker.noteId, ".base");
      if (!suffix || !isUnreplayedSuffix(*suffix)) failVariant(Kind::changed);
    }
    return;
  }
  if (readBoundedFile(abortedMarkerURL(marker.noteId, directory)) != *marker.abortedBytes)
    failVariant(Kind::changed);
}

void JournalVariantRecovery::verifySources(const Marker& marker, const fs::path& directory,
                                           const std::optional<SymmetricKey>& key, Connection& c,
                                           bool allowMissing) {
  // Record and note are checked before any source file is read, so a stale marker fails without
  // digesting files.
  verifyState(marker, c);
  checkSourceNote(marker, directory, c);
  for (const auto& source : marker.sources) {
    if (!isVariantSourceName(source.name, marker.noteId)) failVariant(Kind::changed);
    const fs::path path = directory / source.name;
    // Lets a caller go on after some sources were already removed: missing files are skipped,
    // while those still present must match their digests.
    if (allowMissing && !variantEntryExists(path)) continue;
    if (variantSourceDigest(readBoundedFile(path), marker.noteId, key) != source.hash)
      failVariant(Kind::changed);
  }
}

void JournalVariantRecovery::checkProtectedNotes(
    const SymmetricKey& key, Connection& c, const Marker& marker,
    const std::function<void(const std::optional<SymmetricKey>&, Connection&)>& body) {
  for (const auto& id : marker.ids) {
    auto note = Note::fetchOne(c, id);
    if (!note || note->deletedAt) failVariant(Kind::changed);
    // The opened payload is dropped. The call counts for what it throws, so `body` runs only after
    // every locked note has been opened with this key.
    if (note->isLocked) LockedNotePayload::open(*note, key);
  }
  body(key, c);
}

// Looks for rows only: a note with deletedAt set still counts as present. An empty id list gives
// false.
bool JournalVariantRecovery::recoveredNoteMissing(Connection& c, const Marker& marker) {
  return std::any_of(marker.ids.begin(), marker.ids.end(),
                     [&](const std::string& id) { return !Note::fetchOne(c, id); });
}

bool JournalVariantRecovery::stateExists(Connection& c, const std::string& key) {
  return c.selectOne<bool>("SELECT EXISTS(SELECT 1 FROM setting WHERE key=?)", key).value_or(false);
}

// Order and repetition do not matter, and an empty `sources` is contained in any list.
bool JournalVariantRecovery::sourcesContained(const std::vector<Source>& sources,
                                              const std::vector<Source>& within) noexcept {
  return std::all_of(sources.begin(), sources.end(), [&](const Source& source) {
    return std::find(within.begin(), within.end(), source) != within.end();
  });
}

std::vector<std::string> JournalVariantRecovery::leftoverUnreplayedSources(
    const std::string& noteId, const NoteStore& store) {
  if (!isPlainVariantId(noteId, true)) failVariant(Kind::changed);
  const fs::path folder = variantJournalFolder(store);
  const std::string key = stateKey(noteId);
  // Without a recorded state there is nothing left over, and the folder need not be looked at.
  if (!store.db().read([&](Connection& c) { return stateExists(c, key); })) return {};
  if (variantEntryExists(folder / (noteId + ".base"))) failVariant(Kind::changed);
  const fs::path journal = folder / (noteId + ".jsonl");
  // An empty journal is tolerated; one with content, like a bare base file, means the note has
  // live journal data beside the recorded recovery.
  if (variantEntryExists(journal) && !readBoundedFile(journal).empty()) failVariant(Kind::changed);
  // The files were looked at between two separate reads, so the state is fetched again here and
  // may have vanished meanwhile, which gives an empty result.
  return store.db().read([&](Connection& c) -> std::vector<std::string> {
    if (!Note::fetchOne(c, noteId)) return {};
    auto value = variantSettingValue(c, key);
    if (!value) return {};
    const State state = State::decode(*value);
    if (state.ids.empty() || state.ids.size() > 4) failVariant(Kind::changed);
    for (const auto& id : state.ids) {
      auto note = Note::fetchOne(c, id);
      if (!note || note->deletedAt) failVariant(Kind::changed);
    }
    std::vector<std::string> names;
    for (const auto& source : state.sources) {
      if (!isVariantSourceName(source.name, noteId)) failVariant(Kind::changed);
      // Sources recorded in the state but no longer on disk are left out, so the result names only
      // files that still exist.
      if (source.name.find(".unreplayed") != std::string::npos &&
          variantEntryExists(folder / source.name))
        names.push_back(source.name);
    }
    std::sort(names.begin(), names.end());
    return names;
  });
}

// ---- inspection ----

JournalVariantRecovery::VerifiedMarker JournalVariantRecovery::verifyMarker(
    std::string_view markerBytes, std::string_view fileName, const fs::path& directory,
    Connection& c, bool movedAside) {
  const Marker marker = Marker::decode(markerBytes);
  const State state = State::decode(marker.stateBytes);
  const std::string key = stateKey(marker.noteId);
  // Stricter than verifyState: an id with a leading dot is refused too.
  if (!isPlainVariantId(marker.noteId, true)) failVariant(Kind::changed);
  if (confirmationMarkerURL(marker.noteId, directory).filename().string() != fileName)
    failVariant(Kind::changed);
  if (marker.stateKey != key) failVariant(Kind::changed);
  if (state.ids != marker.ids || state.sources != marker.sources) failVariant(Kind::changed);
  if (marker.ids.empty() || marker.ids.size() > 4 || marker.sources.empty())
    failVariant(Kind::changed);
  std::set<std::string> seen;
  for (const auto& source : marker.sources)
    if (!seen.insert(source.name).second) failVariant(Kind::changed);
  auto stored = variantSettingValue(c, marker.stateKey);
  if (!stored || *stored != marker.stateBytes) failVariant(Kind::changed);
  // This check is for markers whose recovered notes are not all there any more; if every one
  // exists, the marker is refused.
  if (!recoveredNoteMissing(c, marker)) failVariant(Kind::changed);
  const bool sourceExists = Note::fetchOne(c, marker.noteId).has_value();
  // Only the presence of a revision is compared with the presence of the note; the number itself
  // is not checked here.
  if (sourceExists != marker.sourceRevision.has_value()) failVariant(Kind::changed);

  VerifiedMarker verified;
  verified.noteId = marker.noteId;
  verified.sourceMustExist = marker.sourceRevision.has_value();
  verified.abortedBytes = marker.abortedBytes;
  for (const auto& source : marker.sources) {
    const bool plain = source.name.find_first_of("/\\") == std::string::npos;
    if (auto suffix = variantSuffix(source.name, marker.noteId, ".base"); plain && suffix) {
      // The bare base file is accepted only when the marker has no source revision. For id "n1",
      // "n1.base" passes without one and fails with one, while "n1.base" plus a known suffix
      // passes in both cases.
      const bool bare = suffix->empty() && !marker.sourceRevision;
      if (!bare && !isUnreplayedSuffix(*suffix)) failVariant(Kind::changed);
    } else if (plain && variantSuffix(source.name, marker.noteId, ".jsonl")) {
      // Journals must already be gone from the folder, so the remaining files gathered below are
      // base files.
      if (variantEntryExists(directory / source.name)) failVariant(Kind::changed);
    } else {
      failVariant(Kind::changed);
    }
    verified.sourceNames.push_back(source.name);
    if (variantEntryExists(directory / source.name)) verified.remainingFiles.push_back(source.name);
  }
  std::sort(verified.remainingFiles.begin(), verified.remainingFiles.end());
  // With nothing left on disk the marker is accepted only if the caller says the files were moved
  // aside.
  if (verified.remainingFiles.empty() && !movedAside) failVariant(Kind::changed);
  // Empty bytes stand for no aborted marker, so neither a file nor a name is expected.
  if (marker.abortedBytes && !marker.abortedBytes->empty()) {
    const fs::path url = abortedMarkerURL(marker.noteId, directory);
    if (variantEntryExists(url)) {
      if (readBoundedFile(url) != *marker.abortedBytes) failVariant(Kind::changed);
    } else if (!movedAside) {
      failVariant(Kind::changed);
    }
    // Set even when the file is absent after a move, so the caller still learns which name belongs
    // to the marker.
    verified.abortedMarkerName = url.filename().string();
  }
  return verified;
}

// True for whatever cannot be tied to a note: bytes that do not decode, an empty or unsuitable id,
// or a file name that is not the id's own.
bool JournalVariantRecovery::isUnassociatedConfirmationMarker(std::string_view bytes,
                                                              std::string_view fileName,
                                                              const fs::path& directory) noexcept {
  return !associated<Marker>(bytes, fileName, directory, true);
}

bool JournalVariantRecovery::isUnassociatedAbortedMarker(std::string_view bytes,
                                                         std::string_view fileName,
                                                         const fs::path& directory) noexcept {
  return !associated<Aborted>(bytes, fileName, directory, false);
}

std::vector<std::string> JournalVariantRecovery::confirmationMarkers(const NoteStore& store) {
  return markedNotes<Marker>(store, kConfirmPrefix, [](const std::string&) {});
}

std::vector<std::string> JournalVariantRecovery::abortedMarkers(const NoteStore& store) {
  // abortedMarkerFiles is called for its checks and its list is ignored, so a marker naming files
  // of another note ends the listing with an error.
  return markedNotes<Aborted>(
      store, kAbortedPrefix, [&](const std::string& noteId) { abortedMarkerFiles(noteId, store); });
}

// Returns normally when the note has no marker and throws otherwise. The confirmation marker is
// tested first, so requiresKey wins when both exist.
void JournalVariantRecovery::hasMarker(std::string_view noteId, const fs::path& directory) {
  if (variantEntryExists(confirmationMarkerURL(noteId, directory))) failVariant(Kind::requiresKey);
  if (variantEntryExists(abortedMarkerURL(noteId, directory)))
    failVariant(Kind::partialReplayBlocked);
}

}  // namespace kivo
