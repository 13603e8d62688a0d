#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <map>
#include <nlohmann/json.hpp>

#include "crypto/digest.h"
#include "db/note.h"
#include "foundation/base64.h"
#include "foundation/durable_file.h"
#include "foundation/durable_remove.h"
#include "foundation/file_operation_error.h"
#include "journal/edit_journal.h"
#include "journal/journal_recovery_files.h"
#include "recovery/journal_recovery_labels.h"
#include "recovery/journal_variant_recovery.h"
#include "recovery/missing_journal_recovery.h"
#include "recovery/missing_journal_support.h"
#include "recovery/variant_recovery_support.h"

namespace fs = std::filesystem;

namespace kivo {

using namespace detail;
using ordered_json = nlohmann::ordered_json;
using DecodingError = JournalVariantRecovery::DecodingError;

namespace {

constexpr std::string_view kStatePrefix = "journal.recovery.generation.";
constexpr std::string_view kRetirementPrefix = ".retirement-";
constexpr std::string_view kDiscardPrefix = ".discard-";
constexpr std::string_view kJournalMagic = "MJE1:";
constexpr std::string_view kBaseMagic = "MJB1:";
// A sealed box holds at least its nonce and tag.
constexpr std::size_t kMinimumBox = 12 + 16;

std::string pairHash(std::string_view noteId, std::string_view suffix) {
  std::string joined(noteId);
  joined.push_back('\0');
  joined += suffix;
  return JournalRecoveryFiles::textDigest(joined);
}

std::uint64_t unsignedOf(const ordered_json& value, const char* key) {
  if (!value.is_number_unsigned()) throw DecodingError(std::string("\"") + key + "\" is no count");
  return value.get<std::uint64_t>();
}

ordered_json identityJson(const MissingJournalRecovery::FileIdentity& identity) {
  ordered_json object;
  object["device"] = identity.device;
  object["inode"] = identity.inode;
  object["size"] = identity.size;
  object["seconds"] = identity.seconds;
  object["nanoseconds"] = identity.nanoseconds;
  return object;
}

MissingJournalRecovery::FileIdentity identityOf(const ordered_json& value, const char* key) {
  if (!value.is_object()) throw DecodingError(std::string("\"") + key + "\" is no object");
  return {unsignedOf(recordMember(value, "device"), "device"),
          unsignedOf(recordMember(value, "inode"), "inode"),
          recordInteger(recordMember(value, "size"), "size"),
          recordInteger(recordMember(value, "seconds"), "seconds"),
          recordInteger(recordMember(value, "nanoseconds"), "nanoseconds")};
}

// One piece of a sealed file: the magic, then the canonical Base64 of a box.
bool isSealedPiece(std::string_view piece, std::string_view magic) {
  if (!piece.starts_with(magic)) return false;
  piece.remove_prefix(magic.size());
  auto box = base64Decode(piece);
  return box && box->size() >= kMinimumBox && base64Encode(*box) == piece;
}

bool sameDiscardName(const MissingJournalRecovery::DiscardMarker& marker, std::string_view fileName,
                     const fs::path& folder) {
  return MissingJournalRecovery::discardMarkerURL(folder, marker.noteId, marker.suffix)
             .filename()
             .string() == fileName;
}

}  // namespace

namespace detail {

[[noreturn]] void failChanged() { throw MissingJournalRecovery::RetirementError(); }

[[noreturn]] void failCorrupt(const fs::path& path) {
  throw FileOperationError(FileOperationError::Kind::fileReadCorruptFile, path);
}

std::string readPairFile(const fs::path& path) {
  return JournalRecoveryFiles::readRegularFile(path, FileError("read", path, ENOENT));
}

void removePairFile(const fs::path& path) {
  if (!removeFileDurably(path, MissingJournalRecovery::syncDirectory))
    throw FileError("remove", path, ENOENT);
}

fs::path pairJournal(const fs::path& folder, const std::string& noteId, const std::string& suffix) {
  return folder / (noteId + ".jsonl" + suffix);
}

fs::path pairBase(const fs::path& folder, const std::string& noteId, const std::string& suffix) {
  return folder / (noteId + ".base" + suffix);
}

void requireTokenOf(const MissingJournalRecovery::DiscardToken& token, const NoteStore& store) {
  if (token.database.pool() != store.db().pool() ||
      !sameVariantFolder(token.directory, variantJournalFolder(store)))
    failChanged();
}

void requireUntouchedPair(const MissingJournalRecovery::DiscardMarker& marker,
                          const fs::path& folder) {
  using R = MissingJournalRecovery;
  const fs::path journal = pairJournal(folder, marker.noteId, marker.suffix);
  const fs::path base = pairBase(folder, marker.noteId, marker.suffix);
  if (R::FileIdentity::read(journal) != marker.journal ||
      R::FileIdentity::read(base) != marker.base)
    failChanged();
}

std::string markerDigest(std::string_view bytes, const std::string& noteId,
                         const std::optional<SymmetricKey>& key) {
  return JournalRecoveryFiles::fileDigest(bytes, noteId, JournalRecoveryLabels::markerDigest, key);
}

std::string removalDigest(std::string_view bytes, const std::string& noteId,
                          const std::optional<SymmetricKey>& key) {
  return JournalRecoveryFiles::fileDigest(bytes, noteId, JournalRecoveryLabels::removalDigest, key);
}

std::string recoveryHash(std::string_view bytes, const std::string& noteId,
                         const std::optional<SymmetricKey>& key) {
  return JournalVariantRecovery::hexText(
      JournalRecoveryFiles::fileDigest(bytes, noteId, JournalRecoveryLabels::recoveryHash, key));
}

}  // namespace detail

// ---- records ----

MissingJournalRecovery::RetirementError::RetirementError(Kind kind)
    : Error("The recovered journal changed since it was recovered."), kind_(kind) {}

MissingJournalRecovery::FileIdentity MissingJournalRecovery::FileIdentity::read(
    const fs::path& path) {
  const auto identity = JournalFileIdentity::read(path, FileError("read", path, ENOENT));
  return {identity.device, identity.inode, static_cast<std::int64_t>(identity.size),
          identity.seconds, identity.nanos};
}

std::string MissingJournalRecovery::Marker::encode() const {
  ordered_json object;
  object["noteId"] = noteId;
  object["suffix"] = suffix;
  object["recoveryId"] = recoveryId;
  object["journalHash"] = base64Encode(journalHash);
  object["baseHash"] = base64Encode(baseHash);
  if (isProtected) object["isProtected"] = *isProtected;
  return dumpRecord(object);
}

MissingJournalRecovery::Marker MissingJournalRecovery::Marker::decode(std::string_view json) {
  const ordered_json object = parseRecordObject(json);
  Marker marker;
  marker.noteId = recordText(recordMember(object, "noteId"), "noteId");
  marker.suffix = recordText(recordMember(object, "suffix"), "suffix");
  marker.recoveryId = recordText(recordMember(object, "recoveryId"), "recoveryId");
  marker.journalHash = recordBytes(recordMember(object, "journalHash"), "journalHash");
  marker.baseHash = recordBytes(recordMember(object, "baseHash"), "baseHash");
  if (recordHasValue(object, "isProtected")) {
    const auto& value = object["isProtected"];
    if (!value.is_boolean()) throw DecodingError("\"isProtected\" is no Boolean");
    marker.isProtected = value.get<bool>();
  }
  return marker;
}

std::string MissingJournalRecovery::DiscardMarker::encode() const {
  ordered_json object;
  object["noteId"] = noteId;
  object["suffix"] = suffix;
  object["stateKey"] = stateKey;
  if (recoveryID) object["recoveryID"] = *recoveryID;
  if (generation) object["generation"] = *generation;
  object["journal"] = identityJson(journal);
  object["base"] = identityJson(base);
  return dumpRecord(object);
}

MissingJournalRecovery::DiscardMarker MissingJournalRecovery::DiscardMarker::decode(
    std::string_view json) {
  const ordered_json object = parseRecordObject(json);
  DiscardMarker marker;
  marker.noteId = recordText(recordMember(object, "noteId"), "noteId");
  marker.suffix = recordText(recordMember(object, "suffix"), "suffix");
  marker.stateKey = recordText(recordMember(object, "stateKey"), "stateKey");
  if (recordHasValue(object, "recoveryID"))
    marker.recoveryID = recordText(object["recoveryID"], "recoveryID");
  if (recordHasValue(object, "generation"))
    marker.generation = recordInteger(object["generation"], "generation");
  marker.journal = identityOf(recordMember(object, "journal"), "journal");
  marker.base = identityOf(recordMember(object, "base"), "base");
  return marker;
}

// ---- names and small file operations ----

std::string MissingJournalRecovery::stateKey(std::string_view noteId, std::string_view suffix) {
  return std::string(kStatePrefix) + pairHash(noteId, suffix);
}

fs::path MissingJournalRecovery::retirementMarkerURL(const fs::path& folder,
                                                     std::string_view noteId,
                                                     std::string_view suffix) {
  return folder / (std::string(kRetirementPrefix) + pairHash(noteId, suffix) + ".json");
}

fs::path MissingJournalRecovery::discardMarkerURL(const fs::path& folder, std::string_view noteId,
                                                  std::string_view suffix) {
  return folder / (std::string(kDiscardPrefix) + pairHash(noteId, suffix) + ".json");
}

bool MissingJournalRecovery::isSafePair(std::string_view noteId, std::string_view suffix) noexcept {
  return isSafeJournalNoteId(noteId) && JournalRecoveryFiles::isKnownSuffix(suffix);
}

std::vector<MissingJournalRecovery::Candidate> MissingJournalRecovery::candidates(
    const fs::path& folder) {
  std::map<std::string, std::pair<std::vector<std::string>, std::vector<std::string>>> found;
  for (const auto& name : listFolderNames(folder)) {
    for (const bool journal : {true, false}) {
      const std::string_view word = journal ? ".jsonl" : ".base";
      const auto at = name.find(word);
      if (at == std::string::npos) continue;
      const std::string noteId = name.substr(0, at);
      const std::string suffix = name.substr(at + word.size());
      if (noteId.empty() || !JournalRecoveryFiles::isKnownSuffix(suffix)) continue;
      if (journal) {
        const auto size = fileSize(name, folder);
        if (!size || *size == 0) continue;
        found[noteId].first.push_back(suffix);
      } else {
        found[noteId].second.push_back(suffix);
      }
    }
  }
  std::vector<Candidate> result;
  for (const auto& [noteId, suffixes] : found) {
    const auto& [journals, bases] = suffixes;
    if (journals.size() == 1 && bases.size() == 1 && journals[0] == bases[0])
      result.push_back({noteId, journals[0]});
  }
  return result;
}

bool MissingJournalRecovery::isSealedFile(const fs::path& path, std::string_view magic) {
  const FileIdentity identity = FileIdentity::read(path);
  if (identity.size == 0 || static_cast<std::uint64_t>(identity.size) > kMaxWholeFileBytes)
    return false;
  const std::string bytes = readPairFile(path);
  if (bytes.empty()) return false;
  if (magic != kJournalMagic) return isSealedPiece(bytes, magic);
  if (bytes.back() != '\n') return false;
  std::string_view rest(bytes.data(), bytes.size() - 1);
  for (;;) {
    const auto end = rest.find('\n');
    if (!isSealedPiece(rest.substr(0, end), magic)) return false;
    if (end == std::string_view::npos) return true;
    rest.remove_prefix(end + 1);
  }
}

std::optional<std::int64_t> MissingJournalRecovery::fileSize(std::string_view name,
                                                             const fs::path& folder) noexcept {
  try {
    auto identity = JournalFileIdentity::lookUp(folder / std::string(name));
    if (!identity) return std::nullopt;
    return static_cast<std::int64_t>(identity->size);
  } catch (...) {
    return std::nullopt;
  }
}

bool MissingJournalRecovery::isEmptyFile(std::string_view name, const fs::path& folder) noexcept {
  return fileSize(name, folder) == 0;
}

void MissingJournalRecovery::writeMarker(const Marker& marker, const fs::path& url) {
  writeFileDurably(url, marker.encode());
  syncDirectory(url.parent_path());
}

void MissingJournalRecovery::writeDiscardMarker(const DiscardMarker& marker, const fs::path& url) {
  writeFileDurably(url, marker.encode());
  syncDirectory(url.parent_path());
}

void MissingJournalRecovery::syncDirectory(const fs::path& folder) {
  UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0 || ::fsync(fd.get()) != 0)
    throw FileOperationError(FileOperationError::Kind::fileWriteUnknown);
}

