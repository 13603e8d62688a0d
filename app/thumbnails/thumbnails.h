#pragma once

#include <QImage>
#include <QSizeF>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "editorhost/asset_scheme.h"

namespace poppler {
class document;
}

namespace kivo {

// Small PNG pictures of attachment files, cached in the library's "Thumbnails" folder: a PDF's
// first page, a video's frame at 0.5 s, or the icon of the file's type. Any failure gives none.
class Thumbnails final : public ThumbnailSource {
 public:
  enum class Kind { pdf, video, other };

  explicit Thumbnails(std::filesystem::path root) : root_(std::move(root)) {}
  const std::filesystem::path& root() const noexcept { return root_; }

  // The cached picture when it is not older than the source, else a new one (cached).
  // Needs the main thread when the picture is an icon.
  std::optional<std::string> thumbnail(const std::filesystem::path& source,
                                       const std::string& noteId, bool icon) const;
  // The same from bytes in memory (a locked note's attachment); nothing is cached, and only
  // PDFs get a preview.
  static std::optional<std::string> thumbnailOfData(std::string_view data,
                                                    const std::string& fileName, bool icon);

  // "<root>/<noteId>/<sha256 of 'preview|name' or 'icon|name'>.png"; none for a note id that
  // cannot be a folder name.
  std::optional<std::filesystem::path> cacheURL(const std::string& noteId,
                                                const std::string& fileName, bool icon) const;
  static std::optional<std::string> freshCachedData(const std::filesystem::path& cache,
                                                    const std::filesystem::path& source);
  static Kind kind(const std::filesystem::path& file);
  static std::optional<std::string> pngData(const QImage& image);
  static std::optional<std::string> pdfPageThumbnail(poppler::document* document);
  // The size a page's crop box is drawn at: its longer side 840.
  static QSizeF pdfThumbnailSize(QSizeF cropBox);

  // Answers on the main thread; PDF pages and video frames are made on a worker.
  void thumbnailData(const std::filesystem::path& file, const std::string& noteId, bool icon,
                     std::function<void(std::optional<std::string>)> done) override;

 private:
  std::filesystem::path root_;
};

// The frame of a video file at `seconds`, at most 840 on its longer side, turned as the track
// says; none when the file has no such frame.
std::optional<QImage> videoFrame(const std::filesystem::path& file, double seconds = 0.5);

}  // namespace kivo
