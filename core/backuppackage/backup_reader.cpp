#include <errno.h>
#include <fcntl.h>
#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <map>
#include <tuple>
#include <unordered_set>

#include "archive/portable_zip.h"
#include "archive/zip_index.h"
#include "attachments/attachment_files.h"
#include "attachments/locked_work_folder.h"
#include "backup/backup_error.h"
#include "backuppackage/backup_package.h"
#include "backuppackage/manifest_stream.h"
#include "capture/capture_source.h"
#include "crypto/crypto_envelope.h"
#include "crypto/digest.h"
#include "export/note_export.h"
#include "foundation/batch_workers.h"
#include "foundation/canonical_key.h"
#include "foundation/durable_file.h"
#include "foundation/filename_key.h"
#include "foundation/text_offsets.h"
#include "foundation/uuid_text.h"
#include "importing/file_importer.h"
#include "store/tag_text.h"

namespace kivo {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

using BK = BackupError::Kind;
constexpr std::int64_t kEarliestTime = -62'135'596'800'000;
constexpr std::int64_t kTimeBound = 253'402'300'800'000;  // exclusive
constexpr std::size_t kMaxPings = 1'000;
constexpr std::size_t kMaxHides = 1'000;
constexpr std::size_t kMaxSnapshots = 100;
constexpr std::int64_t kMaxSnapshotUnits = 500'000;
constexpr std::int64_t kMaxAnchorLine = 1'000'000;

const std::set<std::string>& version2RecordKeys() {
  static const std::set<std::string> keys{"captureSource", "lastOpenedAt", "pings", "hides",
                                          "snapshots"};
  return keys;
}

[[noreturn]] void fail(BK kind) { throw BackupError(kind); }

bool inDateRange(std::int64_t ms) noexcept { return ms >= kEarliestTime && ms < kTimeBound; }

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
    if (e.kind() == SyncProtocolError::Kind::invalidEncoding) fail(BK::invalidManifest);
    throw;
  }
}

// Hands `each` the path in the package of every regular file; anything else is refused.
void walkFolder(const fs::path& folder, const std::string& prefix,
                const std::function<void(std::string&&)>& each) {
  for (const fs::directory_entry& entry : fs::directory_iterator(folder)) {
    struct stat info {};
    if (::lstat(entry.path().c_str(), &info) != 0) throw FileError("examine", entry.path(), errno);
    if (S_ISLNK(info.st_mode)) fail(BK::invalidManifest);
    std::string path = prefix + entry.path().filename().string();
    if (S_ISDIR(info.st_mode)) {
      walkFolder(entry.path(), path + "/", each);
    } else if (S_ISREG(info.st_mode)) {
      each(std::move(path));
    } else {
      fail(BK::invalidManifest);
    }
  }
}

// The package's regular files by their paths in the package.
void listFolder(const fs::path& folder, std::vector<BackupFile>& out) {
  walkFolder(folder, "", [&](std::string&& path) { out.push_back({std::move(path), 0, {}}); });
}

// Digests the files on a few threads: a package is thousands of small files, and opening and
// reading them one after another is most of checking it. Four threads were the most that still
// helped on one disk. Each record is filled in where it was listed, so that a package of
// millions of files is not held twice.
void digestFiles(const fs::path& folder, std::vector<BackupFile>& files, std::stop_token stop) {
  BatchWorkers::forEach(files.size(), 4, [&](std::size_t i) {
    const auto [sha, size] = sha256OfFile(folder / files[i].path, stop);
    files[i].bytes = static_cast<std::int64_t>(size);
    files[i].sha256 = Sha256Digest::fromHex(sha).value();
  });
}

void checkEnvelope(const std::string& bytes) {
  const CryptoEnvelope envelope = decoding([&] { return CryptoEnvelope::decode(bytes); });
  if (envelope.version != 1 || envelope.kdf != CryptoEnvelope::pbkdf2Sha256 ||
      envelope.iterations < CryptoEnvelope::minimumIterations ||
      envelope.iterations > CryptoEnvelope::maximumIterations ||
      envelope.salt.size() != CryptoEnvelope::saltSize || envelope.wrappedVaultKey.size() != 60)
    fail(BK::invalidManifest);
}

// Opens a package file that must be a regular file of at most `bound` bytes.
UniqueFd openPackageFile(const fs::path& file, std::uint64_t bound) {
  struct stat info {};
  if (::lstat(file.c_str(), &info) != 0 || !S_ISREG(info.st_mode) ||
      static_cast<std::uint64_t>(info.st_size) > bound)
    fail(BK::invalidManifest);
  UniqueFd fd(openRegularFile(file, false));
  if (fd.get() < 0) fail(BK::invalidManifest);
  return fd;
}