std::optional<std::string> MissingJournalRecovery::settingValue(Connection& c,
                                                                const std::string& key) {
  return variantSettingValue(c, key);
}

std::optional<JournalRecoveryGeneration::State> MissingJournalRecovery::generationState(
    Connection& c, const std::string& key) {
  auto value = settingValue(c, key);
  if (!value) return std::nullopt;
  return JournalRecoveryGeneration::State::decode(*value);
}

bool MissingJournalRecovery::isUnassociatedMarker(std::string_view bytes, std::string_view fileName,
                                                  const fs::path& folder) noexcept {
  try {
    const Marker marker = Marker::decode(bytes);
    if (!isSafePair(marker.noteId, marker.suffix)) return true;
    return retirementMarkerURL(folder, marker.noteId, marker.suffix).filename().string() !=
           fileName;
  } catch (...) {
    return true;
  }
}

// ---- discard records ----

void MissingJournalRecovery::validateDiscardMarker(const DiscardMarker& marker, Connection& c) {
  if (!isSafePair(marker.noteId, marker.suffix)) failChanged();
  if (marker.stateKey != stateKey(marker.noteId, marker.suffix)) failChanged();
  if (Note::fetchOne(c, marker.noteId)) failChanged();
  if (!marker.recoveryID) {
    if (marker.generation || settingValue(c, marker.stateKey)) failChanged();
    return;
  }
  if (!marker.generation) failChanged();
  const auto state = generationState(c, marker.stateKey);
  if (!state || state->generation != *marker.generation || state->recoveryID != *marker.recoveryID)
    failChanged();
}

