#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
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

class ZipReader;

// Writes a ZIP archive with ZIP64 records where sizes, offsets or the entry count need them.
// Entries are written in the order they are added; names are UTF-8. The central directory is
// kept in an unnamed file beside the archive while entries are added, so that an archive of
// millions of entries costs no memory for them.
class ZipWriter {
 public:
  // Creates `file` exclusively (mode 0600).
  explicit ZipWriter(const std::filesystem::path& file);
  ~ZipWriter();
  ZipWriter(const ZipWriter&) = delete;
  ZipWriter& operator=(const ZipWriter&) = delete;
  // A folder entry, stored; `path` ends in "/".
  void addFolder(const std::string& path);
  // A file entry compressed with DEFLATE from the open file `source`, read in 64 KiB pieces;
  // pieces that look incompressible go in as stored blocks of the same stream. `stop` is checked
  // between pieces; `seen`, when given, is handed every piece read (a digest taken on the way).
  void addFile(const std::string& path, int source, const std::filesystem::path& sourcePath,
               std::stop_token stop, const std::function<void(std::string_view)>& seen = {});
  // A file entry of `bytes`, compressed the same way.
  void addFile(const std::string& path, std::string_view bytes);
  // A file entry written in pieces of any size, compressed the same way: beginFile, addData as
  // often as needed, endFile. `sizeBound` is the most it holds (large ones reserve ZIP64 sizes).
  void beginFile(const std::string& path, std::uint64_t sizeBound);
  void addData(std::string_view bytes);
  void endFile();
  // The entry as `from` holds it, its compressed data copied as it is.
  void addCopy(const ZipReader& from, const ZipEntry& entry);
  // Writes the central directory, flushes the file to stable storage and closes it.
  void finish();

 private:
  struct Written {
    std::string_view path;
    bool isFolder;
    std::uint16_t method;
    std::uint32_t crc;
    std::uint64_t compressedSize;
    std::uint64_t size;
    std::uint64_t offset;
  };
  struct Entry;
  void put(std::string_view bytes);
  void flush();
  void deflatePiece(std::string_view piece, bool finish);
  void record(const Written& written);
  void flushDirectory();

  std::filesystem::path file_;
  UniqueFd fd_;
  std::string buffer_;
  std::uint64_t offset_ = 0;
  // The central directory so far: in `directoryFd_` when the file system gives unnamed files,
  // in `directory_` otherwise (then `directoryFd_` is closed).
  UniqueFd directoryFd_;
  std::string directory_;
  std::uint64_t spooled_ = 0;
  std::uint64_t count_ = 0;
  std::unique_ptr<Entry> entry_;  // the file entry being written
};

// Reads a ZIP archive: the central directory (ZIP64 included) and each entry's data, stored or
// DEFLATE. Local headers may defer their sizes to data descriptors; the central directory's
// values are the ones used. Errors of the format are ZipFormatError, of the file FileError.
class ZipReader {
 public:
  // Reads and checks every central directory record, keeping none of them.
  explicit ZipReader(const std::filesystem::path& file);
  std::uint64_t entryCount() const noexcept { return count_; }
  // Every entry in archive order, read from the central directory in pieces: what a pass holds
  // does not grow with the archive. Errors of `visit` pass through.
  void forEachEntry(const std::function<void(const ZipEntry&)>& visit) const;
  // Every entry at once, read on first use.
  const std::vector<ZipEntry>& entries() const;
  // Hands the entry's uncompressed data to `consumer` in pieces of at most 64 KiB and returns
  // the CRC-32 computed over them. Errors of the consumer pass through.
  std::uint32_t extract(const ZipEntry& entry,
                        const std::function<void(std::string_view)>& consumer) const;
  // Hands the entry's data as stored (compressed or not) to `consumer` in pieces.
  void copyData(const ZipEntry& entry, const std::function<void(std::string_view)>& consumer) const;
  // Whether the entry's local header names `path`: how an index that keeps no paths confirms
  // the entry it found by a path's hash.
  bool localPathIs(const ZipEntry& entry, std::string_view path) const;

  // Reads the entry's data on demand, for a reader that pulls (a parser) rather than being
  // handed pieces. Stops at the end of the compressed stream; whether that is the entry's size
  // and CRC-32 is for the caller to judge, and a caller that must not take more than the entry
  // declares stops reading there.
  class Stream {
   public:
    Stream(const ZipReader& reader, const ZipEntry& entry);
    ~Stream();
    Stream(const Stream&) = delete;
    Stream& operator=(const Stream&) = delete;
    // Up to `length` bytes; 0 at the end of the data. ZipFormatError for damaged data.
    std::size_t read(char* into, std::size_t length);
    std::uint32_t crc() const noexcept { return crc_; }
    std::uint64_t produced() const noexcept { return produced_; }

   private:
    const ZipReader& reader_;
    std::uint16_t method_;
    std::uint64_t position_;
    std::uint64_t unread_;
    std::uint32_t crc_;
    std::uint64_t produced_ = 0;
    std::string input_;
    void* inflater_ = nullptr;  // a z_stream for DEFLATE
    bool ended_ = false;
  };

 private:
  void readAt(std::uint64_t offset, void* out, std::size_t length) const;
  // Where the entry's data starts, after its local header is checked against it.
  std::uint64_t dataStart(const ZipEntry& entry) const;

  std::filesystem::path file_;
  UniqueFd fd_;
  std::uint64_t fileSize_ = 0;
  std::uint64_t directoryStart_ = 0;
  std::uint64_t directorySize_ = 0;
  std::uint64_t count_ = 0;
  mutable std::once_flag entriesRead_;
  mutable std::vector<ZipEntry> entries_;
};

}  // namespace kivo