std::string readPrefix(const fs::path& file, std::size_t length) {
  UniqueFd fd(openRegularFile(file, false));
  if (fd.get() < 0) throw FileError("open", file, ENOENT);
  std::string bytes(length, '\0');
  std::size_t have = 0;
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

void checkNoteExtras(const BackupNoteRecord& record, const std::set<std::string>& keys,
                     bool isVersion2, bool hasEnvelope, std::set<std::string>& historyIds) {
  const bool locked = record.note.isLocked;
  const std::string& noteId = record.note.id;
  if (!isVersion2) {
    for (const std::string& key : version2RecordKeys())
      if (keys.count(key)) fail(BK::invalidManifest);
  }
  if (record.captureSource && !captureSourceFromRaw(*record.captureSource))
    fail(BK::invalidManifest);
  if (record.lastOpenedAt && (locked || !inDateRange(*record.lastOpenedAt)))
    fail(BK::invalidManifest);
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
    if (ping.anchorLine.has_value() != ping.anchorHash.has_value()) fail(BK::invalidManifest);
    const std::string anchor =
        std::to_string(ping.anchorLine.value_or(0)) + ":" + ping.anchorHash.value_or("");
    if (!anchors.insert(anchor).second) fail(BK::invalidManifest);
    if (!inDateRange(ping.fireAt) || !inDateRange(ping.firedAt.value_or(0)) ||
        !inDateRange(ping.createdAt))
      fail(BK::invalidManifest);
    if (ping.anchorLine && (*ping.anchorLine < 1 || *ping.anchorLine > kMaxAnchorLine ||
                            ping.anchorHash->size() != 8 || !isLowerHex(*ping.anchorHash)))
      fail(BK::invalidManifest);
    pingIds.insert(ping.id);
  }
  if (locked && (pings.size() > 1 || (pings.size() == 1 && pings[0].anchorLine)))
    fail(BK::invalidManifest);

  std::set<std::string> hideKeys;
  for (const BackupHide& hide : hides) {
    if (locked || !hideKeys.insert(hide.candidateKey).second || !inDateRange(hide.hiddenUntil) ||
        !BackupPackage::isValidHideKey(hide.candidateKey, noteId, pingIds))
      fail(BK::invalidManifest);
  }

  const bool sealedAllowed = locked && hasEnvelope;
  for (const BackupSnapshot& snapshot : snapshots) {
    if (!SyncWire::isValidIdentifier(snapshot.id) || !historyIds.insert(snapshot.id).second ||
        !inDateRange(snapshot.takenAt))
      fail(BK::invalidManifest);
    if (snapshot.text) {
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

}  // namespace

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
  for (;;) {
    const std::size_t colon = rest.find(':');
    parts.push_back(rest.substr(0, colon));
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  if (parts.size() != 3 || parts[0] != noteId) return false;
  const std::string_view line = parts[1];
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

namespace {

// What a manifest may take a record: a file's record with its path escaped at worst, and the id
// of the note whose folder holds it. Padding beyond that is no manifest of these entries.
constexpr std::uint64_t kManifestBytesPerEntry = 192;
constexpr std::uint64_t kManifestBytesPerPathByte = 12;
constexpr std::uint64_t kManifestBytesBesides = 4'096;

using Read = std::function<std::size_t(char*, std::size_t)>;

// The version of a manifest with this header, which holds nothing else amiss.
std::int64_t checkedVersion(const ManifestStream::Header& header) {
  if (header.versionMalformed || !header.version) fail(BK::invalidManifest);
  if (*header.version != 1 && *header.version != 2) fail(BK::unsupportedVersion);
  if (header.problem) fail(BK::invalidManifest);
  return *header.version;
}

// Decodes a manifest one record at a time, handing each to `noteId` or `file`; `admit` is told of
// each record before and fails once there are more than the package can hold. Returns the
// manifest's version and creation time.
std::pair<std::int64_t, std::int64_t> decodeRecords(
    const Read& read, const std::function<void(bool file)>& admit,
    const std::function<void(std::string&&)>& noteId,
    const std::function<void(BackupFile&&)>& file) {
  ManifestStream::Header header;
  try {
    header = ManifestStream::decode(read, {[&](std::string&& id) {
                                             if (admit) admit(false);
                                             noteId(std::move(id));
                                           },
                                           [&](BackupFile&& record) {
                                             if (admit) admit(true);
                                             file(std::move(record));
                                           }});
  } catch (const SyncDecodingError&) {
    fail(BK::invalidManifest);
  }
  return {checkedVersion(header), header.createdAt};
}

// The same, kept as one manifest.
BackupManifest decodeManifest(const Read& read, const std::function<void(bool file)>& admit = {}) {
  BackupManifest manifest;
  std::tie(manifest.version, manifest.createdAt) = decodeRecords(
      read, admit, [&](std::string&& id) { manifest.noteIds.push_back(std::move(id)); },
      [&](BackupFile&& file) { manifest.files.push_back(std::move(file)); });
  return manifest;
}

// Reads a regular file of at most `bound` bytes in pieces.
template <class Body>
auto readingFile(const fs::path& file, std::uint64_t bound, Body&& body,
                 std::stop_token stop = {}) {
  const UniqueFd fd = openPackageFile(file, bound);
  std::uint64_t total = 0;
  const Read read = [&](char* into, std::size_t length) -> std::size_t {
    throwIfCancelled(stop);
    for (;;) {
      const ssize_t n = ::read(fd.get(), into, length);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) throw FileError("read", file, errno);
      total += static_cast<std::uint64_t>(n);
      if (total > bound) fail(BK::invalidManifest);
      return static_cast<std::size_t>(n);
    }
  };
  return body(read);
}

// The most a manifest's record of a file at `path` takes.
std::uint64_t manifestBytesOf(std::string_view path) {
  return kManifestBytesPerEntry + kManifestBytesPerPathByte * path.size();
}

// The most a manifest of a package with these files (its own excepted) takes.
std::uint64_t manifestBound(const std::vector<BackupFile>& files) {
  std::uint64_t bound = kManifestBytesBesides;
  for (const BackupFile& file : files) bound += manifestBytesOf(file.path);
  return bound;
}

// Indexes of `items` in the order of `key`; a key seen twice fails.
template <class T, class Key>
std::vector<std::uint32_t> sortedIndex(const std::vector<T>& items, Key&& key) {
  std::vector<std::uint32_t> index(items.size());
  for (std::uint32_t i = 0; i < index.size(); ++i) index[i] = i;
  std::sort(index.begin(), index.end(),
            [&](std::uint32_t a, std::uint32_t b) { return key(items[a]) < key(items[b]); });
  for (std::size_t i = 1; i < index.size(); ++i)
    if (key(items[index[i - 1]]) == key(items[index[i]])) fail(BK::invalidManifest);
  return index;
}

template <class T, class Key>
std::optional<std::uint32_t> findIn(const std::vector<T>& items,
                                    const std::vector<std::uint32_t>& index,
                                    std::string_view wanted, Key&& key) {
  const auto at = std::lower_bound(
      index.begin(), index.end(), wanted,
      [&](std::uint32_t i, std::string_view value) { return key(items[i]) < value; });
  if (at == index.end() || key(items[*at]) != wanted) return std::nullopt;
  return *at;
}

const std::string& pathOf(const BackupFile& file) { return file.path; }
const std::string& itself(const std::string& text) { return text; }

// A first walk of an unpacked package: how many files it has besides its manifest, and the most
// that manifest may take. Nothing of the listing is kept.
struct FolderTally {
  std::uint64_t files = 0;
  std::uint64_t manifestBound = kManifestBytesBesides;
  // The top folders the walk went through ("<note id>.textbundle/") and their paths' bytes.
  std::uint64_t folders = 0;
  std::uint64_t folderBytes = 0;
};

// A file's top folder in the package, with its "/"; empty for a top-level file.
std::string_view topFolderOf(std::string_view path) {
  const std::size_t slash = path.find('/');
  return path.substr(0, slash == std::string_view::npos ? 0 : slash + 1);
}

// Counts a file's top folder when it is not the previous file's.
void countTopFolder(FolderTally& tally, std::string& last, std::string_view path) {
  const std::string_view top = topFolderOf(path);
  if (tally.folders == 0 || top != last) {
    ++tally.folders;
    tally.folderBytes += top.size();
    last = top;
  }
}

FolderTally tallyFolder(const fs::path& folder) {
  FolderTally tally;
  std::string last;
  walkFolder(folder, "", [&](std::string&& path) {
    if (path == "manifest.json") return;
    ++tally.files;
    tally.manifestBound += manifestBytesOf(path);
    countTopFolder(tally, last, path);
  });
  return tally;
}

// What an archive's entries say of its manifest before a byte of it is read: the bound its
// entries set (a record each, "manifest.json" and its folders' entries included), its files
// besides the manifest, its folder entries and the manifest's own entry.
struct ArchiveTally {
  FolderTally files;
  std::uint64_t folderEntries = 0;
  ZipEntry manifest;
};

ArchiveTally tallyArchive(const ZipReader& reader) {
  ArchiveTally tally;
  std::string last;
  bool found = false;
  reader.forEachEntry([&](const ZipEntry& entry) {
    tally.files.manifestBound += manifestBytesOf(entry.path);
    if (entry.kind == ZipEntry::Kind::folder) ++tally.folderEntries;
    if (entry.kind != ZipEntry::Kind::file) return;
    if (entry.path != "manifest.json") {
      ++tally.files.files;
      countTopFolder(tally.files, last, entry.path);
      return;
    }
    if (found) fail(BK::invalidManifest);
    found = true;
    tally.manifest = entry;
  });
  if (!found) fail(BK::invalidManifest);
  return tally;
}

// The archive's manifest read one record at a time into `noteId` and `file`: no longer than its
// entries allow, listing no more files than the archive has nor more notes than it has folders
// for (invalidManifest), and exactly its entry's data (checksumMismatch). Returns its version
// and creation time.
std::pair<std::int64_t, std::int64_t> readArchiveManifest(
    const ZipReader& reader, const ArchiveTally& tally,
    const std::function<void(std::string&&)>& noteId,
    const std::function<void(BackupFile&&)>& file) {
  const ZipEntry& entry = tally.manifest;
  if (entry.size > tally.files.manifestBound) fail(BK::invalidManifest);
  ZipReader::Stream stream(reader, entry);
  // Data past its declared size is never taken: a manifest that inflates beyond it is refused.
  const Read read = [&](char* into, std::size_t length) {
    const std::size_t n = stream.read(into, length);
    if (stream.produced() > entry.size) fail(BK::checksumMismatch);
    return n;
  };
  std::uint64_t noteIds = 0;
  std::uint64_t listed = 0;
  const auto header = decodeRecords(
      read,
      [&](bool isFile) {
        // Two folders a note, and a listed file for every file entry.
        if (isFile ? ++listed > tally.files.files : ++noteIds * 2 > tally.folderEntries)
          fail(BK::invalidManifest);
      },
      noteId, file);
  char rest[256];
  while (read(rest, sizeof rest) > 0) {
  }
  if (stream.crc() != entry.crc || stream.produced() != entry.size) fail(BK::checksumMismatch);
  return header;
}

// Every entry of the archive is one the manifest lists (see checkListed); `files` finds its
// file records by path and gives their sizes.
template <class Files>
void checkListedIn(const ZipReader& reader, const Files& files,
                   const std::vector<std::string>& noteIdList) {
  const std::vector<std::uint32_t> notes = sortedIndex(noteIdList, itself);
  constexpr std::string_view kBundle = ".textbundle/";
  reader.forEachEntry([&](const ZipEntry& entry) {
    const std::string_view path = entry.path;
    if (entry.kind == ZipEntry::Kind::file) {
      if (path == "manifest.json") return;
      const auto listed = files.find(path);
      if (!listed) fail(BK::invalidManifest);
      if (static_cast<std::uint64_t>(files.bytes(*listed)) != entry.size)
        fail(BK::checksumMismatch);
      return;
    }
    if (entry.kind != ZipEntry::Kind::folder) return;  // refused when unpacking
    std::string_view folder = path;
    if (folder.ends_with("assets/")) folder.remove_suffix(7);
    const std::size_t bundle = folder.find(kBundle);
    if (bundle == std::string_view::npos || bundle + kBundle.size() != folder.size() ||
        !findIn(noteIdList, notes, folder.substr(0, bundle), itself))
      fail(BK::invalidManifest);
  });
}

// What the archive of a package of these many files and notes holds at most: its listed files,
// "manifest.json", and each note's bundle folder with the "assets" folder in it.
PortableZIP::Limits limitsFor(std::size_t files, std::size_t notes) {
  return PortableZIP::Limits::backups(static_cast<std::int64_t>(files) + 1 +
                                      2 * static_cast<std::int64_t>(notes));
}

// A manifest's file records found by path through an index, not copies of the paths.
struct IndexedFiles {
  const std::vector<BackupFile>& files;
  std::vector<std::uint32_t> index;

  explicit IndexedFiles(const std::vector<BackupFile>& files)
      : files(files), index(sortedIndex(files, pathOf)) {}
  std::size_t size() const { return files.size(); }
  std::optional<std::uint32_t> find(std::string_view path) const {
    return findIn(files, index, path, pathOf);
  }
  std::int64_t bytes(std::uint32_t i) const { return files[i].bytes; }
};

// The manifest's file records as a check of an unpacked package holds them. A package of a
// million notes lists three million files, nearly all "<note id>.textbundle/<name>": held as
// text, a record took some 150 bytes. Here it is 52: its folder (kept once for the records that
// follow one another in it) and its name (the bundles' own names kept once) by number, its size,
// its digest and its place in the index.
class ListedFiles {
 public:
  ListedFiles() {
    for (std::string_view name : kBundleNames) nameEnds_.push_back((names_ += name).size());
  }

  // Room for the records of the folder the tally walked, so that none is held twice while
  // the lists grow.
  void reserve(const FolderTally& tally) {
    records_.reserve(static_cast<std::size_t>(tally.files));
    folderEnds_.reserve(static_cast<std::size_t>(tally.folders));
    folders_.reserve(static_cast<std::size_t>(tally.folderBytes));
  }

  void add(const BackupFile& file) {
    const auto [folder, name] = split(file.path);
    if (folderEnds_.empty() || folderAt(folderEnds_.size() - 1) != folder)
      folderEnds_.push_back((folders_ += folder).size());
    std::uint32_t nameNumber = 0;
    while (nameNumber < kBundleNames.size() && kBundleNames[nameNumber] != name) ++nameNumber;
    if (nameNumber == kBundleNames.size()) {
      nameNumber = static_cast<std::uint32_t>(nameEnds_.size());
      nameEnds_.push_back((names_ += name).size());
    }
    records_.push_back(
        {static_cast<std::uint32_t>(folderEnds_.size() - 1), nameNumber, file.bytes, file.sha256});
  }

  // Indexes the records by path. A path listed twice leaves one of its records unmet by the
  // walk of the folder, which refuses it.
  void seal() {
    index_.resize(records_.size());
    for (std::uint32_t i = 0; i < index_.size(); ++i) index_[i] = i;
    std::sort(index_.begin(), index_.end(),
              [&](std::uint32_t a, std::uint32_t b) { return keyOf(a) < keyOf(b); });
  }

  std::size_t size() const { return records_.size(); }
  std::optional<std::uint32_t> find(std::string_view path) const {
    const Key wanted = split(path);
    const auto at =
        std::lower_bound(index_.begin(), index_.end(), wanted,
                         [&](std::uint32_t i, const Key& key) { return keyOf(i) < key; });
    if (at == index_.end() || keyOf(*at) != wanted) return std::nullopt;
    return *at;
  }
  std::string path(std::uint32_t i) const {
    const auto [folder, name] = keyOf(i);
    return std::string(folder).append(name);
  }
  std::int64_t bytes(std::uint32_t i) const { return records_[i].bytes; }
  const Sha256Digest& sha256(std::uint32_t i) const { return records_[i].sha256; }

 private:
  static constexpr std::array<std::string_view, 3> kBundleNames{"record.json", "info.json",
                                                                "text.md"};
  using Key = std::pair<std::string_view, std::string_view>;
  struct Record {
    std::uint32_t folder;
    std::uint32_t name;
    std::int64_t bytes;
    Sha256Digest sha256;
  };

  // A path's top folder and the rest of it.
  static Key split(std::string_view path) {
    const std::string_view folder = topFolderOf(path);
    return {folder, path.substr(folder.size())};
  }
  static std::string_view part(const std::string& text, const std::vector<std::uint64_t>& ends,
                               std::size_t i) {
    const std::uint64_t begin = i == 0 ? 0 : ends[i - 1];
    return std::string_view(text).substr(begin, ends[i] - begin);
  }
  std::string_view folderAt(std::size_t i) const { return part(folders_, folderEnds_, i); }
  Key keyOf(std::uint32_t i) const {
    return {folderAt(records_[i].folder), part(names_, nameEnds_, records_[i].name)};
  }

  std::string folders_;
  std::vector<std::uint64_t> folderEnds_;
  std::string names_;
  std::vector<std::uint64_t> nameEnds_;
  std::vector<Record> records_;
  std::vector<std::uint32_t> index_;
};

// What the check of an unpacked package holds of its manifest.
struct ListedManifest {
  std::int64_t version = 0;
  std::int64_t createdAt = 0;
  std::vector<std::string> noteIds;
  ListedFiles files;
};

// Files digested together while the folder is walked: enough for the threads to share, few
// enough that the walk holds nothing that grows with the package.
constexpr std::size_t kDigestBatch = 1'024;

// checksumMismatch unless the folder's files (without "manifest.json") are the manifest's, of
// their listed sizes and digests; invalidManifest when the folder has more of them (`files`,
// the tally's count) or the walk did not meet every listed one. Each file is looked up as the
// walk meets it and digested with the few met before it, so that the folder's listing is never
// held beside the manifest's records: a bit a record says it was met.
void checkFolderAgainst(const fs::path& folder, std::uint64_t files, const ListedFiles& listed,
                        std::stop_token stop) {
  if (files > listed.size()) fail(BK::invalidManifest);
  std::vector<bool> met(listed.size(), false);
  std::size_t metCount = 0;
  std::vector<std::uint32_t> batch;
  batch.reserve(kDigestBatch);
  const auto digestBatch = [&] {
    BatchWorkers::forEach(batch.size(), 4, [&](std::size_t i) {
      const std::uint32_t at = batch[i];
      const auto [sha, size] = sha256OfFile(folder / listed.path(at), stop);
      if (static_cast<std::int64_t>(size) != listed.bytes(at) ||
          Sha256Digest::fromHex(sha) != listed.sha256(at))
        fail(BK::checksumMismatch);
    });
    batch.clear();
  };
  walkFolder(folder, "", [&](std::string&& path) {
    if (path == "manifest.json") return;
    const auto at = listed.find(path);
    if (!at) fail(BK::checksumMismatch);
    if (!met[*at]) {
      met[*at] = true;
      ++metCount;
    }
    batch.push_back(*at);
    if (batch.size() == kDigestBatch) digestBatch();
  });
  digestBatch();
  if (metCount != listed.size()) fail(BK::invalidManifest);
}

// The manifest of an unpacked package whose files were just checked against it.
ListedManifest readMatchingManifest(const fs::path& folder, std::stop_token stop) {
  const FolderTally tally = tallyFolder(folder);
  ListedManifest manifest;
  manifest.files.reserve(tally);
  manifest.noteIds.reserve(static_cast<std::size_t>(tally.folders));  // a bundle a note
  ManifestStream::Header header;
  try {
    header = readingFile(
        folder / "manifest.json", tally.manifestBound,
        [&](const Read& read) {
          return ManifestStream::decode(
              read, {[&](std::string&& id) { manifest.noteIds.push_back(std::move(id)); },
                     [&](BackupFile&& file) { manifest.files.add(file); }});
        },
        stop);
  } catch (const SyncDecodingError&) {
    fail(BK::invalidManifest);
  }
  manifest.version = checkedVersion(header);
  manifest.createdAt = header.createdAt;
  manifest.files.seal();
  checkFolderAgainst(folder, tally.files, manifest.files, stop);
  return manifest;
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
  return {[folder](const std::string& path) {
            return BackupPackage::readPackageFile(folder / path);
          },
          [folder](const std::string& path, std::size_t length) {
            return readPrefix(folder / path, length);
          }};
}

}  // namespace

BackupManifest BackupPackage::readManifest(const fs::path& folder, std::uint64_t maxBytes,
                                           std::stop_token stop) {
  return readingFile(
      folder / "manifest.json", maxBytes, [](const Read& read) { return decodeManifest(read); },
      stop);
}

BackupManifest BackupPackage::readManifest(const ZipReader& reader) {
  BackupManifest manifest;
  std::tie(manifest.version, manifest.createdAt) = readArchiveManifest(
      reader, tallyArchive(reader),
      [&](std::string&& id) { manifest.noteIds.push_back(std::move(id)); },
      [&](BackupFile&& file) { manifest.files.push_back(std::move(file)); });
  return manifest;
}

void BackupPackage::checkListed(const ZipReader& reader, const BackupManifest& manifest) {
  checkListedIn(reader, IndexedFiles(manifest.files), manifest.noteIds);
}

void BackupPackage::checkWrittenManifest(const ZipReader& reader, const BackupManifest& manifest,
                                         std::stop_token stop) {
  std::optional<ZipEntry> found;
  reader.forEachEntry([&](const ZipEntry& entry) {
    if (entry.kind != ZipEntry::Kind::file || entry.path != "manifest.json") return;
    if (found) fail(BK::invalidManifest);
    found = entry;
  });
  if (!found || found->size > manifestBound(manifest.files)) fail(BK::invalidManifest);
  ZipReader::Stream stream(reader, *found);
  const Read read = [&](char* into, std::size_t length) {
    throwIfCancelled(stop);
    const std::size_t n = stream.read(into, length);
    if (stream.produced() > found->size) fail(BK::checksumMismatch);
    return n;
  };
  std::size_t files = 0;
  std::size_t notes = 0;
  ManifestStream::Header header;
  try {
    header = ManifestStream::decode(
        read, {[&](std::string&& id) {
                 if (notes >= manifest.noteIds.size() || manifest.noteIds[notes++] != id)
                   fail(BK::invalidManifest);
               },
               [&](BackupFile&& file) {
                 if (files >= manifest.files.size() || manifest.files[files++] != file)
                   fail(BK::invalidManifest);
               }});
  } catch (const SyncDecodingError&) {
    fail(BK::invalidManifest);
  }
  char rest[256];
  while (read(rest, sizeof rest) > 0) {
  }
  if (stream.crc() != found->crc || stream.produced() != found->size) fail(BK::checksumMismatch);
  if (header.problem || header.versionMalformed || header.version != manifest.version ||
      header.createdAt != manifest.createdAt || files != manifest.files.size() ||
      notes != manifest.noteIds.size())
    fail(BK::invalidManifest);
}

namespace {

// Every file entry but the manifest is a listed file of its size and SHA-256, its data of its
// CRC-32; and there are as many as the manifest lists (paths are unique: the entries' check).
void checkWrittenFiles(const ZipReader& reader, const BackupManifest& manifest,
                       std::stop_token stop) {
  const std::vector<std::uint32_t> listed = sortedIndex(manifest.files, pathOf);
  std::size_t files = 0;
  reader.forEachEntry([&](const ZipEntry& entry) {
    throwIfCancelled(stop);
    if (entry.kind != ZipEntry::Kind::file || entry.path == "manifest.json") return;
    const auto at = findIn(manifest.files, listed, entry.path, pathOf);
    if (!at) fail(BK::invalidManifest);
    Sha256 digest;
    std::uint64_t count = 0;
    const std::uint32_t crc = reader.extract(entry, [&](std::string_view chunk) {
      throwIfCancelled(stop);
      count += chunk.size();
      if (count > entry.size) fail(BK::checksumMismatch);
      digest.update(chunk);
    });
    const BackupFile& file = manifest.files[*at];
    if (crc != entry.crc || count != entry.size ||
        static_cast<std::uint64_t>(file.bytes) != count ||
        file.sha256 != Sha256Digest::fromBytes(digest.digest()))
      fail(BK::checksumMismatch);
    ++files;
  });
  if (files != manifest.files.size()) fail(BK::invalidManifest);
}

// The package's files read from its archive through an index by path.
BackupPackage::PackageFiles archiveFiles(const ZipReader& reader, const ZipIndex& index) {
  const auto entryOf = [&index](const std::string& path) {
    std::optional<ZipEntry> entry = index.find(path);
    if (!entry) fail(BK::invalidManifest);
    return std::move(*entry);
  };
  return {[&reader, entryOf](const std::string& path) {
            const ZipEntry entry = entryOf(path);
            if (entry.size > kMaxWholeFileBytes) fail(BK::invalidManifest);
            std::string bytes;
            bytes.reserve(static_cast<std::size_t>(entry.size));
            const std::uint32_t crc = reader.extract(entry, [&](std::string_view chunk) {
              if (bytes.size() + chunk.size() > entry.size) fail(BK::checksumMismatch);
              bytes.append(chunk);
            });
            if (crc != entry.crc || bytes.size() != entry.size) fail(BK::checksumMismatch);
            return bytes;
          },
          [&reader, entryOf](const std::string& path, std::size_t length) {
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

}  // namespace

void BackupPackage::checkWrittenArchive(const fs::path& archive, const BackupManifest& manifest,
                                        std::stop_token stop) {
  try {
    const ZipReader reader(archive);
    PortableZIP::check(reader, archiveLimits(manifest), stop);
    checkWrittenManifest(reader, manifest, stop);
    checkListed(reader, manifest);
    checkWrittenFiles(reader, manifest, stop);
    const ZipIndex index(reader);
    readChecked(archiveFiles(reader, index), stop, manifest);
  } catch (const PortableZIP::Failure& failure) {
    if (failure.kind() == PortableZIP::Failure::Kind::invalidChecksum) fail(BK::checksumMismatch);
    fail(BK::invalidManifest);
  } catch (const ZipFormatError&) {
    fail(BK::invalidManifest);
  }
}

PortableZIP::Limits BackupPackage::archiveLimits(const BackupManifest& manifest) {
  return limitsFor(manifest.files.size(), manifest.noteIds.size());
}

PortableZIP::Limits BackupPackage::archiveLimits(const ZipReader& reader) {
  std::size_t files = 0;
  std::size_t notes = 0;
  readArchiveManifest(
      reader, tallyArchive(reader), [&](std::string&&) { ++notes; },
      [&](BackupFile&&) { ++files; });
  return limitsFor(files, notes);
}

std::vector<BackupFile> BackupPackage::listPackageFiles(const fs::path& folder,
                                                        std::stop_token stop) {
  std::vector<BackupFile> files;
  listFolder(folder, files);
  digestFiles(folder, files, stop);
  std::stable_sort(files.begin(), files.end(),
                   [](const BackupFile& a, const BackupFile& b) { return a.path < b.path; });
  return files;
}

void BackupPackage::unpack(const fs::path& file, const fs::path& destination,
                           std::stop_token stop) {
  try {
    const ZipReader reader(file);
    const PortableZIP::Limits limits = [&] {
      // The manifest's records held as the check of the unpacked folder holds them.
      const ArchiveTally tally = tallyArchive(reader);
      ListedManifest manifest;
      manifest.files.reserve(tally.files);
      manifest.noteIds.reserve(static_cast<std::size_t>(tally.files.folders));
      readArchiveManifest(
          reader, tally, [&](std::string&& id) { manifest.noteIds.push_back(std::move(id)); },
          [&](BackupFile&& file) { manifest.files.add(file); });
      manifest.files.seal();
      const PortableZIP::Limits bound = limitsFor(manifest.files.size(), manifest.noteIds.size());
      if (reader.entryCount() > static_cast<std::uint64_t>(bound.entries))
        fail(BK::invalidManifest);
      checkListedIn(reader, manifest.files, manifest.noteIds);
      return bound;
    }();
    // The manifest's records are gone before the files are written.
    ::malloc_trim(0);
    PortableZIP::extract(reader, destination, limits, stop);
  } catch (const PortableZIP::Failure& failure) {
    switch (failure.kind()) {
      case PortableZIP::Failure::Kind::invalidChecksum:
        fail(BK::checksumMismatch);
      case PortableZIP::Failure::Kind::nonemptyDestination:
        throw;
      default:
        fail(BK::invalidManifest);
    }
  } catch (const ZipFormatError&) {
    fail(BK::invalidManifest);
  }
}

BackupSummary BackupPackage::inspect(const fs::path& file, std::stop_token stop) const {
  const LockedWorkFolder folder(temporaryDirectory, "morvelin-verify-");
  unpack(file, folder.path(), stop);
  return readPackage(folder.path(), stop);
}

BackupSummary BackupPackage::readPackage(const fs::path& folder, std::stop_token stop) {
  const ListedManifest manifest = readMatchingManifest(folder, stop);
  return checkRecords(folderFiles(folder), stop, manifest.version, manifest.createdAt,
                      manifest.noteIds, manifest.files, {});
}

BackupSummary BackupPackage::readPackage(const fs::path& folder, std::stop_token stop,
                                         const std::vector<BackupFile>& found) {
  return readPackage(folder, stop, found, readManifest(folder, manifestBound(found), stop));
}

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
  checkListing(found, manifest);
  return readChecked(folder, stop, manifest, eachNote);
}

void BackupPackage::checkListing(const std::vector<BackupFile>& found,
                                 const BackupManifest& manifest) {
  // An index by path, not copies of the paths.
  const std::vector<std::uint32_t> listed = sortedIndex(manifest.files, pathOf);
  if (found.size() != manifest.files.size()) fail(BK::invalidManifest);
  for (const BackupFile& file : found) {
    const auto match = findIn(manifest.files, listed, file.path, pathOf);
    if (!match || manifest.files[*match].bytes != file.bytes ||
        manifest.files[*match].sha256 != file.sha256)
      fail(BK::checksumMismatch);
  }
}

BackupSummary BackupPackage::readChecked(
    const fs::path& folder, std::stop_token stop, const BackupManifest& manifest,
    const std::function<void(const BackupNoteRecord&)>& eachNote) {
  return readChecked(folderFiles(folder), stop, manifest, eachNote);
}

BackupSummary BackupPackage::readChecked(
    const PackageFiles& package, std::stop_token stop, const BackupManifest& manifest,
    const std::function<void(const BackupNoteRecord&)>& eachNote) {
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
  std::vector<bool> covered(files.size(), false);
  std::size_t coveredCount = 0;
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
  const BackupLibraryMetadata library =
      decoding([&] { return decodeBackupLibraryMetadata(parseSyncJSON(libraryBytes)); });
  if (library.version != 1 && library.version != 2) fail(BK::unsupportedVersion);
  if (library.version != version) fail(BK::invalidManifest);
  const bool isVersion2 = version == 2;
  const std::set<std::string> libraryKeys =
      decoding([&] { return backupKeyProbe(parseSyncJSON(libraryBytes)); });
  if (libraryKeys.count("notTodayUntil") && !isVersion2) fail(BK::invalidManifest);
  if (library.notTodayUntil && !inDateRange(*library.notTodayUntil)) fail(BK::invalidManifest);
  if (library.lockEnvelope) checkEnvelope(*library.lockEnvelope);
  std::set<std::string> settingKeys;
  for (const SyncSettingPayload& setting : library.settings)
    if (!settingKeys.insert(setting.key).second) fail(BK::invalidManifest);
  std::set<std::string> tagKeys;
  for (const SyncTagPreferencePayload& tag : library.tagPreferences)
    if (!tagKeys.insert(CanonicalKey::make(tag.path)).second) fail(BK::invalidManifest);
  for (const SyncSettingPayload& setting : library.settings) SyncSettingPayload::validate(setting);
  for (const SyncTagPreferencePayload& tag : library.tagPreferences) {
    if (tag.version != 1) fail(BK::unsupportedVersion);
    validatedTag(tag.path);
  }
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
  std::unordered_set<std::string> attachmentIds;
  std::set<std::string> historyIds;
  for (const std::string& noteId : noteIdList) {
    throwIfCancelled(stop);
    SyncWire::validateIdentifier(noteId);
    const std::string bundle = noteId + ".textbundle/";
    const std::string recordBytes = package.read(bundle + "record.json");
    const BackupNoteRecord record =
        decoding([&] { return decodeBackupNoteRecord(parseSyncJSON(recordBytes)); });
    const std::set<std::string> recordKeys =
        decoding([&] { return backupKeyProbe(parseSyncJSON(recordBytes)); });
    const SyncNotePayload& note = record.note;
    SyncNotePayload::validate(note);
    if (note.location == "archive") ++summary.archivedNoteCount;
    if (note.location == "trash") ++summary.trashedNoteCount;
    if (note.id != noteId) fail(BK::invalidManifest);
    std::vector<std::string> live;
    for (const BackupAttachment& a : record.attachments)
      if (!a.deletedAt) live.push_back(a.id);
    std::vector<std::string> payloadIds = note.attachmentIds;
    std::sort(live.begin(), live.end());
    std::sort(payloadIds.begin(), payloadIds.end());
    if (live != payloadIds) fail(BK::invalidManifest);
    complete = cover(bundle + "record.json") && complete;
    complete = cover(bundle + "info.json") && complete;
    for (const std::string& tag : note.directTags) validatedTag(tag);
    for (const std::string& tag : note.pinnedTags) validatedTag(tag);
    checkNoteExtras(record, recordKeys, isVersion2, library.lockEnvelope.has_value(), historyIds);
    if (note.isLocked) {
      ++summary.lockedNoteCount;
      if (record.selection || record.foldState || record.scrollTop ||
          (note.encryptedPayload && !library.lockEnvelope))
        fail(BK::invalidManifest);
    } else {
      complete = cover(bundle + "text.md") && complete;
      if (package.read(bundle + "text.md") != NoteExport::textBundleMarkdown(note.text))
        fail(BK::invalidManifest);
    }
    for (const auto& state : {record.selection, record.foldState}) {
      if (state) [[maybe_unused]]
        const json parsed = json::parse(*state);
    }
    std::set<std::string> nameKeys;
    for (const BackupAttachment& a : record.attachments) {
      SyncWire::validateIdentifier(a.id);
      AttachmentFiles::validateFilename(a.filename);
      if (!attachmentIds.insert(a.id).second ||
          !nameKeys.insert(FilenameKey::make(a.filename)).second)
        fail(BK::missingAttachment);
      const std::string path = bundle + "assets/" + a.filename;
      const bool missing = a.isMissing.value_or(false);
      if (missing) {
        if (listedAt(path)) fail(BK::invalidManifest);
        ++summary.missingAttachmentCount;
      } else {
        if (!cover(path)) fail(BK::missingAttachment);
        ++summary.attachmentCount;
      }
      if (note.isLocked) {
        if (!isUUIDText(a.id) || a.filename != a.id + ".mch" || a.uti || a.width || a.height ||
            a.ocrText)
          fail(BK::invalidManifest);
        if (!missing && package.prefix(path, 4) != "MCH1") fail(BK::invalidManifest);
      }
    }
    if (eachNote) eachNote(record);
  }

  // Completion.
  if (!complete || coveredCount != files.size()) fail(BK::invalidManifest);
  return summary;
}

}  // namespace

}  // namespace kivo
