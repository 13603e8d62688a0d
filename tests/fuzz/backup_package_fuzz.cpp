// Backup packages come from anywhere people keep files: any bytes are decoded as each of the
// package's JSON records and unpacked as a package archive. Nothing may crash, a refused
// archive leaves no destination, and nothing lands outside it.
#include <stdlib.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "archive/portable_zip.h"
#include "backup/backup_error.h"
#include "backuppackage/backup_package.h"
#include "fuzz_check.h"
#include "importing/temporary_tree.h"

namespace {

namespace fs = std::filesystem;

constexpr kivo::PortableZIP::Limits kLimits{64, 1 << 20, 4 << 20};

struct Workspace {
  fs::path base;
  Workspace() {
    std::string pattern = (fs::temp_directory_path() / "kivo-backup-fuzz-XXXXXX").string();
    kivo::fuzz::check(::mkdtemp(pattern.data()) != nullptr);
    base = pattern;
  }
  ~Workspace() { kivo::TemporaryTree::remove(base); }
};

template <class F>
void decodeQuietly(F&& decode) {
  try {
    decode();
  } catch (const kivo::Error&) {
  } catch (const nlohmann::json::exception&) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Workspace workspace;
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  decodeQuietly([&] { kivo::decodeBackupManifest(kivo::parseSyncJSON(bytes)); });
  decodeQuietly([&] { kivo::decodeBackupLibraryMetadata(kivo::parseSyncJSON(bytes)); });
  decodeQuietly([&] { kivo::decodeBackupNoteRecord(kivo::parseSyncJSON(bytes)); });
  decodeQuietly([&] { kivo::backupKeyProbe(kivo::parseSyncJSON(bytes)); });

  const fs::path run = workspace.base / "run";
  fs::create_directory(run);
  const fs::path archive = run / "in.zip";
  const fs::path destination = run / "out";
  std::ofstream(archive, std::ios::binary) << bytes;
  try {
    kivo::PortableZIP::extract(archive, destination, kLimits);
    for (const auto& item : fs::recursive_directory_iterator(destination)) {
      kivo::fuzz::check(!item.is_symlink());
      if (item.is_regular_file()) kivo::fuzz::check(item.file_size() <= kLimits.fileBytes);
    }
    // A package that unpacks is read like any other, and refused with a backup error at worst.
    decodeQuietly([&] { kivo::BackupPackage::readPackage(destination); });
  } catch (const kivo::Error&) {
    kivo::fuzz::check(!fs::exists(destination));
  } catch (const fs::filesystem_error&) {
  }
  for (const auto& item : fs::directory_iterator(run))
    kivo::fuzz::check(item.path() == archive || item.path() == destination);
  kivo::fuzz::check(!kivo::TemporaryTree::remove(run));
  return 0;
}
