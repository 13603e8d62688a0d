#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/durable_file.h"
#include "foundation/error.h"

namespace kivo {

// A ZIP archive that cannot be read: a missing or inconsistent directory, a bad local header,
// an entry this reader does not support (encrypted, an unknown method) or damaged data.
class ZipFormatError : public Error {
 public:
  explicit ZipFormatError(const std::string& reason)
      : Error("The archive is damaged or not a supported ZIP archive (" + reason + ").") {}
};

// One entry of an archive's central directory.
struct ZipEntry {
  enum class Kind { file, folder, symbolicLink };
  Kind kind = Kind::file;
  std::string path;  // as stored, a folder's trailing "/" included
  std::uint64_t size = 0;
  std::uint64_t compressedSize = 0;
  std::uint32_t crc = 0;
  std::uint16_t method = 0;  // 0 stored, 8 DEFLATE
  std::uint64_t localOffset = 0;
};

// Writes a ZIP archive with ZIP64 records where sizes, offsets or the entry count need them.
// Entries are written in the order they are added; names are UTF-8.
class ZipWriter {
 public:
  // Creates `file` exclusively (mode 0600).
  explicit ZipWriter(const std::filesystem::path& file);
  // A folder entry, stored; `path` ends in "/".
  void addFolder(const std::string& path);
  // A file entry compressed with DEFLATE from the open file `source`, read in 64 KiB pieces;
  // pieces that look incompressible go in as stored blocks of the same stream. `stop` is checked
  // between pieces.
  void addFile(const std::string& path, int source, const std::filesystem::path& sourcePath,
               std::stop_token stop);
  // Writes the central directory, flushes the file to stable storage and closes it.
  void finish();

 private:
  struct Written {
    std::string path;
    bool isFolder;
    std::uint16_t method;
    std::uint32_t crc;
    std::uint64_t compressedSize;
    std::uint64_t size;
    std::uint64_t offset;
  };
  void put(std::string_view bytes);
  void flush();

  std::filesystem::path file_;
  UniqueFd fd_;
  std::string buffer_;
  std::uint64_t offset_ = 0;
  std::vector<Written> written_;
};

// Reads a ZIP archive: the central directory (ZIP64 included) and each entry's data, stored or
// DEFLATE. Local headers may defer their sizes to data descriptors; the central directory's
// values are the ones used. Errors of the format are ZipFormatError, of the file FileError.
class ZipReader {
 public:
  explicit ZipReader(const std::filesystem::path& file);
  const std::vector<ZipEntry>& entries() const noexcept { return entries_; }
  // Hands the entry's uncompressed data to `consumer` in pieces of at most 64 KiB and returns
  // the CRC-32 computed over them. Errors of the consumer pass through.
  std::uint32_t extract(const ZipEntry& entry,
                        const std::function<void(std::string_view)>& consumer) const;

 private:
  void readAt(std::uint64_t offset, void* out, std::size_t length) const;

  std::filesystem::path file_;
  UniqueFd fd_;
  std::uint64_t fileSize_ = 0;
  std::uint64_t directoryStart_ = 0;
  std::vector<ZipEntry> entries_;
};

}  // namespace kivo
