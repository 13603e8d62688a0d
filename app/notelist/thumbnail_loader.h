#pragma once

#include <QHash>
#include <QImage>
#include <QObject>
#include <QSet>
#include <QString>
#include <QThreadPool>
#include <atomic>
#include <filesystem>
#include <memory>
#include <optional>

namespace kivo {

// Decodes the first images of listed notes at thumbnail size on worker threads and keeps the
// results for the list. A thumbnail is only ever read from Attachments/<noteId>/<name> with
// both names single path components, and no symbolic link on the way is followed.
class ThumbnailLoader final : public QObject {
  Q_OBJECT
 public:
  static constexpr int maxPixelSize = 88;

  explicit ThumbnailLoader(std::filesystem::path libraryRoot, QObject* parent = nullptr);
  ~ThumbnailLoader() override;

  // The decoded image when it is ready, a null image when it could not be loaded, nothing
  // while it is loading; asks for the load the first time.
  std::optional<QImage> thumbnail(const QString& noteId, const QString& fileName);
  // How many loads were started, for tests and benchmarks.
  int loadsStarted() const noexcept { return loadsStarted_; }
  // Blocking, any thread: the image scaled to fit `maxPixelSize`, or a null image.
  static QImage load(const std::filesystem::path& libraryRoot, const std::string& noteId,
                     const std::string& fileName);
  void waitForDone() { pool_.waitForDone(); }
  // Loads not yet begun are dropped: their rows scrolled away. A row still shown asks again.
  void cancelPending() { generation_->fetch_add(1); }

 signals:
  void thumbnailReady(const QString& noteId);

 private:
  void store(const QString& key, const QString& noteId, const std::optional<QImage>& image);

  std::filesystem::path libraryRoot_;
  QThreadPool pool_;
  QHash<QString, QImage> images_;
  QSet<QString> pending_;
  std::shared_ptr<std::atomic<int>> generation_ = std::make_shared<std::atomic<int>>(0);
  int loadsStarted_ = 0;
};

}  // namespace kivo
