// A flat RTFD package: one file that holds a package's entries, each name and contents led by
// its length.

#include <cstdint>

#include "importing/rtf_reader.h"

namespace kivo {

bool RTFReader::isFlatPackage(std::string_view bytes) noexcept {
  return bytes.starts_with(std::string_view("rtfd\0\0\0\0", 8));
}

std::optional<std::vector<RTFReader::FlatEntry>> RTFReader::flatPackageEntries(
    std::string_view bytes) {
  if (!isFlatPackage(bytes)) return std::nullopt;
  std::size_t at = 8;
  const auto number = [&]() -> std::optional<std::size_t> {
    if (bytes.size() - at < 4) return std::nullopt;
    std::uint32_t value = 0;
    for (int i = 3; i >= 0; --i)
      value = (value << 8) | static_cast<unsigned char>(bytes[at + static_cast<std::size_t>(i)]);
    at += 4;
    return value;
  };
  const auto piece = [&]() -> std::optional<std::string_view> {
    const std::optional<std::size_t> length = number();
    if (!length || bytes.size() - at < *length) return std::nullopt;
    const std::string_view part = bytes.substr(at, *length);
    at += *length;
    return part;
  };
  const std::optional<std::size_t> count = number();
  // Every entry takes at least eight bytes: a count beyond that is no package.
  if (!count || *count > (bytes.size() - at) / 8) return std::nullopt;
  std::vector<FlatEntry> entries(*count);
  for (FlatEntry& entry : entries) {
    const std::optional<std::string_view> name = piece();
    if (!name) return std::nullopt;
    entry.name = std::string(*name);
  }
  for (FlatEntry& entry : entries) {
    const std::optional<std::string_view> contents = piece();
    if (!contents) return std::nullopt;
    entry.contents = *contents;
  }
  if (at != bytes.size()) return std::nullopt;
  return entries;
}

}  // namespace kivo