void MissingJournalRecovery::finishDiscard(Connection& c, const DiscardMarker& marker,
                                           const fs::path& folder, const fs::path& markerURL) {
  validateDiscardMarker(marker, c);
  const fs::path journal = pairJournal(folder, marker.noteId, marker.suffix);
  const fs::path base = pairBase(folder, marker.noteId, marker.suffix);
  if (variantEntryExists(journal)) {
    requireUntouchedPair(marker, folder);
    if (!isSealedFile(journal, kJournalMagic) || !isSealedFile(base, kBaseMagic)) failChanged();
    removePairFile(journal);
  }
  if (variantEntryExists(base)) {
    if (FileIdentity::read(base) != marker.base || !isSealedFile(base, kBaseMagic)) failChanged();
    removePairFile(base);
  }
  removePairFile(markerURL);
}

std::set<std::string> MissingJournalRecovery::finishPendingDiscards(
    const fs::path& folder, const NoteStore& store, const std::set<std::string>& busy) {
  if (!sameVariantFolder(folder, variantJournalFolder(store))) failChanged();
  std::set<std::string> left;
  std::exception_ptr first;
  for (const auto& name : listFolderNames(folder)) {
    if (!name.starts_with(kDiscardPrefix) || !name.ends_with(".json")) continue;
    try {
      const fs::path url = folder / name;
      const DiscardMarker marker = DiscardMarker::decode(readPairFile(url));
      if (!isSafePair(marker.noteId, marker.suffix) || !sameDiscardName(marker, name, folder))
        failChanged();
      if (busy.contains(marker.noteId)) {
        left.insert(marker.noteId);
        continue;
      }
      store.write([&](Connection& c) { finishDiscard(c, marker, folder, url); });
    } catch (...) {
      keepFirstError(first);
    }
  }
  if (first) std::rethrow_exception(first);
  return left;
}

