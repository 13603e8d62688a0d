#pragma once

#include <zlib.h>

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace kivo::test {

// Raw DEFLATE (no zlib header or trailer) of `data`.
inline std::string deflateRaw(const std::string& data, int level = Z_DEFAULT_COMPRESSION) {
  z_stream s{};
  if (deflateInit2(&s, level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    throw std::runtime_error("deflateInit2 failed");
  std::string out(deflateBound(&s, data.size()), '\0');
  s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  s.avail_in = static_cast<uInt>(data.size());
  s.next_out = reinterpret_cast<Bytef*>(out.data());
  s.avail_out = static_cast<uInt>(out.size());
  const int result = deflate(&s, Z_FINISH);
  deflateEnd(&s);
  if (result != Z_STREAM_END) throw std::runtime_error("deflate failed");
  out.resize(s.total_out);
  return out;
}

inline std::uint32_t crcOf(const std::string& data) {
  return static_cast<std::uint32_t>(
      crc32_z(0, reinterpret_cast<const Bytef*>(data.data()), data.size()));
}

// One entry of a generated archive. By default a DEFLATE file from a UNIX system (a folder when
// the name ends in "/") whose headers agree with its data; every field can be set to lie.
struct ZipItem {
  std::string name{};
  std::string data{};
  std::uint16_t method = 8;
  std::uint16_t flags = 0;
  std::uint8_t creator = 3;
  std::optional<std::uint32_t> external{};  // default: 0100644 or 040755 in the high half
  std::optional<std::uint32_t> crc{};       // both headers
  std::optional<std::uint32_t> size{};      // uncompressed size, both headers
  std::optional<std::string> payload{};     // the stored bytes, in place of data's encoding
  bool descriptor = false;                  // flag bit 3 and a data descriptor after the data
  bool descriptorSignature = true;          // 16 bytes with its signature, or 12 without
  bool descriptorLocalValues = false;       // the local header repeats the values instead of zeros
  std::optional<std::uint32_t> descriptorCrc{};
  std::string after{};  // bytes between this entry and the next
  std::string extra{};  // extra field block, both headers
  std::optional<std::string> localName{};
  std::optional<std::uint16_t> localFlags{};
};

struct ZipLayout {
  std::string prefix{};     // bytes before the first entry
  std::string comment{};    // end record comment
  std::string beforeEnd{};  // bytes between the central directory and the end record
  std::optional<std::uint16_t> totalEntries{};
};

namespace detail {
inline void put16(std::string& out, std::uint32_t v) {
  out.push_back(static_cast<char>(v & 0xFF));
  out.push_back(static_cast<char>((v >> 8) & 0xFF));
}
inline void put32(std::string& out, std::uint32_t v) {
  put16(out, v & 0xFFFF);
  put16(out, v >> 16);
}
}  // namespace detail

// The bytes of a ZIP archive holding `items` in order.
inline std::string zipArchive(const std::vector<ZipItem>& items, const ZipLayout& layout = {}) {
  using detail::put16;
  using detail::put32;
  std::string out = layout.prefix;
  std::string central;
  for (const ZipItem& item : items) {
    const bool folder = !item.name.empty() && item.name.back() == '/';
    const std::string payload = item.payload       ? *item.payload
                                : folder           ? std::string()
                                : item.method == 8 ? deflateRaw(item.data)
                                                   : item.data;
    const std::uint32_t crc = item.crc.value_or(folder ? 0 : crcOf(item.data));
    const auto size = item.size.value_or(static_cast<std::uint32_t>(item.data.size()));
    const auto compressed = static_cast<std::uint32_t>(payload.size());
    const std::uint16_t flags = item.flags | (item.descriptor ? 0x0008 : 0);
    const std::uint16_t method = folder && !item.payload ? 0 : item.method;
    const std::uint32_t external =
        item.external.value_or(folder ? (040755u << 16) | 0x10 : 0100644u << 16);
    const auto offset = static_cast<std::uint32_t>(out.size());
    const std::string localName = item.localName.value_or(item.name);

    put32(out, 0x04034B50);
    put16(out, 20);
    put16(out, item.localFlags.value_or(flags));
    put16(out, method);
    put32(out, 0);
    const bool zeroLocal = item.descriptor && !item.descriptorLocalValues;
    put32(out, zeroLocal ? 0 : crc);
    put32(out, zeroLocal ? 0 : compressed);
    put32(out, zeroLocal ? 0 : size);
    put16(out, static_cast<std::uint32_t>(localName.size()));
    put16(out, static_cast<std::uint32_t>(item.extra.size()));
    out += localName + item.extra + payload;
    if (item.descriptor) {
      if (item.descriptorSignature) put32(out, 0x08074B50);
      put32(out, item.descriptorCrc.value_or(crc));
      put32(out, compressed);
      put32(out, size);
    }
    out += item.after;

    put32(central, 0x02014B50);
    put16(central, (static_cast<std::uint32_t>(item.creator) << 8) | 20);
    put16(central, 20);
    put16(central, flags);
    put16(central, method);
    put32(central, 0);
    put32(central, crc);
    put32(central, compressed);
    put32(central, size);
    put16(central, static_cast<std::uint32_t>(item.name.size()));
    put16(central, static_cast<std::uint32_t>(item.extra.size()));
    put16(central, 0);
    put16(central, 0);
    put16(central, 0);
    put32(central, external);
    put32(central, offset);
    central += item.name + item.extra;
  }
  const auto centralOffset = static_cast<std::uint32_t>(out.size());
  out += central + layout.beforeEnd;
  const std::uint16_t total =
      layout.totalEntries.value_or(static_cast<std::uint16_t>(items.size()));
  put32(out, 0x06054B50);
  put16(out, 0);
  put16(out, 0);
  put16(out, total);
  put16(out, total);
  put32(out, static_cast<std::uint32_t>(central.size()));
  put32(out, centralOffset);
  put16(out, static_cast<std::uint32_t>(layout.comment.size()));
  out += layout.comment;
  return out;
}

}  // namespace kivo::test
