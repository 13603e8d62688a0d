// Unpacking a backup file into a private folder, once its archive and manifest were checked
// against each other; the whole check of a file (unpack, read, remove the folder); and the
// restore's reading of a file that unpacks only its attachment files.
#include <errno.h>
#include <fcntl.h>
#include <malloc.h>

#include <tuple>

#include "attachments/locked_work_folder.h"
#include "backuppackage/package_reading.h"

namespace kivo {

namespace fs = std::filesystem;
using namespace detail;

namespace {

// The manifest's records held as the check of the unpacked folder holds them, read and checked
// against the archive's entries before anything is written: no more entries than its records
// allow, and each one it lists. The limits that unpacking the archive keeps.
PortableZIP::Limits readListedManifest(const ZipReader& reader, ListedManifest& manifest) {
  const ArchiveTally tally = tallyArchive(reader);
  manifest.files.reserve(tally.files);
  manifest.noteIds.reserve(static_cast<std::size_t>(tally.files.folders));
  std::tie(manifest.version, manifest.createdAt) = readArchiveManifest(
      reader, tally, [&](std::string&& id) { manifest.noteIds.push_back(std::move(id)); },
      [&](BackupFile&& file) { manifest.files.add(file); });
  manifest.files.seal();
  const PortableZIP::Limits bound = limitsFor(manifest.files.size(), manifest.noteIds.size());
  if (reader.entryCount() > static_cast<std::uint64_t>(bound.entries)) fail(BK::invalidManifest);
  checkListedIn(reader, manifest.files, manifest.noteIds);
  return bound;
}

// The archive's failures as a backup's.
template <class F>
auto archiveFailures(F&& body) -> decltype(body()) {
  try {
    return body();
  } catch (const PortableZIP::Failure& failure) {
    if (failure.kind() == PortableZIP::Failure::Kind::invalidChecksum) fail(BK::checksumMismatch);
    if (failure.kind() == PortableZIP::Failure::Kind::nonemptyDestination) throw;
    fail(BK::invalidManifest);
  } catch (const ZipFormatError&) {
    fail(BK::invalidManifest);
  }
}

// An attachment file: "<note id>.textbundle/assets/<name>".
bool isAttachmentPath(std::string_view path) {
  const std::string_view top = topFolderOf(path);
  return top.ends_with(".textbundle/") && path.substr(top.size()).starts_with("assets/");
}

}  // namespace

void BackupPackage::unpack(const fs::path& file, const fs::path& destination,
                           std::stop_token stop) {
  archiveFailures([&] {
    const ZipReader reader(file);
    const PortableZIP::Limits limits = [&] {
      ListedManifest manifest;
      return readListedManifest(reader, manifest);
    }();
    // The manifest's records are gone before the files are written.
    ::malloc_trim(0);
    PortableZIP::extract(reader, destination, limits, stop);
  });
}

ZipReader BackupPackage::openArchive(const fs::path& file) {
  return archiveFailures([&] { return ZipReader(file); });
}

namespace {

// readArchiveNotes, its summary kept and its note ids put in `noteIds`; with no `attachments`
// folder nothing is written.
BackupSummary checkArchive(const ZipReader& reader, const ZipIndex& index,
                           const fs::path& attachments, std::stop_token stop,
                           const std::function<void(const BackupNoteRecord&)>& eachNote,
                           std::vector<std::string>& noteIds) {
  return archiveFailures([&] {
    ListedManifest manifest;
    PortableZIP::check(reader, readListedManifest(reader, manifest), stop);
    // Every file's data against its record, in one pass; only attachment files reach the disk.
    reader.forEachEntry([&](const ZipEntry& entry) {
      throwIfCancelled(stop);
      if (entry.kind != ZipEntry::Kind::file || entry.path == "manifest.json") return;
      const auto at = manifest.files.find(entry.path);
      if (!at) fail(BK::checksumMismatch);
      UniqueFd out;
      fs::path target;
      if (!attachments.empty() && isAttachmentPath(entry.path)) {
        target = attachments / PortableZIP::checkPath(entry.path);
        fs::create_directories(target.parent_path());
        out = UniqueFd(::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
        if (out.get() < 0) throw FileError("create", target, errno);
      }
      Sha256 digest;
      std::uint64_t size = 0;
      const std::uint32_t crc = reader.extract(entry, [&](std::string_view chunk) {
        size += chunk.size();
        if (size > entry.size) fail(BK::checksumMismatch);
        digest.update(chunk);
        if (out.get() >= 0) writeAllBytes(out.get(), chunk, target);
      });
      if (crc != entry.crc || size != entry.size ||
          static_cast<std::uint64_t>(manifest.files.bytes(*at)) != size ||
          manifest.files.sha256(*at) != Sha256Digest::fromBytes(digest.digest()))
        fail(BK::checksumMismatch);
    });
    const BackupSummary summary =
        checkListedRecords(archiveFiles(reader, index), stop, manifest, eachNote);
    noteIds = std::move(manifest.noteIds);
    return summary;
  });
}

}  // namespace

std::vector<std::string> BackupPackage::readArchiveNotes(
    const ZipReader& reader, const ZipIndex& index, const fs::path& attachments,
    std::stop_token stop, const std::function<void(const BackupNoteRecord&)>& eachNote) {
  std::vector<std::string> noteIds;
  checkArchive(reader, index, attachments, stop, eachNote, noteIds);
  return noteIds;
}

BackupSummary BackupPackage::inspect(const fs::path& file, std::stop_token stop) const {
  // Read where it is: a large backup is checked without a copy of its notes on disk, and a check
  // that stops leaves nothing. What checks that unpacked, and were killed, left goes.
  LockedWorkFolder::removeAbandoned(temporaryDirectory, "morvelin-verify-");
  const ZipReader reader = openArchive(file);
  const ZipIndex index(reader);
  std::vector<std::string> noteIds;
  return checkArchive(reader, index, {}, stop, {}, noteIds);
}

}  // namespace kivo