bool MissingJournalRecovery::isForeignDiscardMarker(std::string_view bytes,
                                                    std::string_view fileName,
                                                    const fs::path& folder) noexcept {
  try {
    const DiscardMarker marker = DiscardMarker::decode(bytes);
    return !isSafePair(marker.noteId, marker.suffix) || !sameDiscardName(marker, fileName, folder);
  } catch (...) {
    return true;
  }
}

// ---- discarding before a notes-password reset ----

std::vector<std::string> MissingJournalRecovery::ResetDiscardPlan::affectedNoteIDs() const {
  std::set<std::string> ids(ramOnlyNoteIDs.begin(), ramOnlyNoteIDs.end());
  for (const auto& item : items) ids.insert(item.noteID);
  return {ids.begin(), ids.end()};
}

std::string MissingJournalRecovery::resetWarning(const std::vector<std::string>& noteIDs) {
  const std::set<std::string> ids(noteIDs.begin(), noteIDs.end());
  std::string joined;
  for (const auto& id : ids) {
    if (id != *ids.begin()) joined += ", ";
    joined += id;
  }
  return std::to_string(ids.size()) + " affected notes (ids: " + joined +
         "). Resetting permanently discards their unsaved edits, including any protected "
         "recovery files. If text is still visible in an open editor, cancel and select and "
         "copy it before resetting. You may also recover access with the password or another "
         "device.";
}

