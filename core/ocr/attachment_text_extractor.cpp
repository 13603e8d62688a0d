#include "ocr/attachment_text_extractor.h"

#include <poppler-document.h>
#include <poppler-global.h>
#include <poppler-page-renderer.h>
#include <poppler-page.h>
#include <sys/stat.h>
#include <unicode/uchar.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <memory>
#include <mutex>
#include <vector>

#include "attachments/attachment_markdown.h"
#include "crypto/digest.h"
#include "foundation/search_unicode.h"
#include "foundation/utf8.h"
#include "ocr/image_reading.h"
#include "ocr/text_recognizer.h"

namespace kivo {

namespace fs = std::filesystem;

struct AttachmentTextExtractor::Content {
  enum class Kind { text, noText, tooLarge, unreadable };
  Kind kind = Kind::unreadable;
  std::string text;
};

namespace {

void quietPoppler() {
  static std::once_flag once;
  std::call_once(
      once, [] { poppler::set_debug_error_function([](const std::string&, void*) {}, nullptr); });
}

std::size_t nonWhitespaceScalars(std::string_view text) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < text.size();) {
    const auto scalar = detail::decodeUtf8(text, i);
    i += scalar.length;
    if (!u_isUWhiteSpace(static_cast<UChar32>(scalar.value))) ++count;
  }
  return count;
}

std::string utf8Of(const poppler::ustring& text) {
  const poppler::byte_array bytes = text.to_utf8();
  return std::string(bytes.begin(), bytes.end());
}

int rotationOf(const poppler::page& page) {
  switch (page.orientation()) {
    case poppler::page::landscape:
      return 90;
    case poppler::page::upside_down:
      return 180;
    case poppler::page::seascape:
      return 270;
    default:
      return 0;
  }
}

}  // namespace

std::optional<AttachmentTextExtractor::FileKind> AttachmentTextExtractor::fileKind(
    const fs::path& file) noexcept {
  try {
    const std::string extension = lowercasedExtension(file);
    if (extension == "pdf") return FileKind::pdf;
    if (extension != "svg" && AttachmentMarkdown::imageExtensions().contains(extension))
      return FileKind::image;
  } catch (...) {
  }
  return std::nullopt;
}

std::optional<std::string> AttachmentTextExtractor::sha256(const fs::path& file) noexcept {
  try {
    std::ifstream in(file, std::ios::binary);
    if (!in) return std::nullopt;
    Sha256 digest;
    std::vector<char> piece(1'048'576);
    for (;;) {
      in.read(piece.data(), static_cast<std::streamsize>(piece.size()));
      const auto got = in.gcount();
      if (got > 0) digest.update(std::string_view(piece.data(), static_cast<std::size_t>(got)));
      if (in.eof()) break;
      if (!in) return std::nullopt;
    }
    return hexDigest(digest.digest());
  } catch (...) {
    return std::nullopt;
  }
}

std::optional<AttachmentTextExtractor::RenderSize> AttachmentTextExtractor::renderSize(
    double boxWidth, double boxHeight, int rotation, double maxRenderEdge) {
  const bool sideways = rotation % 180 != 0;
  const double width = sideways ? boxHeight : boxWidth;
  const double height = sideways ? boxWidth : boxHeight;
  const double longer = std::max(width, height);
  if (!(longer > 0) || !std::isfinite(longer)) return std::nullopt;
  const double scale = std::min(maxRenderEdge / longer, 2.0);
  const double pixelWidth = std::max(1.0, std::round(width * scale));
  const double pixelHeight = std::max(1.0, std::round(height * scale));
  if (!std::isfinite(pixelWidth) || !std::isfinite(pixelHeight) || pixelWidth > 1e6 ||
      pixelHeight > 1e6)
    return std::nullopt;
  return RenderSize{static_cast<int>(pixelWidth), static_cast<int>(pixelHeight), scale};
}

