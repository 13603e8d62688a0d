#include "archive/zip_records.h"

namespace kivo::zip {

std::optional<std::size_t> findEndRecord(std::string_view tail, std::size_t below) {
  if (tail.size() < endRecordBytes) return std::nullopt;
  std::size_t at = std::min(below, tail.size() - endRecordBytes + 1);
  while (at-- > 0) {
    if (read32(tail.data() + at) == endSignature &&
        at + endRecordBytes + read16(tail.data() + at + 20) == tail.size())
      return at;
  }
  return std::nullopt;
}

EndRecord readEndRecord(std::string_view tail, std::size_t at) {
  const char* r = tail.data() + at;
  return {read16(r + 4),  read16(r + 6),  read16(r + 8),
          read16(r + 10), read32(r + 12), read32(r + 16)};
}

std::optional<CentralRecord> readCentralRecord(std::string_view directory, std::size_t at) {
  if (at > directory.size() || directory.size() - at < centralRecordBytes ||
      read32(directory.data() + at) != centralSignature)
    return std::nullopt;
  const char* r = directory.data() + at;
  CentralRecord record;
  record.creator = static_cast<std::uint8_t>(r[5]);
  record.flags = read16(r + 8);
  record.method = read16(r + 10);
  record.crc = read32(r + 16);
  record.compressedSize = read32(r + 20);
  record.size = read32(r + 24);
  const std::size_t nameLength = read16(r + 28);
  const std::size_t extraLength = read16(r + 30);
  const std::size_t commentLength = read16(r + 32);
  record.diskStart = read16(r + 34);
  record.external = read32(r + 38);
  record.localOffset = read32(r + 42);
  record.length = centralRecordBytes + nameLength + extraLength + commentLength;
  if (record.length > directory.size() - at) return std::nullopt;
  const std::string_view variable = directory.substr(at + centralRecordBytes);
  record.name = variable.substr(0, nameLength);
  record.extra = variable.substr(nameLength, extraLength);
  record.comment = variable.substr(nameLength + extraLength, commentLength);
  return record;
}

std::optional<LocalHeader> readLocalHeader(std::string_view bytes) {
  if (bytes.size() < localHeaderBytes || read32(bytes.data()) != localSignature)
    return std::nullopt;
  const char* h = bytes.data();
  return LocalHeader{read16(h + 6),  read16(h + 8),  read32(h + 14), read32(h + 18),
                     read32(h + 22), read16(h + 26), read16(h + 28)};
}

}  // namespace kivo::zip
