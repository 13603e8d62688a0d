#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "archive/zip_archive.h"

namespace kivo {

// The file entries of an archive found by path, for reading a few of them in any order. Keeps a
// hash of each path and what reading the entry needs, not the paths: an archive of millions of
// entries is indexed in tens of bytes an entry. A match is confirmed by the entry's local header.
class ZipIndex {
 public:
  explicit ZipIndex(const ZipReader& reader);
  // The file entry stored under `path`; none when there is none.
  std::optional<ZipEntry> find(std::string_view path) const;

 private:
  struct Item {
    std::uint64_t hash;
    std::uint64_t localOffset;
    std::uint64_t compressedSize;
    std::uint64_t size;
    std::uint32_t crc;
    std::uint16_t method;
    bool operator<(const Item& other) const noexcept { return hash < other.hash; }
  };
  const ZipReader& reader_;
  std::vector<Item> items_;  // by hash
};

}  // namespace kivo