MissingJournalRecovery::DiscardToken MissingJournalRecovery::makeDiscardToken(
    const std::string& noteId, const std::string& suffix, const NoteStore& store) {
  // The names come from the folder: nothing outside it is ever looked at.
  if (!isSafePair(noteId, suffix)) failChanged();
  if (store.db().read([&](Connection& c) { return Note::fetchOne(c, noteId).has_value(); }))
    failChanged();
  const fs::path folder = variantJournalFolder(store);
  const auto listed = candidates(folder);
  if (std::find(listed.begin(), listed.end(), Candidate{noteId, suffix}) == listed.end())
    failChanged();
  return discardTokenOfListedPair(noteId, suffix, folder, store);
}

MissingJournalRecovery::DiscardToken detail::discardTokenOfListedPair(const std::string& noteId,
                                                                      const std::string& suffix,
                                                                      const fs::path& folder,
                                                                      const NoteStore& store) {
  if (!MissingJournalRecovery::isSafePair(noteId, suffix)) failChanged();
  const fs::path journal = pairJournal(folder, noteId, suffix);
  const fs::path base = pairBase(folder, noteId, suffix);
  if (!MissingJournalRecovery::isSealedFile(journal, kJournalMagic) ||
      !MissingJournalRecovery::isSealedFile(base, kBaseMagic))
    failChanged();
  const std::string key = MissingJournalRecovery::stateKey(noteId, suffix);
  const auto state = store.db().read(
      [&](Connection& c) { return MissingJournalRecovery::generationState(c, key); });
  MissingJournalRecovery::DiscardMarker marker{noteId,
                                               suffix,
                                               key,
                                               std::nullopt,
                                               std::nullopt,
                                               MissingJournalRecovery::FileIdentity::read(journal),
                                               MissingJournalRecovery::FileIdentity::read(base)};
  if (state) {
    marker.recoveryID = state->recoveryID;
    marker.generation = state->generation;
  }
  return {store.db(), folder, std::move(marker)};
}

void MissingJournalRecovery::discard(const DiscardToken& token, const NoteStore& store,
                                     const StepCallback& afterJournal) {
  requireTokenOf(token, store);
  const DiscardMarker& marker = token.marker;
  store.write([&](Connection& c) {
    validateDiscardMarker(marker, c);
    const fs::path journal = pairJournal(token.directory, marker.noteId, marker.suffix);
    const fs::path base = pairBase(token.directory, marker.noteId, marker.suffix);
    requireUntouchedPair(marker, token.directory);
    if (!isSealedFile(journal, kJournalMagic) || !isSealedFile(base, kBaseMagic)) failChanged();
    const fs::path markerURL = discardMarkerURL(token.directory, marker.noteId, marker.suffix);
    writeDiscardMarker(marker, markerURL);
    removePairFile(journal);
    if (afterJournal) afterJournal();
    // The marker and the base stay for the next recovery run when the base moved meanwhile.
    if (FileIdentity::read(base) != marker.base) failChanged();
    removePairFile(base);
    removePairFile(markerURL);
  });
}

}  // namespace kivo
