#include "notelist/thumbnail_loader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QBuffer>
#include <QImageReader>

#include "foundation/durable_file.h"

namespace kivo {
namespace {

constexpr qsizetype kMaxImageBytes = 64 * 1024 * 1024;
constexpr qsizetype kMaxCachedImages = 600;

// The file's bytes when every step is a real folder or file of its own name.
std::optional<QByteArray> readConfined(const std::filesystem::path& root, const std::string& noteId,
                                       const std::string& fileName) {
  if (!isSafeFileName(noteId) || !isSafeFileName(fileName)) return std::nullopt;
  const UniqueFd attachments(
      ::open((root / "Attachments").c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (attachments.get() < 0) return std::nullopt;
  const UniqueFd folder(
      ::openat(attachments.get(), noteId.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (folder.get() < 0) return std::nullopt;
  const UniqueFd file(::openat(folder.get(), fileName.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (file.get() < 0) return std::nullopt;
  struct stat info {};
  if (::fstat(file.get(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_size > kMaxImageBytes)
    return std::nullopt;
  QByteArray bytes(qsizetype(info.st_size), Qt::Uninitialized);
  qsizetype done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::read(file.get(), bytes.data() + done, size_t(bytes.size() - done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += n;
  }
  bytes.truncate(done);
  return bytes;
}

}  // namespace

ThumbnailLoader::ThumbnailLoader(std::filesystem::path libraryRoot, QObject* parent)
    : QObject(parent), libraryRoot_(std::move(libraryRoot)) {
  pool_.setMaxThreadCount(2);
}

ThumbnailLoader::~ThumbnailLoader() {
  pool_.clear();
  pool_.waitForDone();
}

QImage ThumbnailLoader::load(const std::filesystem::path& libraryRoot, const std::string& noteId,
                             const std::string& fileName) {
  std::optional<QByteArray> bytes = readConfined(libraryRoot, noteId, fileName);
  if (!bytes) return {};
  QBuffer buffer(&*bytes);
  buffer.open(QIODevice::ReadOnly);
  QImageReader reader(&buffer);
  reader.setAutoTransform(true);
  QSize size = reader.size();
  if (!size.isValid() || size.isEmpty()) return {};
  // Orientation may swap the sides; the longer one is bounded either way.
  if (size.width() > maxPixelSize || size.height() > maxPixelSize)
    size = size.scaled(maxPixelSize, maxPixelSize, Qt::KeepAspectRatio);
  reader.setScaledSize(size.expandedTo(QSize(1, 1)));
  QImage image = reader.read();
  if (image.width() > maxPixelSize || image.height() > maxPixelSize)
    image = image.scaled(maxPixelSize, maxPixelSize, Qt::KeepAspectRatio, Qt::SmoothTransformation);
  return image;
}

std::optional<QImage> ThumbnailLoader::thumbnail(const QString& noteId, const QString& fileName) {
  const QString key = noteId + QLatin1Char('/') + fileName;
  if (auto found = images_.constFind(key); found != images_.constEnd()) return *found;
  if (pending_.contains(key)) return std::nullopt;
  pending_.insert(key);
  ++loadsStarted_;
  pool_.start([this, key, noteId, root = libraryRoot_, id = noteId.toStdString(),
               name = fileName.toStdString(), generation = generation_,
               asked = generation_->load()] {
    std::optional<QImage> image;
    if (generation->load() == asked) image = load(root, id, name);
    // Posted events of a deleted loader are dropped, and the destructor waits for this task.
    QMetaObject::invokeMethod(
        this, [this, key, noteId, image] { store(key, noteId, image); }, Qt::QueuedConnection);
  });
  return std::nullopt;
}

void ThumbnailLoader::store(const QString& key, const QString& noteId,
                            const std::optional<QImage>& image) {
  pending_.remove(key);
  if (image) {
    if (images_.size() >= kMaxCachedImages) images_.clear();
    images_.insert(key, *image);
  }
  emit thumbnailReady(noteId);
}

}  // namespace kivo
