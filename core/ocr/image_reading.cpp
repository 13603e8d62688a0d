/*
 * Turns image files into Leptonica images ready for recognition. decodeImage chooses a decoder by
 * file extension, reads the claimed size and refuses invalid or oversized images before decoding
 * pixels. HEIF-family files go through libheif into a grey image; the rest are read by Leptonica,
 * blended onto white, reduced and then turned by their EXIF orientation. Images travel as
 * PixHandle, which owns them, and a null handle passes through the helper steps until it is
 * reported as unreadable.
 */
#include "ocr/image_reading.h"

#include <leptonica/allheaders.h>
#include <libheif/heif.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <mutex>
#include <string>

#include "attachments/attachment_files.h"

namespace kivo {

namespace fs = std::filesystem;

namespace {

// Leptonica reports every refused file on standard error; our results say enough.
void quietLeptonica() {
  // The severity is a setting of the whole process, so it is set once even when several threads
  // decode at the same time.
  static std::once_flag once;
  std::call_once(once, [] { setMsgSeverity(L_SEVERITY_NONE); });
}

// A reader of bounds-checked integers in one byte order.
struct ByteReader {
  std::string_view bytes;
  bool bigEndian = true;

  // Subtracting after the first test avoids computing offset + count, which could wrap around for
  // a large offset taken from the file.
  bool has(std::size_t offset, std::size_t count) const {
    return offset <= bytes.size() && count <= bytes.size() - offset;
  }
  // Does no bounds check, so callers must call has first. The cast to unsigned char stops bytes
  // from 0x80 up from turning into huge values through sign extension.
  std::uint32_t u8(std::size_t offset) const { return static_cast<unsigned char>(bytes[offset]); }
  std::optional<std::uint32_t> u16(std::size_t offset) const {
    if (!has(offset, 2)) return std::nullopt;
    return bigEndian ? (u8(offset) << 8) | u8(offset + 1) : u8(offset) | (u8(offset + 1) << 8);
  }
  std::optional<std::uint32_t> u32(std::size_t offset) const {
    // Built from two u16 reads whose places swap with the byte order: bytes 12 34 56 78 give
    // 0x12345678 in big-endian order and 0x78563412 in little-endian order.
    auto high = u16(offset + (bigEndian ? 0 : 2)), low = u16(offset + (bigEndian ? 2 : 0));
    if (!high || !low) return std::nullopt;
    return (*high << 16) | *low;
  }
};

// The orientation tag of a TIFF structure (the body of an EXIF segment).
int tiffOrientation(std::string_view tiff) {
  // Every malformed or absent value falls back to 1, meaning no turn. The byte order mark must be
  // handled before any number is read, because it decides how all later fields are combined.
  ByteReader r{tiff};
  if (!r.has(0, 8)) return 1;
  if (tiff.substr(0, 2) == "II")
    r.bigEndian = false;
  else if (tiff.substr(0, 2) != "MM")
    return 1;
  if (r.u16(2) != 42u) return 1;
  const auto ifd = r.u32(4);
  if (!ifd) return 1;
  const auto count = r.u16(*ifd);
  if (!count) return 1;
  for (std::uint32_t i = 0; i < *count; ++i) {
    // A directory is a two-byte count followed by 12-byte entries: with the directory at 8, entry
    // 1 starts at 8 + 2 + 12 = 22. The count is not trusted by itself; the first entry outside the
    // bytes ends the search.
    const std::size_t entry = static_cast<std::size_t>(*ifd) + 2 + 12 * static_cast<std::size_t>(i);
    if (!r.has(entry, 12)) return 1;
    if (r.u16(entry) != 0x0112u) continue;
    // One SHORT, stored in the first two bytes of the value field.
    if (r.u16(entry + 2) != 3u || r.u32(entry + 4) != 1u) return 1;
    const auto value = r.u16(entry + 8);
    return value && *value >= 1 && *value <= 8 ? static_cast<int>(*value) : 1;
  }
  return 1;
}

std::string leadingBytes(const fs::path& path, std::size_t count) {
  std::ifstream in(path, std::ios::binary);
  std::string bytes(count, '\0');
  in.read(bytes.data(), static_cast<std::streamsize>(count));
  // A file shorter than count leaves gcount at the bytes actually read, and one that cannot be
  // opened gives an empty string.
  bytes.resize(static_cast<std::size_t>(std::max<std::streamsize>(in.gcount(), 0)));
  return bytes;
}

// The size an image of w × h is reduced to so that its longer side is at most `edge`.
std::pair<int, int> fittedSize(int width, int height, int edge) {
  // With an edge of 2500, 4000 × 3000 scales by 0.625 to 2500 × 1875. The floor of 1 matters for
  // thin images: 10000 × 1 would otherwise round to a height of 0.
  const int longer = std::max(width, height);
  if (longer <= edge) return {width, height};
  const double scale = static_cast<double>(edge) / longer;
  return {std::max(1, static_cast<int>(std::lround(width * scale))),
          std::max(1, static_cast<int>(std::lround(height * scale)))};
}

// Consumes its argument: an image that already fits is handed back without a copy, otherwise the
// original is freed once the scaled one exists.
PixHandle fitted(PixHandle pix, int edge) {
  if (!pix) return pix;
  const int width = pixGetWidth(pix.get()), height = pixGetHeight(pix.get());
  const auto [w, h] = fittedSize(width, height, edge);
  if (w == width && h == height) return pix;
  return PixHandle(pixScaleToSize(pix.get(), w, h));
}

// Transparent pixels read as black; recognition needs them white.
PixHandle opaque(PixHandle pix) {
  // Only 32-bit images with four samples carry alpha; for others the handle is returned as it
  // came.
  if (!pix || pixGetDepth(pix.get()) != 32 || pixGetSpp(pix.get()) != 4) return pix;
  return PixHandle(pixAlphaBlendUniform(pix.get(), 0xffffff00));
}

// An 8-bit grey image whose pixel at (x, y) is grey(x, y).
template <class Grey>
PixHandle greyPixels(int width, int height, Grey grey) {
  if (width < 1 || height < 1) return nullptr;
  PixHandle pix(pixCreate(width, height, 8));
  if (!pix) return pix;
  l_uint32* lines = pixGetData(pix.get());
  const int wpl = pixGetWpl(pix.get());
  for (int y = 0; y < height; ++y) {
    // Leptonica counts a row's length in 32-bit words, not bytes, and packs pixels within those
    // words. SET_DATA_BYTE finds the right byte on either machine byte order, so rows cannot
    // simply be copied in as bytes.
    l_uint32* line = lines + static_cast<std::ptrdiff_t>(y) * wpl;
    for (int x = 0; x < width; ++x) SET_DATA_BYTE(line, x, grey(x, y));
  }
  return pix;
}

bool isHeifFamily(const fs::path& path) {
  const std::string extension = lowercasedExtension(path);
  return extension == "heic" || extension == "heif" || extension == "avif";
}

// Owns the three libheif objects so that each early return in decodeHeif frees whatever was
// created so far. Copying it would release them twice.
struct HeifContext {
  heif_context* context = heif_context_alloc();
  heif_image_handle* handle = nullptr;
  heif_image* image = nullptr;
  ~HeifContext() {
    if (image) heif_image_release(image);
    if (handle) heif_image_handle_release(handle);
    if (context) heif_context_free(context);
  }
};

// What decoding gives for an image its header size rules out; nothing when it may be decoded.
std::optional<DecodedImage> refusedBySize(std::int64_t width, std::int64_t height,
                                          std::int64_t maxPixels) {
  switch (checkPixelCount(width, height, maxPixels)) {
    case PixelCountCheck::invalid:
      return DecodedImage{};
    case PixelCountCheck::tooLarge:
      return DecodedImage{DecodedImage::Kind::tooLarge, nullptr};
    case PixelCountCheck::within:
      break;
  }
  return std::nullopt;
}

DecodedImage decodeHeif(const fs::path& path, std::int64_t maxPixels, int maxEdge) {
  HeifContext heif;
  // The order matters: each call needs what the one before it produced, and the first failure
  // stops the chain.
  if (!heif.context ||
      heif_context_read_from_file(heif.context, path.c_str(), nullptr).code != heif_error_Ok ||
      heif_context_get_primary_image_handle(heif.context, &heif.handle).code != heif_error_Ok)
    return {};
  const int width = heif_image_handle_get_width(heif.handle);
  const int height = heif_image_handle_get_height(heif.handle);
  // DecodedImage holds a unique handle and cannot be copied, so the refusal is moved out of the
  // optional.
  if (auto refused = refusedBySize(width, height, maxPixels)) return std::move(*refused);
  // The decoder applies the file's rotation and mirroring itself.
  if (heif_decode_image(heif.handle, &heif.image, heif_colorspace_RGB, heif_chroma_interleaved_RGB,
                        nullptr)
          .code != heif_error_Ok)
    return {};
  int stride = 0;
  const std::uint8_t* rgb =
      heif_image_get_plane_readonly(heif.image, heif_channel_interleaved, &stride);
  // The loop bounds come from the decoded plane, the buffer that is about to be read, rather than
  // from the header.
  const int w = heif_image_get_width(heif.image, heif_channel_interleaved);
  const int h = heif_image_get_height(heif.image, heif_channel_interleaved);
  if (!rgb || w < 1 || h < 1) return {};
  PixHandle pix = greyPixels(w, h, [&](int x, int y) {
    // Rows may be padded, so they are stepped by the stride and not by 3 × width. The grey weights
    // add up to 1000: white stays 255, and pure red becomes 255 × 299 / 1000 = 76.
    const std::uint8_t* rgb3 = rgb + static_cast<std::ptrdiff_t>(y) * stride + 3 * x;
    return (rgb3[0] * 299 + rgb3[1] * 587 + rgb3[2] * 114) / 1000;
  });
  if (!pix) return {};
  PixHandle result = fitted(std::move(pix), maxEdge);
  if (!result) return {};
  return {DecodedImage::Kind::image, std::move(result)};
}

}  // namespace

void PixRelease::operator()(Pix* pix) const noexcept { pixDestroy(&pix); }

std::string lowercasedExtension(const fs::path& file) {
  std::string extension = AttachmentFiles::splitExtension(file.filename().string()).second;
  for (char& c : extension) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return extension;
}

// Walks the segments after the start marker until an EXIF segment, the end of the headers or the
// end of the bytes. Other segments that share the 0xE1 marker but lack the EXIF prefix are stepped
// over.
int jpegExifOrientation(std::string_view bytes) noexcept {
  ByteReader r{bytes};
  if (!r.has(0, 2) || r.u16(0) != 0xFFD8u) return 1;
  std::size_t at = 2;
  while (r.has(at, 4)) {
    if (r.u8(at) != 0xFF) return 1;
    const std::uint32_t marker = r.u8(at + 1);
    if (marker == 0xFF) {  // fill byte
      ++at;
      continue;
    }
    // Start of scan or end of image: the headers are over.
    if (marker == 0xDA || marker == 0xD9) return 1;
    // The length counts its own two bytes but not the marker. A segment at 2 with length 16 thus
    // has a 14-byte body starting at 6, and the next segment begins at 2 + 2 + 16 = 20.
    const std::uint32_t length = *r.u16(at + 2);
    if (length < 2 || !r.has(at + 2, length)) return 1;
    const std::string_view body = bytes.substr(at + 4, length - 2);
    if (marker == 0xE1 && body.substr(0, 6) == std::string_view("Exif\0\0", 6))
      return tiffOrientation(body.substr(6));
    at += 2 + length;
  }
  return 1;
}

PixelCountCheck checkPixelCount(std::int64_t width, std::int64_t height,
                                std::int64_t maxPixels) noexcept {
  if (width < 1 || height < 1) return PixelCountCheck::invalid;
  std::int64_t area = 0;
  // The limit itself is allowed: with 50,000,000 pixels, 10000 × 5000 passes and 10000 × 5001 does
  // not.
  if (__builtin_mul_overflow(width, height, &area) || area > maxPixels)
    return PixelCountCheck::tooLarge;
  return PixelCountCheck::within;
}

std::optional<ImageSize> imageHeaderSize(std::string_view bytes) noexcept {
  quietLeptonica();
  l_int32 format = 0, width = 0, height = 0, bps = 0, spp = 0, colormap = 0;
  if (bytes.empty() ||
      pixReadHeaderMem(reinterpret_cast<const l_uint8*>(bytes.data()), bytes.size(), &format,
                       &width, &height, &bps, &spp, &colormap) != 0)
    return std::nullopt;
  return ImageSize{width, height};
}

DecodedImage decodeImage(const fs::path& path, std::int64_t maxPixels, int maxEdge) {
  quietLeptonica();
  if (isHeifFamily(path)) return decodeHeif(path, maxPixels, maxEdge);
  l_int32 format = 0, width = 0, height = 0, bps = 0, spp = 0, colormap = 0;
  if (pixReadHeader(path.c_str(), &format, &width, &height, &bps, &spp, &colormap) != 0) return {};
  if (auto refused = refusedBySize(width, height, maxPixels)) return std::move(*refused);
  // Capping the edge at the image's own longer side keeps a small JPEG from being reduced while it
  // is read.
  const int edge = std::min(maxEdge, std::max(width, height));
  PixHandle pix;
  int orientation = 1;
  if (format == IFF_JFIF_JPEG) {
    // The decoder reduces by 2, 4 or 8 while it reads; it never goes below the wanted edge.
    int reduction = 1;
    while (reduction < 8 && std::max(width, height) / (reduction * 2) >= edge) reduction *= 2;
    // For 12000 × 9000 and an edge of 2500 the reduction stops at 4, since 12000 / 8 = 1500 would
    // fall below the edge. The decoder then yields about 3000 × 2250, and the exact scaling to
    // 2500 × 1875 follows.
    pix.reset(pixReadJpeg(path.c_str(), 0, reduction, nullptr, 0));
    // EXIF lives in the first segments, each at most 64 KiB.
    orientation = jpegExifOrientation(leadingBytes(path, 256 * 1024));
  } else {
    pix.reset(pixRead(path.c_str()));
  }
  // Blending comes before scaling so that hidden colours under transparent pixels do not mix into
  // their neighbours. Turning comes last, on fewer pixels; a quarter turn swaps the sides but
  // leaves the longer one within the edge.
  pix = fitted(opaque(std::move(pix)), edge);
  pix = orientedImage(std::move(pix), orientation);
  if (!pix) return {};
  return {DecodedImage::Kind::image, std::move(pix)};
}

PixHandle orientedImage(PixHandle pix, int orientation) {
  if (!pix) return pix;
  // Clockwise quarter turns, then whether to mirror left to right.
  static constexpr int kQuads[9] = {0, 0, 0, 2, 2, 1, 1, 3, 3};
  static constexpr bool kMirror[9] = {false, false, true, false, true, true, false, true, false};
  // The tables are indexed by orientation, with slot 0 unused, so this check also guards the
  // lookups. Orientation 6 is one clockwise quarter turn; 4 is a half turn plus a mirror, which
  // amounts to a top-to-bottom flip.
  if (orientation < 1 || orientation > 8) return pix;
  if (kQuads[orientation] != 0) pix.reset(pixRotateOrth(pix.get(), kQuads[orientation]));
  if (pix && kMirror[orientation]) pix.reset(pixFlipLR(nullptr, pix.get()));
  return pix;
}

PixHandle greyImage(const unsigned char* data, int width, int height, int bytesPerRow) {
  if (!data) return nullptr;
  // Rows are bytesPerRow apart, which may exceed the width. The pixels are copied, so the source
  // buffer need not outlive the call.
  return greyPixels(width, height, [&](int x, int y) {
    return data[static_cast<std::ptrdiff_t>(y) * bytesPerRow + x];
  });
}

}  // namespace kivo
