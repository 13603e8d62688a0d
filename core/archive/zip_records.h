#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "archive/zip_format.h"

// The records of a ZIP archive as written, read the same way by our own archives and by the
// strict reader of archives from outside; what a reader accepts stays with the reader.
namespace kivo::zip {

struct EndRecord {
  std::uint16_t disk = 0;
  std::uint16_t directoryDisk = 0;
  std::uint16_t entriesHere = 0;
  std::uint16_t entries = 0;
  std::uint32_t directorySize = 0;
  std::uint32_t directoryOffset = 0;
};

// Where in `tail` (an archive's last bytes) the last end record before `below` stands whose
// comment reaches exactly the end of the tail; none without one.
std::optional<std::size_t> findEndRecord(std::string_view tail,
                                         std::size_t below = std::string_view::npos);
// The end record at `at` of `tail`, which findEndRecord found.
EndRecord readEndRecord(std::string_view tail, std::size_t at);

struct CentralRecord {
  std::uint8_t creator = 0;  // the system that made the entry
  std::uint16_t flags = 0;
  std::uint16_t method = 0;
  std::uint32_t crc = 0;
  std::uint32_t compressedSize = 0;
  std::uint32_t size = 0;
  std::uint16_t diskStart = 0;
  std::uint32_t external = 0;
  std::uint32_t localOffset = 0;
  std::string_view name;
  std::string_view extra;
  std::string_view comment;
  std::size_t length = 0;  // the whole record's bytes
};

// The central directory record at `at` of `directory`; none when its signature is missing or
// the record runs past the directory.
std::optional<CentralRecord> readCentralRecord(std::string_view directory, std::size_t at);

struct LocalHeader {
  std::uint16_t flags = 0;
  std::uint16_t method = 0;
  std::uint32_t crc = 0;
  std::uint32_t compressedSize = 0;
  std::uint32_t size = 0;
  std::uint16_t nameLength = 0;
  std::uint16_t extraLength = 0;
};

// The fixed part of a local header (its first localHeaderBytes bytes); none without its
// signature.
std::optional<LocalHeader> readLocalHeader(std::string_view bytes);

// Calls `field(id, data)` for each extra field of `block` in order. Returns the bytes left at
// the end that are too few for a field header (0 to 3), or none when a field runs past the
// block.
template <class Field>
std::optional<std::size_t> forEachExtraField(std::string_view block, Field&& field) {
  while (block.size() >= 4) {
    const std::uint16_t id = read16(block.data());
    const std::size_t length = read16(block.data() + 2);
    if (block.size() - 4 < length) return std::nullopt;
    field(id, block.substr(4, length));
    block.remove_prefix(4 + length);
  }
  return block.size();
}

}  // namespace kivo::zip
