#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "ocr/ocr_job.h"

namespace kivo {

// Reads the text of one attachment file. Never throws: every problem is a result.
class TextExtracting {
 public:
  virtual ~TextExtracting() = default;
  OCRResult extract(const std::filesystem::path& file) { return extract(file, std::nullopt); }
  // A known digest (lower-case hexadecimal SHA-256) is used instead of hashing the file again.
  virtual OCRResult extract(const std::filesystem::path& file,
                            const std::optional<std::string>& knownSha256) = 0;
};

// Text of images (recognised) and PDF documents (their own text, recognised where a page has
// too little of it), within fixed limits. Holds no mutable state: one value serves concurrent
// extractions.
class AttachmentTextExtractor final : public TextExtracting {
 public:
  enum class FileKind { image, pdf };
  static constexpr std::int64_t defaultMaxFileBytes = 209'715'200;

  std::int64_t maxImagePixels;
  std::int64_t maxFileBytes;
  int maxPages;
  std::size_t maxCharacters;
  int minimumPageCharacters;
  int maxDecodedEdge = 5000;
  double maxRenderEdge = 2500.0;
  // Told the index of each PDF page rendered for recognition, on the extracting thread.
  std::function<void(int)> pageRendered;

  explicit AttachmentTextExtractor(std::int64_t maxImagePixels = 50'000'000,
                                   std::int64_t maxFileBytes = defaultMaxFileBytes,
                                   int maxPages = 50, std::size_t maxCharacters = 100'000,
                                   int minimumPageCharacters = 16)
      : maxImagePixels(maxImagePixels),
        maxFileBytes(maxFileBytes),
        maxPages(maxPages),
        maxCharacters(maxCharacters),
        minimumPageCharacters(minimumPageCharacters) {}

  // By the lower-cased extension: "pdf", or an image other than SVG; nothing for the rest.
  static std::optional<FileKind> fileKind(const std::filesystem::path& file) noexcept;
  static bool supports(const std::filesystem::path& file) noexcept {
    return fileKind(file).has_value();
  }
  // The file's SHA-256 in lower-case hexadecimal, read in 1 MiB pieces; nothing when it cannot
  // be read.
  static std::optional<std::string> sha256(const std::filesystem::path& file) noexcept;

  // The pixel size a PDF page of the given box (points) and rotation (degrees) is rendered at:
  // the longer side at most `maxRenderEdge`, never enlarged more than twice.
  struct RenderSize {
    int pixelWidth = 0;
    int pixelHeight = 0;
    double scale = 0;
    bool operator==(const RenderSize&) const = default;
  };
  static std::optional<RenderSize> renderSize(double boxWidth, double boxHeight, int rotation,
                                              double maxRenderEdge);

  using TextExtracting::extract;
  OCRResult extract(const std::filesystem::path& file,
                    const std::optional<std::string>& knownSha256) override;

 private:
  struct Content;
  Content readImage(const std::filesystem::path& file) const;
  Content readPDF(const std::filesystem::path& file) const;
};

}  // namespace kivo
