// Archives from outside: any bytes are read and extracted into a fresh folder. Nothing may
// crash, land outside the destination or exceed the limits, and a refused archive leaves no
// destination behind.
#include <stdlib.h>
#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "importing/safe_zip.h"
#include "importing/temporary_tree.h"

namespace {

namespace fs = std::filesystem;

constexpr kivo::SafeZip::Limits kLimits{64, 1 << 20, 4 << 20, 256, 1 << 16, 64, 8};

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "safe_zip_fuzz: %s\n", what);
  std::abort();
}

// One private folder for the whole run, removed at exit.
struct Workspace {
  fs::path base;
  Workspace() {
    std::string pattern = (fs::temp_directory_path() / "kivo-zip-fuzz-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) fail("mkdtemp failed");
    base = pattern;
  }
  ~Workspace() { kivo::TemporaryTree::remove(base); }
};

std::uint64_t bytesBelow(const fs::path& folder) {
  std::uint64_t total = 0;
  for (const auto& item : fs::recursive_directory_iterator(folder)) {
    if (item.is_symlink()) fail("a link was extracted");
    if (item.is_regular_file()) total += item.file_size();
  }
  return total;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Workspace workspace;
  const fs::path run = workspace.base / "run";
  fs::create_directory(run);
  const fs::path archive = run / "in.zip";
  const fs::path destination = run / "out";
  {
    std::ofstream out(archive, std::ios::binary);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  try {
    const auto paths =
        kivo::SafeZip::extract(archive, destination, kLimits, [](std::uint64_t written) {
          if (written > kLimits.maxEntryBytes) fail("an entry passed its limit");
        });
    for (const auto& path : paths) {
      struct stat status;
      if (::lstat((destination / path).c_str(), &status) != 0) fail("an entry is missing");
    }
    if (bytesBelow(destination) > kLimits.maxTotalBytes) fail("the archive passed its limit");
  } catch (const kivo::SafeZipError& error) {
    if (error.kind() != kivo::SafeZipError::Kind::cleanupFailed && fs::exists(destination))
      fail("a refused archive left its destination behind");
  }
  for (const auto& item : fs::directory_iterator(run)) {
    if (item.path() != archive && item.path() != destination) fail("a file landed outside");
  }
  if (kivo::TemporaryTree::remove(run)) fail("the run folder could not be removed");
  return 0;
}
