/*
 * Checks that words in images and PDF pages are recognised, and that damaged, oversized or
 * unsupported files end in a result kind. The first tests call static helpers and image header
 * readers directly: file kinds, digests, render sizes, the pixel limit and the Exif orientation.
 * The later ones run the extractor on real files in a temporary folder owned by the fixture. The
 * JPEG builder serves both halves: it feeds the orientation reader and supplies the segment
 * spliced into a rendered JPEG. Recognition is compared as a lower-cased substring, so extra text
 * around the word fails nothing.
 */
#include "ocr/attachment_text_extractor.h"

#include <gtest/gtest.h>
#include <leptonica/allheaders.h>
#include <libheif/heif.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <random>
#include <string>
#include <vector>

#include "crypto/digest.h"
#include "ocr/image_reading.h"
#include "ocr/ocr_library.h"

using namespace kivo;
using namespace kivo::test;

// Font lookup while poppler renders, and the HEVC encoder that makes a fixture, keep small
// allocations for the life of the process; the leak checker of sanitized builds ignores them.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libfontconfig.so\nleak:libx265.so\n";
}

namespace {

using Kind = OCRResult::Kind;

std::string lowered(std::string text) {
  // std::tolower is undefined for negative values other than EOF, so a char above 0x7F has to pass
  // through unsigned char first.
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

TEST(AttachmentTextExtractorKinds, ComeFromTheLowerCasedExtension) {
  using FileKind = AttachmentTextExtractor::FileKind;
  // The last extension decides, in either letter case: "a.png.txt" is a text file. "png" has no
  // dot, and ".png" counts as a bare name without an extension, so neither has a kind.
  const std::vector<std::pair<const char*, std::optional<FileKind>>> cases = {
      {"a.pdf", FileKind::pdf},    {"a.PDF", FileKind::pdf},    {"a.png", FileKind::image},
      {"a.JPeG", FileKind::image}, {"a.heic", FileKind::image}, {"a.avif", FileKind::image},
      {"a.svg", std::nullopt},     {"a.txt", std::nullopt},     {"a.xlsx", std::nullopt},
      {"png", std::nullopt},       {".png", std::nullopt},      {"a.png.txt", std::nullopt},
  };
  for (const auto& [name, kind] : cases) {
    SCOPED_TRACE(name);
    EXPECT_EQ(AttachmentTextExtractor::fileKind(name), kind);
    EXPECT_EQ(AttachmentTextExtractor::supports(name), kind.has_value());
  }
}

TEST(AttachmentTextExtractorDigest, HashesTheWholeFileAcrossPieces) {
  TempDir dir;
  // Three MiB plus 17 bytes leaves an uneven tail, so a reader that drops the last short piece, or
  // hashes a full buffer for it, gets a different digest.
  std::string bytes(3 * 1'048'576 + 17, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7);
  writeBytes(dir.path() / "big.bin", bytes);
  EXPECT_EQ(AttachmentTextExtractor::sha256(dir.path() / "big.bin"), sha256Hex(bytes));
  writeBytes(dir.path() / "empty.bin", "");
  // An empty file still has a digest, that of zero bytes; a file that cannot be found has none.
  // Callers can tell the two apart.
  EXPECT_EQ(AttachmentTextExtractor::sha256(dir.path() / "empty.bin"), sha256Hex(""));
  EXPECT_EQ(AttachmentTextExtractor::sha256(dir.path() / "none.bin"), std::nullopt);
}

TEST(AttachmentTextExtractorRendering, FitsTheLongerSideAndTurnsSidewaysPages) {
  using Size = AttachmentTextExtractor::RenderSize;
  struct Case {
    double width, height;
    int rotation;
    std::optional<Size> expected;
  };
  // The scale is the limit divided by the longer side, but at most 2. For 600x300, 2500/600 is
  // about 4.17 and is cut to 2, giving 1200x600; for 5000x2500 it is 0.5. A side that comes out
  // below one pixel becomes 1, which is also how -5 ends: the longer side, 10, still gives a
  // usable scale. With 0x0 there is no scale, hence no size.
  const std::vector<Case> cases = {
      {600, 300, 0, Size{1200, 600, 2.0}},     // small pages are enlarged twice at most
      {5000, 2500, 0, Size{2500, 1250, 0.5}},  // large ones fit 2500 pixels
      {600, 300, 90, Size{600, 1200, 2.0}},    // a quarter turn exchanges the sides
      {300, 600, 270, Size{1200, 600, 2.0}},
      {600, 300, 180, Size{1200, 600, 2.0}},
      {0.1, 0.2, 0, Size{1, 1, 2.0}},  // never below one pixel
      {0, 0, 0, std::nullopt},
      {-5, 10, 0, Size{1, 20, 2.0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
    EXPECT_EQ(AttachmentTextExtractor::renderSize(c.width, c.height, c.rotation, 2500.0),
              c.expected);
  }
}

TEST(ImageReading, PixelCountGateDecidesBeforeDecoding) {
  struct Case {
    std::int64_t width, height;
    PixelCountCheck expected;
  };
  // The limit is inclusive: 10,000 x 5,000 is exactly 50,000,000, and one more row adds 10,000
  // pixels. A side of zero or less is invalid, not small. INT64_MAX x 2 would overflow a signed
  // product, so it has to count as too large without being multiplied out.
  const std::vector<Case> cases = {
      {10'000, 5'000, PixelCountCheck::within},  {10'000, 5'001, PixelCountCheck::tooLarge},
      {0, 5, PixelCountCheck::invalid},          {5, -1, PixelCountCheck::invalid},
      {INT64_MAX, 2, PixelCountCheck::tooLarge},  // an area that cannot be computed
  };
  for (const auto& c : cases)
    EXPECT_EQ(checkPixelCount(c.width, c.height, 50'000'000), c.expected)
        << c.width << "x" << c.height;
  // The size is taken from what the header claims, so 3.6 billion pixels can be turned down
  // without allocating memory for them.
  const auto claimed = imageHeaderSize(pngClaiming(60'000, 60'000));
  ASSERT_TRUE(claimed);
  EXPECT_EQ(claimed->width, 60'000);
  EXPECT_EQ(imageHeaderSize("not an image"), std::nullopt);
}

// A JPEG start, an APP1 segment holding a TIFF structure with one orientation entry, and the
// start of scan.
std::string jpegWithOrientation(int orientation, bool littleEndian) {
  // Two bytes in the chosen order: 0x0112 becomes 12 01 in little endian and 01 12 in big endian.
  auto u16 = [&](unsigned v) {
    return littleEndian ? std::string{char(v & 0xFF), char(v >> 8)}
                        : std::string{char(v >> 8), char(v & 0xFF)};
  };
  // Both the halves and the bytes within them change order, so 8 becomes 08 00 00 00 or 00 00 00
  // 08.
  auto u32 = [&](unsigned v) {
    return littleEndian ? u16(v & 0xFFFF) + u16(v >> 16) : u16(v >> 16) + u16(v & 0xFFFF);
  };
  // The header takes 8 bytes, and its offset of 8 points right behind itself to a directory with
  // one entry. That entry is tag, type 3 (a 16-bit number), count 1 and a four-byte value field. A
  // 16-bit value sits in the first two bytes of the field in both byte orders, so the padding
  // follows it. The closing zero says that no further directory exists. Together this makes 26
  // bytes.
  std::string tiff = (littleEndian ? "II" : "MM") + u16(42) + u32(8) + u16(1) + u16(0x0112) +
                     u16(3) + u32(1) + u16(static_cast<unsigned>(orientation)) + u16(0) + u32(0);
  // The explicit length keeps the two zero bytes after "Exif"; a plain literal would end at the
  // first of them.
  std::string body = std::string("Exif\0\0", 6) + tiff;
  // A JPEG segment length counts its own two bytes but not the marker: 6 + 26 + 2 = 34, written
  // high byte first even when the TIFF part is little endian.
  const unsigned length = static_cast<unsigned>(body.size() + 2);
  return std::string("\xFF\xD8\xFF\xE1", 4) + char(length >> 8) + char(length & 0xFF) + body +
         std::string("\xFF\xDA", 2);
}

TEST(ImageReading, ExifOrientationIsReadWithinBounds) {
  for (int orientation = 1; orientation <= 8; ++orientation) {
    EXPECT_EQ(jpegExifOrientation(jpegWithOrientation(orientation, false)), orientation);
    EXPECT_EQ(jpegExifOrientation(jpegWithOrientation(orientation, true)), orientation);
  }
  const std::string whole = jpegWithOrientation(6, false);
  // Every cut inside the segment reads as "no orientation", never past the end.
  for (std::size_t n = 0; n < whole.size() - 2; ++n)
    EXPECT_EQ(jpegExifOrientation(whole.substr(0, n)), 1) << n;
  // The whole string has 40 bytes. The first 38 hold the complete segment, so the orientation can
  // be read although the scan marker is cut off.
  EXPECT_EQ(jpegExifOrientation(whole.substr(0, whole.size() - 2)), 6);
  // Exif defines orientations 1 to 8; any other value, like data that is no JPEG, falls back to 1,
  // the upright position.
  EXPECT_EQ(jpegExifOrientation(jpegWithOrientation(9, false)), 1);
  EXPECT_EQ(jpegExifOrientation("\x89PNG"), 1);
}

// GoogleTest builds a new fixture object for each test, so the folder starts empty and hooks set
// on the extractor do not carry over.
class ExtractorFiles : public ::testing::Test {
 protected:
  TempDir dir;
  AttachmentTextExtractor extractor;
  std::filesystem::path put(const std::string& name, const std::string& bytes) {
    writeBytes(dir.path() / name, bytes);
    return dir.path() / name;
  }
};

TEST_F(ExtractorFiles, RecognisesTheWordOfARenderedImage) {
  // This image is shared by the whole test program, so tests read it or copy its bytes and must
  // not change it.
  const auto& fixture = QuittungFixture::shared();
  const OCRResult result = extractor.extract(fixture.png);
  ASSERT_EQ(result.kind, Kind::text);
  EXPECT_NE(lowered(result.text).find("quittung"), std::string::npos) << result.text;
  EXPECT_EQ(result.sha256, AttachmentTextExtractor::sha256(fixture.png));
  EXPECT_EQ(result.byteSize, static_cast<std::int64_t>(std::filesystem::file_size(fixture.png)));
  // A known digest is taken as it is.
  EXPECT_EQ(extractor.extract(fixture.png, std::string(64, 'a')).sha256, std::string(64, 'a'));
}

TEST_F(ExtractorFiles, RecognisesAJpegTurnedByItsOrientation) {
  // The page rendered sideways, with an orientation tag that turns it back upright.
  const auto pdf = put("side.pdf", onePagePDF({"Quittung"}, 300, 100, 36, 90));
  renderPage(pdf, dir.path() / "side.jpg", 144, "jpeg");
  std::string jpeg = readBytes(dir.path() / "side.jpg");
  // Of the builder's 40 bytes, substr(2, 36) drops the start marker and the scan marker, as the
  // rendered JPEG has its own. Position 2 is right behind that file's start marker.
  const std::string app1 = jpegWithOrientation(8, false);
  jpeg.insert(2, app1.substr(2, app1.size() - 4));  // the APP1 segment after the start marker
  const auto file = put("turned.jpg", jpeg);
  const OCRResult result = extractor.extract(file);
  ASSERT_EQ(result.kind, Kind::text);
  EXPECT_NE(lowered(result.text).find("quittung"), std::string::npos) << result.text;
}

// Encodes an image file in a HEIF container (HEVC or AV1); false when libheif has no encoder.
bool encodeHeif(const std::filesystem::path& source, const std::filesystem::path& out,
                heif_compression_format format) {
  Pix* read = pixRead(source.c_str());
  // The 32-bit form holds one pixel per word, which the index y * wpl + x below relies on. The
  // source is released whether or not the conversion worked, and a file that cannot be read ends
  // in false.
  Pix* pix = read ? pixConvertTo32(read) : nullptr;
  pixDestroy(&read);
  if (!pix) return false;
  const int w = pixGetWidth(pix), h = pixGetHeight(pix), wpl = pixGetWpl(pix);
  heif_image* image = nullptr;
  heif_image_create(w, h, heif_colorspace_RGB, heif_chroma_interleaved_RGB, &image);
  heif_image_add_plane(image, heif_channel_interleaved, w, h, 8);
  int stride = 0;
  // The stride is in bytes and may exceed 3 * w because rows can be padded, while wpl counts
  // 32-bit words of the source. Each side therefore needs its own row step: pixel (2, 1) goes to
  // plane + stride + 6.
  std::uint8_t* plane = heif_image_get_plane(image, heif_channel_interleaved, &stride);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      l_int32 r = 0, g = 0, b = 0;
      extractRGBValues(pixGetData(pix)[y * wpl + x], &r, &g, &b);
      std::uint8_t* p = plane + y * stride + 3 * x;
      p[0] = static_cast<std::uint8_t>(r), p[1] = static_cast<std::uint8_t>(g);
      p[2] = static_cast<std::uint8_t>(b);
    }
  pixDestroy(&pix);
  heif_context* context = heif_context_alloc();
  heif_encoder* encoder = nullptr;
  // A missing encoder, a failed encoding and a failed write all end in false. The branches join
  // again below, so image and context are freed on each of these paths.
  bool written =
      heif_context_get_encoder_for_format(context, format, &encoder).code == heif_error_Ok;
  if (written) {
    heif_encoder_set_lossy_quality(encoder, 90);
    // The file is written only after encoding succeeded, since the context holds no image before
    // that.
    written = heif_context_encode_image(context, image, encoder, nullptr, nullptr).code ==
                  heif_error_Ok &&
              heif_context_write_to_file(context, out.c_str()).code == heif_error_Ok;
    heif_encoder_release(encoder);
  }
  heif_image_release(image);
  heif_context_free(context);
  return written;
}

TEST_F(ExtractorFiles, RecognisesHeicAndAvifImages) {
  const auto& fixture = QuittungFixture::shared();
  const std::vector<std::pair<const char*, heif_compression_format>> formats = {
      {"photo.heic", heif_compression_HEVC}, {"photo.avif", heif_compression_AV1}};
  for (const auto& [name, format] : formats) {
    SCOPED_TRACE(name);
    const auto file = dir.path() / name;
    // An assertion, not a skip: where libheif lacks one of the two encoders, this test fails.
    ASSERT_TRUE(encodeHeif(fixture.png, file, format));
    const OCRResult result = extractor.extract(file);
    ASSERT_EQ(result.kind, Kind::text);
    EXPECT_NE(lowered(result.text).find("quittung"), std::string::npos) << result.text;
  }
}

TEST_F(ExtractorFiles, ReadsPdfPageTextAndRecognisesPagesWithTooLittle) {
  std::atomic<int> rendered{0};
  // The hook refers to a local counter, so the extractor must not run again after this test body
  // has returned.
  extractor.pageRendered = [&](int) { ++rendered; };
  struct Case {
    std::string text;
    bool renders;
  };
  // 15 and 16 characters that are not white space.
  const std::vector<Case> cases = {{"Quittung Nummer1", true}, {"Quittung Nummer12", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // Both cases share the hook, so the count starts again for each.
    rendered = 0;
    const auto file = put("page.pdf", onePagePDF({c.text}, 400, 100, 24));
    const OCRResult result = extractor.extract(file);
    ASSERT_EQ(result.kind, Kind::text);
    EXPECT_NE(lowered(result.text).find("quittung"), std::string::npos) << result.text;
    // Both cases find the word, so the text alone does not show where it came from. The render
    // count does: 15 characters lead to one rendered page, 16 are enough to use the text of the
    // PDF.
    EXPECT_EQ(rendered.load(), c.renders ? 1 : 0);
  }
}

TEST_F(ExtractorFiles, OutsideFilesGiveResultsNotCrashes) {
  const auto& fixture = QuittungFixture::shared();
  const std::string png = readBytes(fixture.png);
  // The fixed seed gives the same noise in every run, so a failure can be repeated.
  std::mt19937 random(7);
  std::string noise(4096, '\0');
  for (char& c : noise) c = static_cast<char>(random());
  struct Case {
    const char* name;
    std::string bytes;
    Kind expected;
  };
  // Damaged or misnamed content of a supported kind fails, a claimed size over the pixel limit is
  // skipped, and an extension without a kind gives none.
  const std::vector<Case> cases = {
      {"truncated.png", png.substr(0, png.size() / 2), Kind::failed},
      {"random.pdf", noise, Kind::failed},
      {"huge.png", pngClaiming(60'000, 60'000), Kind::skipped},
      {"text-named.png", "just some words", Kind::failed},
      {"empty.pdf", "", Kind::failed},
      {"notes.txt", "Quittung", Kind::none},
      {"drawing.svg", "<svg/>", Kind::none},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const OCRResult result = extractor.extract(put(c.name, c.bytes));
    EXPECT_EQ(result.kind, c.expected);
    // For unsupported kinds the digest is absent as well, which sets this "none" apart from that
    // of a blank page.
    if (c.expected == Kind::none) {
      EXPECT_EQ(result.sha256, std::nullopt);
    }
  }
  // A path with nothing behind it is missing, whereas a folder or a symbolic link is failed. The
  // link points to an image that is readable on its own, so the failure shows that links are not
  // followed.
  EXPECT_EQ(extractor.extract(dir.path() / "gone.png").kind, Kind::missing);
  std::filesystem::create_directory(dir.path() / "folder.png");
  EXPECT_EQ(extractor.extract(dir.path() / "folder.png").kind, Kind::failed);
  std::filesystem::create_symlink(fixture.png, dir.path() / "link.png");
  EXPECT_EQ(extractor.extract(dir.path() / "link.png").kind, Kind::failed);
}

TEST_F(ExtractorFiles, FileSizeLimitIsCheckedBeforeReading) {
  // Sparse files: only their size matters, as nothing of them is read.
  const auto atLimit = dir.path() / "at.png";
  const auto over = dir.path() / "over.png";
  writeBytes(atLimit, "");
  writeBytes(over, "");
  // truncate needs an existing file, hence the empty writes above. It extends the file without
  // storing data, so the size is reached at little cost in disk space.
  ASSERT_EQ(::truncate(atLimit.c_str(), AttachmentTextExtractor::defaultMaxFileBytes), 0);
  ASSERT_EQ(::truncate(over.c_str(), AttachmentTextExtractor::defaultMaxFileBytes + 1), 0);
  EXPECT_EQ(extractor.extract(over).kind, Kind::skipped);
  // At the limit the file is read: zeros are no image. A known digest spares hashing 200 MiB.
  EXPECT_EQ(extractor.extract(atLimit, std::string(64, '0')).kind, Kind::failed);
}

TEST_F(ExtractorFiles, BlankPagesGiveNoneWithDigest) {
  // A white page: nothing to read.
  const auto blank = put("blank.pdf", onePagePDF({}));
  renderPage(blank, dir.path() / "blank.png");
  // Looked at without finding words is a finished result, so the digest is present. The image and
  // the PDF take different ways through the extractor and must agree on this.
  const OCRResult image = extractor.extract(dir.path() / "blank.png");
  EXPECT_EQ(image.kind, Kind::none);
  EXPECT_EQ(image.sha256, AttachmentTextExtractor::sha256(dir.path() / "blank.png"));
  const OCRResult pdf = extractor.extract(blank);
  EXPECT_EQ(pdf.kind, Kind::none);
  EXPECT_EQ(pdf.sha256, AttachmentTextExtractor::sha256(blank));
}

}  // namespace
