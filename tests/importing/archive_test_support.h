#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include "importing/safe_zip.h"
#include "test_support/file_bytes.h"
#include "test_support/temp_dir.h"
#include "test_support/zip_builder.h"

namespace kivo {

// Failed expectations name the error by its text.
inline void PrintTo(const SafeZipError& error, std::ostream* out) { *out << error.what(); }

}  // namespace kivo

namespace kivo::test {

// A private folder holding one generated archive, "in.zip", and room to extract it.
class ArchiveFixture {
 public:
  std::filesystem::path write(const std::string& bytes) const {
    putBytes(archive(), bytes);
    return archive();
  }
  std::filesystem::path write(const std::vector<ZipItem>& items,
                              const ZipLayout& layout = {}) const {
    return write(zipArchive(items, layout));
  }
  std::filesystem::path archive() const { return dir_.path() / "in.zip"; }
  std::filesystem::path root() const { return dir_.path(); }

  // The archive's entries, as the reader checks them without a destination.
  std::vector<SafeZip::Entry> read(const SafeZip::Limits& limits = SafeZip::Limits::imports) const {
    const int fd = ::open(archive().c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw std::runtime_error("cannot open the test archive");
    struct Closer {
      int fd;
      ~Closer() { ::close(fd); }
    } closer{fd};
    return SafeZip::readDirectory(fd, std::filesystem::file_size(archive()), std::nullopt, limits);
  }

 private:
  TempDir dir_;
};

}  // namespace kivo::test
