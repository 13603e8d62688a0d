// Unpacking a backup file into a private folder, once its archive and manifest were checked
// against each other, and the whole check of a file (unpack, read, remove the folder).
#include <malloc.h>

#include "attachments/locked_work_folder.h"
#include "backuppackage/package_reading.h"

namespace kivo {

namespace fs = std::filesystem;
using namespace detail;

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

}  // namespace kivo
