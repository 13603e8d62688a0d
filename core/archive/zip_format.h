#pragma once

#include <cstddef>
#include <cstdint>

// What every ZIP reader and writer here shares: the record signatures and fixed sizes, and
// reading little-endian integers.
namespace kivo::zip {

inline constexpr std::uint32_t localSignature = 0x04034B50;
inline constexpr std::uint32_t centralSignature = 0x02014B50;
inline constexpr std::uint32_t endSignature = 0x06054B50;
inline constexpr std::uint32_t descriptorSignature = 0x08074B50;
inline constexpr std::uint32_t zip64EndSignature = 0x06064B50;
inline constexpr std::uint32_t zip64LocatorSignature = 0x07064B50;

inline constexpr std::size_t endRecordBytes = 22;
inline constexpr std::size_t centralRecordBytes = 46;
inline constexpr std::size_t localHeaderBytes = 30;

inline std::uint16_t read16(const char* p) noexcept {
  const auto* b = reinterpret_cast<const unsigned char*>(p);
  return static_cast<std::uint16_t>(b[0] | (b[1] << 8));
}
inline std::uint32_t read32(const char* p) noexcept {
  return static_cast<std::uint32_t>(read16(p)) | (static_cast<std::uint32_t>(read16(p + 2)) << 16);
}
inline std::uint64_t read64(const char* p) noexcept {
  return static_cast<std::uint64_t>(read32(p)) | (static_cast<std::uint64_t>(read32(p + 4)) << 32);
}

}  // namespace kivo::zip
