// Reading a package's records and checking every rule a complete package keeps: library.json,
// each note's record, text and attachments, their identifiers and the version-2 extras.
#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <set>
#include <unordered_set>

#include "attachments/attachment_files.h"
#include "backuppackage/package_reading.h"
#include "capture/capture_source.h"
#include "crypto/crypto_envelope.h"
#include "export/note_export.h"
#include "foundation/canonical_key.h"
#include "foundation/filename_key.h"
#include "foundation/text_offsets.h"
#include "foundation/uuid_text.h"
#include "importing/file_importer.h"
#include "store/tag_text.h"

namespace kivo {

namespace fs = std::filesystem;
using namespace detail;
using nlohmann::json;

namespace {

// Milliseconds, compared inclusively at this end and exclusively at the upper one, as inDateRange
// does. Zero lies between the two, which lets an absent time be tested as 0.
constexpr std::int64_t kEarliestTime = -62'135'596'800'000;
constexpr std::int64_t kTimeBound = 253'402'300'800'000;  // exclusive
constexpr std::size_t kMaxPings = 1'000;
constexpr std::size_t kMaxHides = 1'000;
constexpr std::size_t kMaxSnapshots = 100;
// Counted in UTF-16 units, not bytes: a character of four UTF-8 bytes counts as two, so a
// snapshot's text may take more bytes than this number.
constexpr std::int64_t kMaxSnapshotUnits = 500'000;
constexpr std::int64_t kMaxAnchorLine = 1'000'000;

// Names of the record fields that a version-1 package may not carry. A new version-2 field of a
// note's record has to be added here, or version-1 packages holding it would pass.
const std::set<std::string>& version2RecordKeys() {
  static const std::set<std::string> keys{"captureSource", "lastOpenedAt", "pings", "hides",
                                          "snapshots"};
  return keys;
}

// The range is half open: 253'402'300'799'999 passes and 253'402'300'800'000 does not.
bool inDateRange(std::int64_t ms) noexcept { return ms >= kEarliestTime && ms < kTimeBound; }

// Empty text passes, since there is no character to refuse, so both callers test for a size of 8
// as well. Capital A to F are refused.
bool isLowerHex(std::string_view text) noexcept {
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Decoding errors of the package's JSON, and binary text that is not canonical base64url,
// mean an invalid package.
template <class F>
auto decoding(F&& body) -> decltype(body()) {
  try {
    return body();
  } catch (const SyncDecodingError&) {
    fail(BK::invalidManifest);
  } catch (const CryptoEnvelopeDecodingError&) {
    fail(BK::invalidManifest);
  } catch (const SyncProtocolError& e) {
    // Other kinds of protocol error are rethrown as they are, so the caller still sees them as
    // something else than an invalid package.
    if (e.kind() == SyncProtocolError::Kind::invalidEncoding) fail(BK::invalidManifest);
    throw;
  }
}

// Checks the envelope's shape and its parameters without any password: both iteration limits are
// inclusive, and the salt and wrapped key must have their exact sizes. Whether the key can be
// unwrapped is not tested here.
void checkEnvelope(const std::string& bytes) {
  const CryptoEnvelope envelope = decoding([&] { return CryptoEnvelope::decode(bytes); });
  if (envelope.version != 1 || envelope.kdf != CryptoEnvelope::pbkdf2Sha256 ||
      envelope.iterations < CryptoEnvelope::minimumIterations ||
      envelope.iterations > CryptoEnvelope::maximumIterations ||
      envelope.salt.size() != CryptoEnvelope::saltSize || envelope.wrappedVaultKey.size() != 60)
    fail(BK::invalidManifest);
}

// Returns at most `length` bytes from the start of the file, and fewer when the file is shorter. A
// caller comparing the result with a fixed marker therefore refuses a short file without a test of
// its own.
std::string readPrefix(const fs::path& file, std::size_t length) {
  UniqueFd fd(openRegularFile(file, false));
  if (fd.get() < 0) throw FileError("open", file, ENOENT);
  std::string bytes(length, '\0');
  std::size_t have = 0;
  // One read may return fewer bytes than asked for, so it goes on until the prefix is full or the
  // file ends. A read interrupted by a signal is tried again.
  while (have < length) {
    const ssize_t n = ::read(fd.get(), bytes.data() + have, length - have);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw FileError("read", file, errno);
    }
    if (n == 0) break;
    have += static_cast<std::size_t>(n);
  }
  bytes.resize(have);
  return bytes;
}

// Checks what a note may carry beyond its basic record. `historyIds` belongs to the caller and
// grows over all notes, so an id used by a ping or snapshot of one note can't appear again in
// another, nor as both a ping and a snapshot.
void checkNoteExtras(const BackupNoteRecord& record, const std::set<std::string>& keys,
                     bool isVersion2, bool hasEnvelope, std::set<std::string>& historyIds) {
  const bool locked = record.note.isLocked;
  const std::string& noteId = record.note.id;
  // Looks at the key names found in the JSON rather than at the decoded fields, so the check
  // doesn't depend on what decoding made of their values.
  if (!isVersion2) {
    for (const std::string& key : version2RecordKeys())
      if (keys.count(key)) fail(BK::invalidManifest);
  }
  if (record.captureSource && !captureSourceFromRaw(*record.captureSource))
    fail(BK::invalidManifest);
  if (record.lastOpenedAt && (locked || !inDateRange(*record.lastOpenedAt)))
    fail(BK::invalidManifest);
  // Static empty lists let the references below bind to something that outlives the statement, so
  // an absent list and an empty one take the same path through the loops.
  static const std::vector<BackupPing> noPings;
  static const std::vector<BackupHide> noHides;
  static const std::vector<BackupSnapshot> noSnapshots;
  const auto& pings = record.pings ? *record.pings : noPings;
  const auto& hides = record.hides ? *record.hides : noHides;
  const auto& snapshots = record.snapshots ? *record.snapshots : noSnapshots;
  if (pings.size() > kMaxPings || hides.size() > kMaxHides || snapshots.size() > kMaxSnapshots)
    fail(BK::invalidManifest);

  std::set<std::string> anchors;
  std::set<std::string> pingIds;
  for (const BackupPing& ping : pings) {
    if (!SyncWire::isValidIdentifier(ping.id) || !historyIds.insert(ping.id).second)
      fail(BK::invalidManifest);
    // Line and hash come as a pair. The later range check reads the hash whenever the line is
    // present and relies on this.
    if (ping.anchorLine.has_value() != ping.anchorHash.has_value()) fail(BK::invalidManifest);
    const std::string anchor =
        std::to_string(ping.anchorLine.value_or(0)) + ":" + ping.anchorHash.value_or("");
    if (!anchors.insert(anchor).second) fail(BK::invalidManifest);
    // An absent firedAt is tested as 0, which is inside the range, so a ping that has not fired
    // passes.
    if (!inDateRange(ping.fireAt) || !inDateRange(ping.firedAt.value_or(0)) ||
        !inDateRange(ping.createdAt))
      fail(BK::invalidManifest);
    if (ping.anchorLine && (*ping.anchorLine < 1 || *ping.anchorLine > kMaxAnchorLine ||
                            ping.anchorHash->size() != 8 || !isLowerHex(*ping.anchorHash)))
      fail(BK::invalidManifest);
    // Gathered for the hides below, whose "ping:" keys must name a ping of this same note. The
    // ping loop has to finish before the hides are checked.
    pingIds.insert(ping.id);
  }
  // A locked note may have one ping at most, and only for the note as a whole, not for a line of
  // its text.
  if (locked && (pings.size() > 1 || (pings.size() == 1 && pings[0].anchorLine)))
    fail(BK::invalidManifest);

  std::set<std::string> hideKeys;
  for (const BackupHide& hide : hides) {
    // A locked note may have no hides at all, so the first one refuses the package. In other notes
    // each candidate key may be hidden once.
    if (locked || !hideKeys.insert(hide.candidateKey).second || !inDateRange(hide.hiddenUntil) ||
        !BackupPackage::isValidHideKey(hide.candidateKey, noteId, pingIds))
      fail(BK::invalidManifest);
  }

  // Sealed snapshots need both a locked note and the library's lock envelope. Together with the
  // branches below, each snapshot holds exactly one of plain or sealed text, and which one follows
  // from the note's lock.
  const bool sealedAllowed = locked && hasEnvelope;
  for (const BackupSnapshot& snapshot : snapshots) {
    if (!SyncWire::isValidIdentifier(snapshot.id) || !historyIds.insert(snapshot.id).second ||
        !inDateRange(snapshot.takenAt))
      fail(BK::invalidManifest);
    if (snapshot.text) {
      // The UTF-16 offset of the text's last byte position is its whole length in UTF-16 units,
      // which is what the limit counts.
      if (snapshot.sealedText || locked ||
          TextOffsets::utf16Offset(static_cast<std::int64_t>(snapshot.text->size()),
                                   *snapshot.text) > kMaxSnapshotUnits)
        fail(BK::invalidManifest);
    } else if (!snapshot.sealedText || !sealedAllowed ||
               !snapshot.sealedText->starts_with("MNC1")) {
      fail(BK::invalidManifest);
    }
  }
}

// Every rule of a package but its listing's, with the manifest's file records found through
// `files` (size() and find(path)).
template <class Files>
BackupSummary checkRecords(const BackupPackage::PackageFiles& package, std::stop_token stop,
                           std::int64_t version, std::int64_t createdAt,
                           const std::vector<std::string>& noteIdList, const Files& files,
                           const std::function<void(const BackupNoteRecord&)>& eachNote);

// An unpacked package's files, read from `folder`.
BackupPackage::PackageFiles folderFiles(const fs::path& folder) {
  // Both readers capture the folder by value, so they stay usable after the caller's path is gone.
  // The first reads a whole file within the size limit, the second just its opening bytes.
  return {
      [folder](const std::string& path) { return BackupPackage::readPackageFile(folder / path); },
      [folder](const std::string& path, std::size_t length) {
        return readPrefix(folder / path, length);
      }};
}

}  // namespace

// lstat doesn't follow links, so a symbolic link is refused like a folder or a missing file, and
// the size is compared with `bound` before anything is opened or read. Each of these failures is
// reported as an invalid package.
UniqueFd detail::openPackageFile(const fs::path& file, std::uint64_t bound) {
  struct stat info {};
  if (::lstat(file.c_str(), &info) != 0 || !S_ISREG(info.st_mode) ||
      static_cast<std::uint64_t>(info.st_size) > bound)
    fail(BK::invalidManifest);
  UniqueFd fd(openRegularFile(file, false));
  if (fd.get() < 0) fail(BK::invalidManifest);
  return fd;
}

BackupPackage::BackupPackage(LibraryBackup library, fs::path temporaryDirectory)
    : library(std::move(library)),
      temporaryDirectory(std::move(temporaryDirectory)),
      notifier(std::make_shared<ChangeNotifier>(ChangeNotifier::defaultChannel)) {}

BackupPackage::BackupPackage(LibraryBackup library)
    : BackupPackage(std::move(library), FileImporter::defaultTemporaryDirectory()) {}

bool BackupPackage::isValidHideKey(std::string_view key, std::string_view noteId,
                                   const std::set<std::string>& pingIds) {
  if (key.starts_with("note:")) return key.substr(5) == noteId;
  if (key.starts_with("ping:")) return pingIds.count(std::string(key.substr(5))) != 0;
  if (!key.starts_with("todo:")) return false;
  std::vector<std::string_view> parts;
  std::string_view rest = key.substr(5);
  // Splits at every colon and keeps empty pieces, so a doubled or trailing colon changes the count
  // of parts and the key is refused below.
  for (;;) {
    const std::size_t colon = rest.find(':');
    parts.push_back(rest.substr(0, colon));
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  if (parts.size() != 3 || parts[0] != noteId) return false;
  const std::string_view line = parts[1];
  // Refusing a leading zero gives each line number a single spelling, so the caller's set of keys
  // can find duplicates by comparing text. Seven digits at most, checked as digits, also keep
  // std::stol from throwing or overflowing.
  if (line.empty() || line.size() > 7 || line[0] == '0' ||
      !std::all_of(line.begin(), line.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return false;
  const long number = std::stol(std::string(line));
  return number >= 1 && number <= kMaxAnchorLine && parts[2].size() == 8 && isLowerHex(parts[2]);
}

std::string BackupPackage::readPackageFile(const fs::path& file) {
  const UniqueFd fd = openPackageFile(file, kMaxWholeFileBytes);
  return readWholeFile(fd.get(), file);
}

// The package's files read from its archive through an index by path.
BackupPackage::PackageFiles detail::archiveFiles(const ZipReader& reader, const ZipIndex& index) {
  const auto entryOf = [&index](const std::string& path) {
    std::optional<ZipEntry> entry = index.find(path);
    if (!entry) fail(BK::invalidManifest);
    return std::move(*entry);
  };
  // The functions hold references to the reader and the index, not copies, so both must outlive
  // the returned PackageFiles.
  return {[&reader, entryOf](const std::string& path) {
            const ZipEntry entry = entryOf(path);
            // The size bound comes before the reserve, so a huge size stated by an entry doesn't
            // become an allocation.
            if (entry.size > kMaxWholeFileBytes) fail(BK::invalidManifest);
            std::string bytes;
            bytes.reserve(static_cast<std::size_t>(entry.size));
            const std::uint32_t crc = reader.extract(entry, [&](std::string_view chunk) {
              // Tested before appending, so the buffer doesn't grow past the entry's stated size
              // even when the data unpacks to more.
              if (bytes.size() + chunk.size() > entry.size) fail(BK::checksumMismatch);
              bytes.append(chunk);
            });
            // Catches what the chunk test can't: data that ends short, or has the right length but
            // other content.
            if (crc != entry.crc || bytes.size() != entry.size) fail(BK::checksumMismatch);
            return bytes;
          },
          [&reader, entryOf](const std::string& path, std::size_t length) {
            // Streams just the opening bytes and compares no checksum, so a large attachment isn't
            // unpacked in full to see its first four bytes.
            ZipReader::Stream stream(reader, entryOf(path));
            std::string bytes(length, '\0');
            std::size_t have = 0;
            while (have < length) {
              const std::size_t n = stream.read(bytes.data() + have, length - have);
              if (n == 0) break;
              have += n;
            }
            bytes.resize(have);
            return bytes;
          }};
}

BackupSummary BackupPackage::readPackage(const fs::path& folder, std::stop_token stop) {
  const ListedManifest manifest = readMatchingManifest(folder, stop);
  return checkRecords(folderFiles(folder), stop, manifest.version, manifest.createdAt,
                      manifest.noteIds, manifest.files, {});
}

// For a caller that already has the folder's listing: the size allowed for the manifest is derived
// from it, and the overload taking a manifest then compares the two.
BackupSummary BackupPackage::readPackage(const fs::path& folder, std::stop_token stop,
                                         const std::vector<BackupFile>& found) {
  return readPackage(folder, stop, found, readManifest(folder, manifestBound(found), stop));
}

// Runs the full check and hands each record to `eachNote` on the way. The ids are moved out of the
// manifest only after the check has returned, since the check reads them throughout.
std::vector<std::string> BackupPackage::readPackageNotes(
    const fs::path& folder, std::stop_token stop,
    const std::function<void(const BackupNoteRecord&)>& eachNote) {
  ListedManifest manifest = readMatchingManifest(folder, stop);
  checkRecords(folderFiles(folder), stop, manifest.version, manifest.createdAt, manifest.noteIds,
               manifest.files, eachNote);
  return std::move(manifest.noteIds);
}

BackupSummary BackupPackage::readPackage(
    const fs::path& folder, std::stop_token stop, const std::vector<BackupFile>& found,
    const BackupManifest& manifest, const std::function<void(const BackupNoteRecord&)>& eachNote) {
  // The listing is compared first; readChecked leaves that comparison out and relies on its caller
  // for it.
  checkListing(found, manifest);
  return readChecked(folder, stop, manifest, eachNote);
}

BackupSummary detail::checkListedRecords(
    const BackupPackage::PackageFiles& package, std::stop_token stop,
    const ListedManifest& manifest, const std::function<void(const BackupNoteRecord&)>& eachNote) {
  return checkRecords(package, stop, manifest.version, manifest.createdAt, manifest.noteIds,
                      manifest.files, eachNote);
}

BackupSummary BackupPackage::readChecked(
    const fs::path& folder, std::stop_token stop, const BackupManifest& manifest,
    const std::function<void(const BackupNoteRecord&)>& eachNote) {
  return readChecked(folderFiles(folder), stop, manifest, eachNote);
}

BackupSummary BackupPackage::readChecked(
    const PackageFiles& package, std::stop_token stop, const BackupManifest& manifest,
    const std::function<void(const BackupNoteRecord&)>& eachNote) {
  // The index is a temporary that lives until checkRecords returns, which is long enough because
  // the summary keeps no reference to it.
  return checkRecords(package, stop, manifest.version, manifest.createdAt, manifest.noteIds,
                      IndexedFiles(manifest.files), eachNote);
}

namespace {

// Every rule of a package but its listing's: its files read through `package`, the manifest's
// file records found through `files` (size() and find(path)).
template <class Files>
BackupSummary checkRecords(const BackupPackage::PackageFiles& package, std::stop_token stop,
                           std::int64_t version, std::int64_t createdAt,
                           const std::vector<std::string>& noteIdList, const Files& files,
                           const std::function<void(const BackupNoteRecord&)>& eachNote) {
  // An index of the note ids, not copies of them, so that a library of a million notes is
  // checked without holding its ids again.
  const std::vector<std::uint32_t> noteIds = sortedIndex(noteIdList, itself);
  const auto listedAt = [&](std::string_view path) { return files.find(path); };
  const auto isNote = [&](std::string_view id) {
    return findIn(noteIdList, noteIds, id, itself).has_value();
  };
  // One flag per file the manifest lists, set when a rule below accounts for that file. What stays
  // unset at the end is a file no record explains.
  std::vector<bool> covered(files.size(), false);
  std::size_t coveredCount = 0;
  // Marks a listed path and tells whether it was listed. Covering the same path twice counts once,
  // so the count can't reach the total while another file is still unaccounted for.
  const auto cover = [&](std::string_view path) {
    const auto at = listedAt(path);
    if (at && !covered[*at]) {
      covered[*at] = true;
      ++coveredCount;
    }
    return at.has_value();
  };

  // Library metadata.
  const std::string libraryBytes = package.read("library.json");
  // Each file is parsed once, for its record and for its keys.
  const json libraryJSON = decoding([&] { return parseSyncJSON(libraryBytes); });
  const BackupLibraryMetadata library =
      decoding([&] { return decodeBackupLibraryMetadata(libraryJSON); });
  // An unknown version is reported as such before the comparison with the manifest, so a newer
  // package isn't mistaken for a damaged one.
  if (library.version != 1 && library.version != 2) fail(BK::unsupportedVersion);
  if (library.version != version) fail(BK::invalidManifest);
  const bool isVersion2 = version == 2;
  const std::set<std::string> libraryKeys = decoding([&] { return backupKeyProbe(libraryJSON); });
  if (libraryKeys.count("notTodayUntil") && !isVersion2) fail(BK::invalidManifest);
  if (library.notTodayUntil && !inDateRange(*library.notTodayUntil)) fail(BK::invalidManifest);
  if (library.lockEnvelope) checkEnvelope(*library.lockEnvelope);
  std::set<std::string> settingKeys;
  for (const SyncSettingPayload& setting : library.settings)
    if (!settingKeys.insert(setting.key).second) fail(BK::invalidManifest);
  std::set<std::string> tagKeys;
  // Paths are compared by their canonical key, so two spellings that yield the same key count as a
  // duplicate.
  for (const SyncTagPreferencePayload& tag : library.tagPreferences)
    if (!tagKeys.insert(CanonicalKey::make(tag.path)).second) fail(BK::invalidManifest);
  for (const SyncSettingPayload& setting : library.settings) SyncSettingPayload::validate(setting);
  for (const SyncTagPreferencePayload& tag : library.tagPreferences) {
    if (tag.version != 1) fail(BK::unsupportedVersion);
    validatedTag(tag.path);
  }
  // A reference is identified by source and external id together, so the same id may occur under
  // two sources. Its note may be absent, but one that is named must be in the manifest's list.
  std::set<std::pair<std::string, std::string>> refs;
  for (const SyncExternalRefPayload& ref : library.externalRefs) {
    if (ref.version != 1 || ref.source.empty() || ref.externalId.empty() ||
        !refs.emplace(ref.source, ref.externalId).second || (ref.noteId && !isNote(*ref.noteId)))
      fail(BK::invalidManifest);
  }

  // Notes.
  BackupSummary summary;
  summary.createdAt = timestampFromMilliseconds(createdAt);
  summary.noteCount = static_cast<std::int64_t>(noteIdList.size());
  // A package whose listing lacks it is refused below, as one that lists more.
  bool complete = cover("library.json");
  // Declared outside the loop, so an attachment id is unique in the whole package. Filename keys
  // start afresh for each note: two notes may each have "photo.jpg", one note may not have it
  // twice.
  std::unordered_set<std::string> attachmentIds;
  std::set<std::string> historyIds;
  for (const std::string& noteId : noteIdList) {
    throwIfCancelled(stop);
    // Comes before the id is made part of the paths read below.
    SyncWire::validateIdentifier(noteId);
    const std::string bundle = noteId + ".textbundle/";
    const std::string recordBytes = package.read(bundle + "record.json");
    const json recordJSON = decoding([&] { return parseSyncJSON(recordBytes); });
    const BackupNoteRecord record = decoding([&] { return decodeBackupNoteRecord(recordJSON); });
    const std::set<std::string> recordKeys = decoding([&] { return backupKeyProbe(recordJSON); });
    const SyncNotePayload& note = record.note;
    SyncNotePayload::validate(note);
    if (note.location == "archive") ++summary.archivedNoteCount;
    if (note.location == "trash") ++summary.trashedNoteCount;
    if (note.id != noteId) fail(BK::invalidManifest);
    // The note's own list must name exactly the attachments not marked deleted. Both are sorted
    // first, so order doesn't matter but repeats do: a, b matches b, a, while a, a, b does not.
    std::vector<std::string> live;
    for (const BackupAttachment& a : record.attachments)
      if (!a.deletedAt) live.push_back(a.id);
    std::vector<std::string> payloadIds = note.attachmentIds;
    std::sort(live.begin(), live.end());
    std::sort(payloadIds.begin(), payloadIds.end());
    if (live != payloadIds) fail(BK::invalidManifest);
    // `cover` stands on the left so that it runs even when `complete` is already false. A missing
    // listing isn't reported here but in the completion test at the end.
    complete = cover(bundle + "record.json") && complete;
    complete = cover(bundle + "info.json") && complete;
    for (const std::string& tag : note.directTags) validatedTag(tag);
    for (const std::string& tag : note.pinnedTags) validatedTag(tag);
    checkNoteExtras(record, recordKeys, isVersion2, library.lockEnvelope.has_value(), historyIds);
    // No text.md is covered for a locked note. If the manifest lists one, the covered count falls
    // short at the end and the package is refused.
    if (note.isLocked) {
      ++summary.lockedNoteCount;
      if (record.selection || record.foldState || record.scrollTop ||
          (note.encryptedPayload && !library.lockEnvelope))
        fail(BK::invalidManifest);
    } else {
      complete = cover(bundle + "text.md") && complete;
      // The readable text must equal, byte for byte, what the exporter makes of the record's text.
      // A change to textBundleMarkdown's output would therefore make existing packages fail here.
      if (package.read(bundle + "text.md") != NoteExport::textBundleMarkdown(note.text))
        fail(BK::invalidManifest);
    }
    for (const auto& state : {record.selection, record.foldState}) {
      if (state) [[maybe_unused]]
        const json parsed = json::parse(*state);
    }
    std::set<std::string> nameKeys;
    // Goes over deleted attachments too: each needs its file or the missing mark, just as a live
    // one does.
    for (const BackupAttachment& a : record.attachments) {
      SyncWire::validateIdentifier(a.id);
      AttachmentFiles::validateFilename(a.filename);
      if (!attachmentIds.insert(a.id).second ||
          !nameKeys.insert(FilenameKey::make(a.filename)).second)
        fail(BK::missingAttachment);
      const std::string path = bundle + "assets/" + a.filename;
      const bool missing = a.isMissing.value_or(false);
      if (missing) {
        // A file marked missing must not be listed, or the record and the manifest would
        // contradict each other.
        if (listedAt(path)) fail(BK::invalidManifest);
        ++summary.missingAttachmentCount;
      } else {
        if (!cover(path)) fail(BK::missingAttachment);
        ++summary.attachmentCount;
      }
      if (note.isLocked) {
        // A locked note's attachment is named after its id and carries no type, size or recognised
        // text. The id "X" needs the filename "X.mch".
        if (!isUUIDText(a.id) || a.filename != a.id + ".mch" || a.uti || a.width || a.height ||
            a.ocrText)
          fail(BK::invalidManifest);
        if (!missing && package.prefix(path, 4) != "MCH1") fail(BK::invalidManifest);
      }
    }
    // Called once this note has passed, but before later notes and the completion test. The
    // receiver must be ready to drop what it took if this function then throws.
    if (eachNote) eachNote(record);
  }

  // Completion.
  if (!complete || coveredCount != files.size()) fail(BK::invalidManifest);
  return summary;
}

}  // namespace

}  // namespace kivo
