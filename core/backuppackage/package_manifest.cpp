// Reading a package's manifest: from an unpacked folder or straight from its archive, one record
// at a time and bounded before a byte of it is read by what the package holds.
#include <tuple>

#include "backuppackage/package_reading.h"

namespace kivo {

namespace fs = std::filesystem;
using namespace detail;

// The order of the tests decides the error: a manifest of version 3 with some other problem is
// unsupportedVersion, not invalidManifest, while a missing or malformed version is invalidManifest
// whatever else is wrong.
std::int64_t detail::checkedVersion(const ManifestStream::Header& header) {
  if (header.versionMalformed || !header.version) fail(BK::invalidManifest);
  if (*header.version != 1 && *header.version != 2) fail(BK::unsupportedVersion);
  if (header.problem) fail(BK::invalidManifest);
  return *header.version;
}

namespace {

// Decodes a manifest one record at a time, handing each to `noteId` or `file`; `admit` is told of
// each record before and fails once there are more than the package can hold. Returns the
// manifest's version and creation time.
std::pair<std::int64_t, std::int64_t> decodeRecords(
    const Read& read, const std::function<void(bool file)>& admit,
    const std::function<void(std::string&&)>& noteId,
    const std::function<void(BackupFile&&)>& file) {
  ManifestStream::Header header;
  try {
    // `admit` runs before the record is handed on, so one over the limit is refused before the
    // caller stores or counts it. An empty `admit` sets no limit.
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
  // The version is judged after decoding, when records have already been handed over: a caller
  // must drop what it collected if this throws.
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

// Counts a file's top folder when it is not the previous file's.
void countTopFolder(FolderTally& tally, std::string& last, std::string_view path) {
  const std::string_view top = topFolderOf(path);
  // Only neighbours are compared: "a/x", "a/y", "b/z" count two folders and four bytes, and a
  // folder come back to later counts again. The test for zero is needed because `last` starts
  // empty, as is the top folder of a top-level file; ListedFiles::add opens a folder for such a
  // first file too.
  if (tally.folders == 0 || top != last) {
    ++tally.folders;
    tally.folderBytes += top.size();
    last = top;
  }
}

}  // namespace

FolderTally detail::tallyFolder(const fs::path& folder) {
  FolderTally tally;
  std::string last;
  // The bound starts at kManifestBytesBesides and grows with every file: a lone "a/text.md", nine
  // bytes long, adds 192 + 12 * 9 = 300 and makes it 4,396.
  walkFolder(folder, "", [&](std::string&& path) {
    if (path == "manifest.json") return;
    ++tally.files;
    tally.manifestBound += manifestBytesOf(path);
    countTopFolder(tally, last, path);
  });
  return tally;
}

ArchiveTally detail::tallyArchive(const ZipReader& reader) {
  ArchiveTally tally;
  std::string last;
  bool found = false;
  reader.forEachEntry([&](const ZipEntry& entry) {
    // Added before the kind is looked at, so that folder entries and the manifest's own entry
    // widen the bound as well.
    tally.files.manifestBound += manifestBytesOf(entry.path);
    if (entry.kind == ZipEntry::Kind::folder) ++tally.folderEntries;
    if (entry.kind != ZipEntry::Kind::file) return;
    if (entry.path != "manifest.json") {
      ++tally.files.files;
      countTopFolder(tally.files, last, entry.path);
      return;
    }
    // A second "manifest.json" would leave it open which one describes the package.
    if (found) fail(BK::invalidManifest);
    found = true;
    tally.manifest = entry;
  });
  if (!found) fail(BK::invalidManifest);
  return tally;
}

std::pair<std::int64_t, std::int64_t> detail::readArchiveManifest(
    const ZipReader& reader, const ArchiveTally& tally,
    const std::function<void(std::string&&)>& noteId,
    const std::function<void(BackupFile&&)>& file) {
  const ZipEntry& entry = tally.manifest;
  // The declared size is held to the bound before the stream is opened; the reads below are then
  // held to the declared size.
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
  // Reads whatever decoding left, since the CRC and the length below must cover the entry's data
  // to its end. The records handed out before this are confirmed when the function returns, not
  // earlier.
  while (read(rest, sizeof rest) > 0) {
  }
  if (stream.crc() != entry.crc || stream.produced() != entry.size) fail(BK::checksumMismatch);
  return header;
}

PortableZIP::Limits detail::limitsFor(std::size_t files, std::size_t notes) {
  // Five files and two notes make 5 + 1 + 2 * 2 = 10.
  return PortableZIP::Limits::backups(static_cast<std::int64_t>(files) + 1 +
                                      2 * static_cast<std::int64_t>(notes));
}

BackupManifest BackupPackage::readManifest(const fs::path& folder, std::uint64_t maxBytes,
                                           std::stop_token stop) {
  // No `admit` is passed, so the records are bounded by `maxBytes` alone and are not compared with
  // the folder's files.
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

// Compares the archive's manifest with `manifest` record by record as it is decoded, so no second
// copy of the lists is built. The order of the records counts: the same files listed in another
// order are refused.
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
                 // The count is tested before the index is used, so a surplus record fails without
                 // reading past the list.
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
  // Missing records show here: if two of three files were read, both matched but `files` stands at
  // 2. An absent version is unequal to every number, so it fails as well.
  if (header.problem || header.versionMalformed || header.version != manifest.version ||
      header.createdAt != manifest.createdAt || files != manifest.files.size() ||
      notes != manifest.noteIds.size())
    fail(BK::invalidManifest);
}

PortableZIP::Limits BackupPackage::archiveLimits(const BackupManifest& manifest) {
  return limitsFor(manifest.files.size(), manifest.noteIds.size());
}

PortableZIP::Limits BackupPackage::archiveLimits(const ZipReader& reader) {
  std::size_t files = 0;
  std::size_t notes = 0;
  // Counts the records without keeping them; the counts are used once the manifest has passed its
  // CRC and size checks.
  readArchiveManifest(
      reader, tallyArchive(reader), [&](std::string&&) { ++notes; },
      [&](BackupFile&&) { ++files; });
  return limitsFor(files, notes);
}

}  // namespace kivo
