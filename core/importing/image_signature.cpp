#include "importing/image_signature.h"

#include <array>
#include <cstdint>

namespace kivo {
namespace {

std::uint32_t littleEndian32(std::string_view bytes, std::size_t at) {
  std::uint32_t value = 0;
  for (std::size_t i = 0; i < 4; ++i)
    value |= static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + i])) << (8 * i);
  return value;
}

// A BMP file header is followed by one of the known info header sizes.
bool isBitmap(std::string_view bytes) {
  if (bytes.size() < 26 || !bytes.starts_with("BM")) return false;
  const std::uint32_t infoSize = littleEndian32(bytes, 14);
  return infoSize == 12 || infoSize == 40 || infoSize == 52 || infoSize == 56 || infoSize == 64 ||
         infoSize == 108 || infoSize == 124;
}

std::optional<std::string> isoMediaImage(std::string_view bytes) {
  if (bytes.size() < 12 || bytes.substr(4, 4) != "ftyp") return std::nullopt;
  const std::string_view brand = bytes.substr(8, 4);
  static constexpr std::array<std::string_view, 6> heic = {"heic", "heix", "hevc",
                                                           "hevx", "heim", "heis"};
  for (std::string_view b : heic)
    if (brand == b) return "heic";
  if (brand == "mif1" || brand == "msf1") return "heif";
  return std::nullopt;
}

}  // namespace

std::optional<std::string> recognizedImageExtension(std::string_view bytes) {
  if (bytes.starts_with("\x89PNG\r\n\x1A\n")) return "png";
  if (bytes.starts_with("\xFF\xD8\xFF")) return "jpeg";
  if (bytes.starts_with("GIF87a") || bytes.starts_with("GIF89a")) return "gif";
  if (bytes.starts_with(std::string_view("II*\0", 4)) ||
      bytes.starts_with(std::string_view("MM\0*", 4)))
    return "tiff";
  if (isBitmap(bytes)) return "bmp";
  if (bytes.size() >= 12 && bytes.starts_with("RIFF") && bytes.substr(8, 4) == "WEBP")
    return "webp";
  return isoMediaImage(bytes);
}

}  // namespace kivo
