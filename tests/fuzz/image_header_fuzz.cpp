// Input: the first bytes of an image attachment as anyone may send it (any bytes). The
// orientation reader must stay inside the bytes and give 1 to 8; the header reader must give
// a size only when it read one, and the pixel gate must decide on any size without overflow.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "ocr/image_reading.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const int orientation = kivo::jpegExifOrientation(bytes);
  if (orientation < 1 || orientation > 8) std::abort();

  if (const auto header = kivo::imageHeaderSize(bytes)) {
    const auto check = kivo::checkPixelCount(header->width, header->height, 50'000'000);
    if ((header->width < 1 || header->height < 1) != (check == kivo::PixelCountCheck::invalid))
      std::abort();
  }
  // Sizes at the edges of the range, taken from the input.
  if (size >= 16) {
    std::int64_t width = 0, height = 0;
    for (int i = 0; i < 8; ++i) {
      width = width << 8 | data[i];
      height = height << 8 | data[8 + i];
    }
    const auto check = kivo::checkPixelCount(width, height, 50'000'000);
    if (check == kivo::PixelCountCheck::within &&
        (width < 1 || height < 1 || width > 50'000'000 / height))
      std::abort();
  }
  return 0;
}
