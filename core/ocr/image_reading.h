#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

struct Pix;  // Leptonica's image

namespace kivo {

struct PixRelease {
  void operator()(Pix* pix) const noexcept;
};
using PixHandle = std::unique_ptr<Pix, PixRelease>;

// The extension of a file name, lower-cased ("" when it has none).
std::string lowercasedExtension(const std::filesystem::path& file);

// The EXIF orientation (1 to 8) in the header of JPEG bytes; 1 when there is none or the header
// is malformed. Reads nothing outside `bytes`.
int jpegExifOrientation(std::string_view bytes) noexcept;

// An image size against the pixel limit, checked before anything is decoded. Sizes below 1 are
// invalid; an area too large to compute counts as too large.
enum class PixelCountCheck { within, tooLarge, invalid };
PixelCountCheck checkPixelCount(std::int64_t width, std::int64_t height,
                                std::int64_t maxPixels) noexcept;

struct ImageSize {
  std::int64_t width = 0;
  std::int64_t height = 0;
};
// The pixel size an image's header claims, from its bytes; nothing when no header is readable.
std::optional<ImageSize> imageHeaderSize(std::string_view bytes) noexcept;

// An image decoded for recognition: at most `maxEdge` pixels on its longer side (never
// enlarged), its orientation applied.
struct DecodedImage {
  enum class Kind { image, tooLarge, unreadable };
  Kind kind = Kind::unreadable;
  PixHandle pix;
};
DecodedImage decodeImage(const std::filesystem::path& path, std::int64_t maxPixels, int maxEdge);

// The image turned as an EXIF orientation asks (1 leaves it as it is).
PixHandle orientedImage(PixHandle pix, int orientation);

// An 8-bit grey image copied from rows of grey bytes.
PixHandle greyImage(const unsigned char* data, int width, int height, int bytesPerRow);

}  // namespace kivo