OCRResult AttachmentTextExtractor::extract(const fs::path& file,
                                           const std::optional<std::string>& knownSha256) {
  if (!fileKind(file)) return OCRResult::none(std::nullopt);

  struct stat info {};
  if (::lstat(file.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) {
    struct stat followed {};
    return ::stat(file.c_str(), &followed) == 0 ? OCRResult::failed() : OCRResult::missing();
  }
  const auto facts = OCRFileFacts::read(file);
  if (!facts) return OCRResult::failed();
  if (facts->size > maxFileBytes) return OCRResult::skipped();

  Content content;
  try {
    content = *fileKind(file) == FileKind::pdf ? readPDF(file) : readImage(file);
  } catch (...) {
    content = {};
  }
  switch (content.kind) {
    case Content::Kind::tooLarge:
      return OCRResult::skipped();
    case Content::Kind::unreadable:
      return OCRResult::failed();
    case Content::Kind::noText:
      return OCRResult::none(knownSha256 ? knownSha256 : sha256(file));
    case Content::Kind::text:
      break;
  }
  const auto digest = knownSha256 ? knownSha256 : sha256(file);
  if (!digest) return OCRResult::failed();
  const std::string_view trimmed = trimmedWhitespace(content.text);
  if (trimmed.empty()) return OCRResult::none(digest);
  return OCRResult::recognized(clipText(trimmed, maxCharacters), *digest, facts->size,
                               facts->modifiedAt);
}

AttachmentTextExtractor::Content AttachmentTextExtractor::readImage(const fs::path& file) const {
  DecodedImage image = decodeImage(file, maxImagePixels, maxDecodedEdge);
  if (image.kind == DecodedImage::Kind::tooLarge) return {Content::Kind::tooLarge, {}};
  if (image.kind != DecodedImage::Kind::image) return {};
  auto text = recognizeText(image.pix.get());
  if (!text) return {};
  return {Content::Kind::text, std::move(*text)};
}

AttachmentTextExtractor::Content AttachmentTextExtractor::readPDF(const fs::path& file) const {
  quietPoppler();
  std::unique_ptr<poppler::document> document(poppler::document::load_from_file(file.string()));
  if (!document) return {};
  if (document->is_locked() ||
      (document->is_encrypted() && !document->has_permission(poppler::perm_copy)))
    return {Content::Kind::noText, {}};

  const int pages = std::min(document->pages(), maxPages);
  std::vector<std::string> texts;
  std::size_t total = 0;
  for (int index = 0; index < pages; ++index) {
    if (total >= maxCharacters) break;
    std::unique_ptr<poppler::page> page(document->create_page(index));
    if (!page) continue;
    std::string text = utf8Of(page->text());
    const std::size_t own = nonWhitespaceScalars(text);
    if (own < static_cast<std::size_t>(std::max(minimumPageCharacters, 0))) {
      const poppler::rectf box = page->page_rect(poppler::media_box);
      if (const auto size =
              renderSize(box.width(), box.height(), rotationOf(*page), maxRenderEdge)) {
        poppler::page_renderer renderer;
        renderer.set_image_format(poppler::image::format_gray8);
        renderer.set_paper_color(0xffffffff);
        renderer.set_render_hint(poppler::page_renderer::antialiasing, true);
        renderer.set_render_hint(poppler::page_renderer::text_antialiasing, true);
        const double dpi = 72.0 * size->scale;
        // The renderer turns the page by its own rotation.
        const poppler::image rendered = renderer.render_page(page.get(), dpi, dpi);
        if (rendered.is_valid()) {
          if (pageRendered) pageRendered(index);
          PixHandle pix = greyImage(reinterpret_cast<const unsigned char*>(rendered.const_data()),
                                    rendered.width(), rendered.height(), rendered.bytes_per_row());
          const auto recognized = recognizeText(pix.get(), static_cast<int>(std::lround(dpi)));
          if (recognized && nonWhitespaceScalars(*recognized) > own) text = *recognized;
        }
      }
    }
    const std::string_view trimmed = trimmedWhitespace(text);
    if (trimmed.empty()) continue;
    total += detail::searchCharacters(trimmed).size() + 1;
    texts.emplace_back(trimmed);
  }
  std::string joined;
  for (const auto& text : texts) {
    if (!joined.empty()) joined += '\n';
    joined += text;
  }
  return {Content::Kind::text, std::move(joined)};
}

}  // namespace kivo
