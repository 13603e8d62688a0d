// Checking a package against its manifest: every file, in an unpacked folder or in the archive,
// listed under its path with its size and SHA-256, and nothing besides.
#include <errno.h>
#include <sys/stat.h>

#include "backuppackage/package_reading.h"
#include "foundation/batch_workers.h"

namespace kivo {

namespace fs = std::filesystem;
using namespace detail;

void detail::walkFolder(const fs::path& folder, const std::string& prefix,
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

namespace {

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

}  // namespace

ListedManifest detail::readMatchingManifest(const fs::path& folder, std::stop_token stop) {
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

void BackupPackage::checkListed(const ZipReader& reader, const BackupManifest& manifest) {
  checkListedIn(reader, IndexedFiles(manifest.files), manifest.noteIds);
}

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

std::vector<BackupFile> BackupPackage::listPackageFiles(const fs::path& folder,
                                                        std::stop_token stop) {
  std::vector<BackupFile> files;
  listFolder(folder, files);
  digestFiles(folder, files, stop);
  std::stable_sort(files.begin(), files.end(),
                   [](const BackupFile& a, const BackupFile& b) { return a.path < b.path; });
  return files;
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

}  // namespace kivo
