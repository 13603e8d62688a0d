// What the steps of reading a package share: its files' bounds and indexes, the manifest's
// records as the checks hold them, and the tallies taken before a manifest is read.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "archive/portable_zip.h"
#include "archive/zip_archive.h"
#include "archive/zip_index.h"
#include "backup/backup_error.h"
#include "backuppackage/backup_package.h"
#include "backuppackage/manifest_stream.h"
#include "crypto/digest.h"
#include "foundation/durable_file.h"
#include "foundation/error.h"

namespace kivo::detail {

using BK = BackupError::Kind;

[[noreturn]] inline void fail(BK kind) { throw BackupError(kind); }

// What a manifest may take a record: a file's record with its path escaped at worst, and the id
// of the note whose folder holds it. Padding beyond that is no manifest of these entries.
constexpr std::uint64_t kManifestBytesPerEntry = 192;
constexpr std::uint64_t kManifestBytesPerPathByte = 12;
constexpr std::uint64_t kManifestBytesBesides = 4'096;

using Read = std::function<std::size_t(char*, std::size_t)>;

// The version of a manifest with this header, which holds nothing else amiss.
std::int64_t checkedVersion(const ManifestStream::Header& header);

// Opens a package file that must be a regular file of at most `bound` bytes.
UniqueFd openPackageFile(const std::filesystem::path& file, std::uint64_t bound);

// Reads a regular file of at most `bound` bytes in pieces.
template <class Body>
auto readingFile(const std::filesystem::path& file, std::uint64_t bound, Body&& body,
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
inline std::uint64_t manifestBytesOf(std::string_view path) {
  return kManifestBytesPerEntry + kManifestBytesPerPathByte * path.size();
}

// The most a manifest of a package with these files (its own excepted) takes.
inline std::uint64_t manifestBound(const std::vector<BackupFile>& files) {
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

inline const std::string& pathOf(const BackupFile& file) { return file.path; }
inline const std::string& itself(const std::string& text) { return text; }

// Hands `each` the path in the package of every regular file; anything else is refused.
void walkFolder(const std::filesystem::path& folder, const std::string& prefix,
                const std::function<void(std::string&&)>& each);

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
inline std::string_view topFolderOf(std::string_view path) {
  const std::size_t slash = path.find('/');
  return path.substr(0, slash == std::string_view::npos ? 0 : slash + 1);
}

FolderTally tallyFolder(const std::filesystem::path& folder);

// What an archive's entries say of its manifest before a byte of it is read: the bound its
// entries set (a record each, "manifest.json" and its folders' entries included), its files
// besides the manifest, its folder entries and the manifest's own entry.
struct ArchiveTally {
  FolderTally files;
  std::uint64_t folderEntries = 0;
  ZipEntry manifest;
};

ArchiveTally tallyArchive(const ZipReader& reader);

// The archive's manifest read one record at a time into `noteId` and `file`: no longer than its
// entries allow, listing no more files than the archive has nor more notes than it has folders
// for (invalidManifest), and exactly its entry's data (checksumMismatch). Returns its version
// and creation time.
std::pair<std::int64_t, std::int64_t> readArchiveManifest(
    const ZipReader& reader, const ArchiveTally& tally,
    const std::function<void(std::string&&)>& noteId,
    const std::function<void(BackupFile&&)>& file);

// Every entry of the archive is one the manifest lists (see checkListed); `files` finds its
// file records by path and gives their sizes. As for an unpacked folder, a count of files other
// than the listed one is invalidManifest, and with the count kept, a file under a path not listed
// is checksumMismatch: one listed file removed and another added is the same damage whichever
// form the package has. Folders are judged after the files, as a folder's walk never meets them.
template <class Files>
void checkListedIn(const ZipReader& reader, const Files& files,
                   const std::vector<std::string>& noteIdList) {
  std::uint64_t fileEntries = 0;
  reader.forEachEntry([&](const ZipEntry& entry) {
    if (entry.kind == ZipEntry::Kind::file && entry.path != "manifest.json") ++fileEntries;
  });
  if (fileEntries != files.size()) fail(BK::invalidManifest);
  const std::vector<std::uint32_t> notes = sortedIndex(noteIdList, itself);
  constexpr std::string_view kBundle = ".textbundle/";
  bool strayFolder = false;
  reader.forEachEntry([&](const ZipEntry& entry) {
    const std::string_view path = entry.path;
    if (entry.kind == ZipEntry::Kind::file) {
      if (path == "manifest.json") return;
      const auto listed = files.find(path);
      if (!listed || static_cast<std::uint64_t>(files.bytes(*listed)) != entry.size)
        fail(BK::checksumMismatch);
      return;
    }
    if (entry.kind != ZipEntry::Kind::folder || strayFolder) return;  // others: refused unpacking
    std::string_view folder = path;
    if (folder.ends_with("assets/")) folder.remove_suffix(7);
    const std::size_t bundle = folder.find(kBundle);
    strayFolder = bundle == std::string_view::npos || bundle + kBundle.size() != folder.size() ||
                  !findIn(noteIdList, notes, folder.substr(0, bundle), itself);
  });
  if (strayFolder) fail(BK::invalidManifest);
}

// What the archive of a package of these many files and notes holds at most: its listed files,
// "manifest.json", and each note's bundle folder with the "assets" folder in it.
PortableZIP::Limits limitsFor(std::size_t files, std::size_t notes);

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

// The manifest of an unpacked package whose files were just checked against it.
ListedManifest readMatchingManifest(const std::filesystem::path& folder, std::stop_token stop);

// Every rule of a package but its listing's, its files read through `package`.
BackupSummary checkListedRecords(const BackupPackage::PackageFiles& package, std::stop_token stop,
                                 const ListedManifest& manifest,
                                 const std::function<void(const BackupNoteRecord&)>& eachNote);

// The package's files read from its archive through an index by path.
BackupPackage::PackageFiles archiveFiles(const ZipReader& reader, const ZipIndex& index);

}  // namespace kivo::detail
