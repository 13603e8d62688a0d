#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "importing/safe_zip_error.h"

namespace kivo {

// The strict reader of ZIP archives that come from outside. It accepts plain, single-part,
// unencrypted archives with stored or DEFLATE entries, checks the whole archive (structure,
// names, limits, exact layout) before anything is written, and refuses rather than repairs.
struct SafeZip {
  SafeZip() = delete;

  struct Limits {
    std::int64_t maxEntries;         // central directory records
    std::uint64_t maxEntryBytes;     // uncompressed size of one entry
    std::uint64_t maxTotalBytes;     // sum of uncompressed sizes, declared and as written
    std::int64_t maxNameBytes;       // raw entry name, a folder's trailing "/" included
    std::int64_t maxDirectoryBytes;  // central directory size
    std::int64_t maxFolders;         // folders the archive creates, listed or implied
    std::int64_t maxDepth;           // parts of one entry path

    // Single archives and small imports.
    static const Limits imports;
    // Whole exports; the counts and the entry size stop one short of the ZIP64 markers.
    static const Limits bulkImports;

    bool operator==(const Limits&) const = default;
  };

  // One central directory record.
  struct Entry {
    std::string path;                     // without a folder's trailing "/"
    std::vector<std::string> components;  // path split at "/", no empty part
    std::vector<std::uint8_t> nameBytes;  // as stored, trailing "/" included
    bool isDirectory = false;
    std::uint16_t flags = 0;
    std::uint16_t method = 0;  // 0 stored, 8 DEFLATE
    std::uint32_t crc = 0;
    std::uint64_t compressedSize = 0;
    std::uint64_t size = 0;
    std::uint64_t localOffset = 0;
    std::uint64_t dataStart = 0;  // first data byte, once the local header is checked
    std::uint64_t end = 0;        // past the data and its descriptor, once checked

    bool operator==(const Entry&) const = default;
  };

  // Called after every written chunk with the bytes written so far for the current entry.
  using Progress = std::function<void(std::uint64_t)>;

  // Checks the whole archive behind `fd` (read-only, `fileSize` bytes as its status reported)
  // and returns its entries in central directory order with their data ranges. `destination`
  // only bounds the length of extracted paths. Positional reads only; writes nothing.
  static std::vector<Entry> readDirectory(int fd, std::uint64_t fileSize,
                                          const std::optional<std::filesystem::path>& destination,
                                          const Limits& limits);

  // Exactly `length` bytes at `offset` into `out`; damaged "the archive is truncated" before
  // reading when the range passes `fileSize`.
  static void readExactly(int fd, std::uint64_t fileSize, std::uint64_t offset, void* out,
                          std::size_t length);

  // The steps of readDirectory, each throwing the SafeZipError of its first failed check.
  static void checkExtraFields(std::string_view block);
  static std::string checkName(std::string_view raw, const Limits& limits);
  static std::vector<std::string> splitPath(
      std::string_view path, const std::optional<std::filesystem::path>& destination);
  static void checkAttributes(std::uint32_t external, bool isDirectory);
  static void checkLocalHeader(int fd, std::uint64_t fileSize, Entry& entry, std::uint64_t bound);

  // Checks the archive at `archive`, then extracts every entry below `destination`: a folder
  // created here with mode 0700 (missing parents too) or an existing empty one. Returns every
  // entry's path in archive order. On a SafeZipError everything extracted is removed again, and
  // a destination this call created is gone, unless the error is cleanupFailed. When the
  // destination's parent cannot be created, the std::filesystem error is thrown unchanged.
  static std::vector<std::string> extract(const std::filesystem::path& archive,
                                          const std::filesystem::path& destination,
                                          const Limits& limits, const Progress& progress = {});
};

inline constexpr SafeZip::Limits SafeZip::Limits::imports{
    10'000, 536'870'912, 1'073'741'824, 1'024, 16'777'216, 20'000, 64};
inline constexpr SafeZip::Limits SafeZip::Limits::bulkImports{
    65'534, 4'294'967'294, 21'474'836'480, 1'024, 67'108'864, 65'534, 64};

}  // namespace kivo
