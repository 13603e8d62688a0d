/*
 * Makes PNG pictures for attachment files and keeps them on disk by note and file name. A request
 * first looks for a cached picture that is still fresh; failing that, the file name's extension
 * decides whether a PDF page, a video frame or a type icon is made. All three routes end in PNG
 * bytes from the same encoder, and an empty optional stands for failure throughout. Previews can
 * be made on a worker thread, but icons need the main thread, so the asynchronous entry point
 * sorts requests before it hands any over. Bytes held in memory take a separate path that never
 * touches the cache.
 */
#include "thumbnails/thumbnails.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/display.h>
#include <libavutil/imgutils.h>
#include <libswscale/swscale.h>
}
#include <openssl/sha.h>
#include <poppler/cpp/poppler-document.h>
#include <poppler/cpp/poppler-image.h>
#include <poppler/cpp/poppler-page-renderer.h>
#include <poppler/cpp/poppler-page.h>
#include <sys/stat.h>

#include <QApplication>
#include <QBuffer>
#include <QIcon>
#include <QMimeDatabase>
#include <QPointer>
#include <QStyle>
#include <QThreadPool>
#include <QTransform>
#include <algorithm>
#include <cmath>
#include <memory>

#include "foundation/durable_file.h"
#include "foundation/timestamp.h"

namespace kivo {
namespace fs = std::filesystem;

namespace {

// The longer side of a preview, in pixels. PDF pages are scaled up or down to it, while video
// frames are only ever scaled down.
constexpr double kPreviewSide = 840;
constexpr int kIconSide = 64;

// Replaces Poppler's error printer with one that drops the messages. The static initialiser runs
// once even when several workers arrive together, and both ways of loading a PDF call this first.
void quietPoppler() {
  static const bool once = [] {
    poppler::set_debug_error_function([](const std::string&, void*) {}, nullptr);
    return true;
  }();
  (void)once;
}

std::string sha256Hex(std::string_view text) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char byte : digest) {
    // The high half of the byte goes first: 0xAF gives 'a' (10) and then 'f' (15). The 32 bytes
    // become 64 characters, so a cache name has the same length however long the file name is.
    out.push_back(kHex[byte >> 4]);
    out.push_back(kHex[byte & 0x0F]);
  }
  return out;
}

// Judges by the extension alone and does not read the file, so it also works for names of
// attachments that exist only in memory. An unknown extension gives Qt's default type, which is
// valid but is neither a PDF nor a video.
QMimeType mimeTypeOf(const std::string& fileName) {
  return QMimeDatabase().mimeTypeForFile(QString::fromStdString(fileName),
                                         QMimeDatabase::MatchExtension);
}

// True for the named type itself and for types derived from it.
bool conformsTo(const QMimeType& type, const QString& name) {
  return type.isValid() && type.inherits(name);
}

bool isVideo(const QMimeType& type) {
  if (!type.isValid()) return false;
  if (type.name().startsWith(QLatin1String("video/"))) return true;
  // A type may be named outside "video/" and still descend from a video type, so its ancestors are
  // looked at too.
  for (const QString& ancestor : type.allAncestors()) {
    if (ancestor.startsWith(QLatin1String("video/"))) return true;
  }
  return false;
}

// The type's own icon, else its generic one, else the style's file icon; main thread only.
std::optional<std::string> iconOf(const QMimeType& type) {
  QIcon icon;
  if (type.isValid()) {
    icon = QIcon::fromTheme(type.iconName());
    if (icon.isNull()) icon = QIcon::fromTheme(type.genericIconName());
  }
  // The style belongs to the application object, so this last resort is skipped when there is
  // none.
  if (icon.isNull() && qApp) icon = QApplication::style()->standardIcon(QStyle::SP_FileIcon);
  if (icon.isNull()) return std::nullopt;
  return Thumbnails::pngData(icon.pixmap(kIconSide, kIconSide).toImage());
}

// Keeps the nanoseconds, so that a source changed within the same second as its cached picture can
// still be told apart. A file that cannot be examined, such as a cache entry not yet made, has no
// time.
std::optional<Timestamp> modified(const fs::path& file) {
  struct stat info {};
  if (::stat(file.c_str(), &info) != 0) return std::nullopt;
  return Timestamp(std::chrono::seconds(info.st_mtim.tv_sec) +
                   std::chrono::nanoseconds(info.st_mtim.tv_nsec));
}

}  // namespace

std::optional<fs::path> Thumbnails::cacheURL(const std::string& noteId, const std::string& fileName,
                                             bool icon) const {
  if (!isSafeFileName(noteId)) return std::nullopt;
  // The prefix keeps the two pictures of one file apart: "icon|a.pdf" and "preview|a.pdf" hash to
  // different names and can both lie in the note's folder.
  const std::string key = std::string(icon ? "icon" : "preview") + "|" + fileName;
  return root_ / noteId / (sha256Hex(key) + ".png");
}

std::optional<std::string> Thumbnails::freshCachedData(const fs::path& cache,
                                                       const fs::path& source) {
  const std::optional<Timestamp> cached = modified(cache);
  const std::optional<Timestamp> original = modified(source);
  // Equal times count as fresh. A missing source also gives none, even if its picture is still
  // cached.
  if (!cached || !original || *cached < *original) return std::nullopt;
  try {
    return readFileIfExists(cache);
  } catch (...) {
    // A cache entry that cannot be read counts as absent, so the caller makes the picture again.
    return std::nullopt;
  }
}

Thumbnails::Kind Thumbnails::kind(const fs::path& file) {
  const QMimeType type = mimeTypeOf(file.filename().string());
  if (conformsTo(type, QStringLiteral("application/pdf"))) return Kind::pdf;
  if (isVideo(type)) return Kind::video;
  return Kind::other;
}

std::optional<std::string> Thumbnails::pngData(const QImage& image) {
  if (image.isNull()) return std::nullopt;
  QByteArray bytes;
  QBuffer buffer(&bytes);
  if (!buffer.open(QIODevice::WriteOnly) || !image.save(&buffer, "PNG")) return std::nullopt;
  return std::string(bytes.constData(), static_cast<std::size_t>(bytes.size()));
}

QSizeF Thumbnails::pdfThumbnailSize(QSizeF cropBox) {
  // The same scale as pdfPageThumbnail uses. A 612 by 792 page has the scale 840 / 792, about
  // 1.06, and comes out at about 649 by 840.
  const double scale = kPreviewSide / std::max(cropBox.width(), cropBox.height());
  return {cropBox.width() * scale, cropBox.height() * scale};
}

// Draws the first page only. The document stays the caller's and must outlive the call, since the
// page is taken from it; null, locked and empty documents give none.
std::optional<std::string> Thumbnails::pdfPageThumbnail(poppler::document* document) {
  if (!document || document->is_locked() || document->pages() < 1) return std::nullopt;
  std::unique_ptr<poppler::page> page(document->create_page(0));
  if (!page) return std::nullopt;
  const poppler::rectf box = page->page_rect(poppler::crop_box);
  // Written as "not greater than zero" so that a NaN side is refused along with zero and negative
  // ones, before the division below.
  if (!(box.width() > 0) || !(box.height() > 0)) return std::nullopt;
  const double scale = kPreviewSide / std::max(box.width(), box.height());
  poppler::page_renderer renderer;
  renderer.set_render_hint(poppler::page_renderer::antialiasing);
  renderer.set_render_hint(poppler::page_renderer::text_antialiasing);
  renderer.set_image_format(poppler::image::format_argb32);
  // A PDF unit is 1/72 inch, so 72 dots per inch would give one pixel per unit; multiplying by the
  // scale brings the longer side to 840 pixels.
  const poppler::image picture = renderer.render_page(page.get(), 72 * scale, 72 * scale);
  if (!picture.is_valid()) return std::nullopt;
  // This QImage only borrows the pixels, so `picture` has to stay alive while it is in use; copy()
  // gives the encoder an image with its own memory.
  const QImage image(reinterpret_cast<const uchar*>(picture.const_data()), picture.width(),
                     picture.height(), picture.bytes_per_row(), QImage::Format_ARGB32);
  return pngData(image.copy());
}

// Seeks to a point before the wanted time, decodes forward to the first frame at or after it, then
// shrinks and turns that frame. Each resource gets its guard once it has been obtained, so the
// early returns release what was opened, in reverse order.
std::optional<QImage> videoFrame(const fs::path& file, double seconds) {
  // A damaged video is an ordinary outcome here, not something to report.
  static const bool quiet = [] {
    av_log_set_level(AV_LOG_QUIET);
    return true;
  }();
  (void)quiet;
  AVFormatContext* format = nullptr;
  if (avformat_open_input(&format, file.c_str(), nullptr, nullptr) != 0) return std::nullopt;
  // The guard holds the address of the local pointer, because FFmpeg's closing functions take a
  // pointer to a pointer and set it to null. It is made only after a successful open; a failed
  // open frees the context itself.
  const std::unique_ptr<AVFormatContext*, void (*)(AVFormatContext**)> closeFormat(
      &format, avformat_close_input);
  if (avformat_find_stream_info(format, nullptr) < 0) return std::nullopt;
  const AVCodec* codec = nullptr;
  const int streamIndex = av_find_best_stream(format, AVMEDIA_TYPE_VIDEO, -1, -1, &codec, 0);
  if (streamIndex < 0 || !codec) return std::nullopt;
  AVStream* stream = format->streams[streamIndex];
  AVCodecContext* decoder = avcodec_alloc_context3(codec);
  if (!decoder) return std::nullopt;
  const std::unique_ptr<AVCodecContext*, void (*)(AVCodecContext**)> freeDecoder(
      &decoder, avcodec_free_context);
  if (avcodec_parameters_to_context(decoder, stream->codecpar) < 0) return std::nullopt;
  if (avcodec_open2(decoder, codec, nullptr) < 0) return std::nullopt;

  // Turns seconds into the stream's own ticks, the unit of the frame times compared below. With a
  // time base of 1/90000, 0.5 s becomes 500000 microseconds and then 45000 ticks.
  const int64_t target =
      av_rescale_q(static_cast<int64_t>(seconds * AV_TIME_BASE), AV_TIME_BASE_Q, stream->time_base);
  // Seeking backward aims at a key frame no later than the target, since frames between key frames
  // cannot be decoded without the earlier ones. The result is not checked: the loop below drops
  // early frames wherever reading starts.
  av_seek_frame(format, streamIndex, target, AVSEEK_FLAG_BACKWARD);
  avcodec_flush_buffers(decoder);

  AVPacket* packet = av_packet_alloc();
  AVFrame* frame = av_frame_alloc();
  const std::unique_ptr<AVPacket*, void (*)(AVPacket**)> freePacket(&packet, av_packet_free);
  const std::unique_ptr<AVFrame*, void (*)(AVFrame**)> freeFrame(&frame, av_frame_free);
  if (!packet || !frame) return std::nullopt;

  // The first decoded frame whose time reaches the target; a file that ends before it has none.
  bool found = false;
  bool draining = false;
  while (!found) {
    if (!draining) {
      const int read = av_read_frame(format, packet);
      if (read < 0) {
        draining = true;
        // An empty packet tells the decoder that the input has ended, so it hands out the frames
        // it still holds back.
        avcodec_send_packet(decoder, nullptr);
      } else {
        // Packets of other streams, such as sound, are dropped. Each packet read is unreferenced
        // before the next read, whether it was sent or not.
        if (packet->stream_index == streamIndex) avcodec_send_packet(decoder, packet);
        av_packet_unref(packet);
      }
    }
    // One packet may yield no frame or several, so the decoder is emptied until it asks for more
    // input. Leaving frames inside could make it refuse the next packet.
    for (;;) {
      const int got = avcodec_receive_frame(decoder, frame);
      if (got == AVERROR(EAGAIN)) break;
      // Covers decoding errors as well as the end of the stream once draining has given its last
      // frame.
      if (got < 0) return std::nullopt;
      const int64_t pts = frame->best_effort_timestamp;
      // A frame without a time cannot be placed against the target and is passed over.
      if (pts != AV_NOPTS_VALUE && pts >= target) {
        found = true;
        break;
      }
      av_frame_unref(frame);
    }
    if (draining && !found) return std::nullopt;
  }
  if (frame->width <= 0 || frame->height <= 0) return std::nullopt;

  // The cap of 1.0 keeps small videos at their own size: 1680 by 1050 has the scale 0.5 and
  // becomes 840 by 525, while 400 by 300 stays as it is.
  const double scale = std::min(1.0, kPreviewSide / std::max(frame->width, frame->height));
  // A very narrow picture could round to nothing: 4000 by 1 has the scale 0.21, and its height of
  // 0 is raised to 1.
  const int width = std::max(1, static_cast<int>(std::lround(frame->width * scale)));
  const int height = std::max(1, static_cast<int>(std::lround(frame->height * scale)));
  SwsContext* scaler =
      sws_getContext(frame->width, frame->height, static_cast<AVPixelFormat>(frame->format), width,
                     height, AV_PIX_FMT_RGBA, SWS_BILINEAR, nullptr, nullptr, nullptr);
  if (!scaler) return std::nullopt;
  QImage image(width, height, QImage::Format_RGBA8888);
  uint8_t* planes[4] = {image.bits(), nullptr, nullptr, nullptr};
  // QImage may pad its rows, so the scaler is given the real row length instead of width times
  // four.
  int strides[4] = {static_cast<int>(image.bytesPerLine()), 0, 0, 0};
  const int rows =
      sws_scale(scaler, frame->data, frame->linesize, 0, frame->height, planes, strides);
  sws_freeContext(scaler);
  if (rows <= 0) return std::nullopt;

  // The track's display matrix says how the picture is meant to stand.
  if (const uint8_t* matrix = av_stream_get_side_data(stream, AV_PKT_DATA_DISPLAYMATRIX, nullptr)) {
    const double rotation = av_display_rotation_get(reinterpret_cast<const int32_t*>(matrix));
    // FFmpeg gives the angle counterclockwise and NaN for a matrix that has none, while QTransform
    // turns clockwise on screen, hence the minus sign. An angle of -90 turns an 840 by 525 frame
    // clockwise into 525 by 840.
    if (std::isfinite(rotation) && std::lround(rotation) % 360 != 0) {
      image = image.transformed(QTransform().rotate(-rotation));
    }
  }
  return image;
}

std::optional<std::string> Thumbnails::thumbnail(const fs::path& source, const std::string& noteId,
                                                 bool icon) const {
  const std::optional<fs::path> cache = cacheURL(noteId, source.filename().string(), icon);
  if (!cache) return std::nullopt;
  if (auto fresh = freshCachedData(*cache, source)) return fresh;

  std::optional<std::string> picture;
  const Kind sourceKind = kind(source);
  // A file that is neither PDF nor video gets its icon even when a preview was asked for; that
  // icon is then cached under the "preview" key.
  if (icon || sourceKind == Kind::other) {
    picture = iconOf(mimeTypeOf(source.filename().string()));
  } else if (sourceKind == Kind::pdf) {
    quietPoppler();
    std::unique_ptr<poppler::document> document(poppler::document::load_from_file(source.string()));
    picture = pdfPageThumbnail(document.get());
  } else {
    if (const std::optional<QImage> frame = videoFrame(source)) picture = pngData(*frame);
  }
  if (!picture) return std::nullopt;
  // The picture is returned even when it cannot be kept; it is made again next time.
  try {
    // A failure to create the folder is not acted on here; the write that follows then fails and
    // is swallowed below.
    std::error_code ec;
    fs::create_directories(cache->parent_path(), ec);
    writeFileDurably(*cache, *picture);
  } catch (...) {
  }
  return picture;
}

std::optional<std::string> Thumbnails::thumbnailOfData(std::string_view data,
                                                       const std::string& fileName, bool icon) {
  const QMimeType type = mimeTypeOf(fileName);
  if (!icon && conformsTo(type, QStringLiteral("application/pdf"))) {
    // Poppler takes the length as an int, so larger data is refused before the cast could change
    // its value.
    if (data.empty() || data.size() > static_cast<std::size_t>(INT32_MAX)) return std::nullopt;
    quietPoppler();
    std::unique_ptr<poppler::document> document(
        poppler::document::load_from_raw_data(data.data(), static_cast<int>(data.size())));
    return pdfPageThumbnail(document.get());
  }
  return iconOf(type);
}

void Thumbnails::thumbnailData(const fs::path& file, const std::string& noteId, bool icon,
                               std::function<void(std::optional<std::string>)> done) {
  // Icons are made here on the calling thread, so `done` runs before this method returns. The
  // remaining kinds never reach iconOf on the worker, because thumbnail() judges the same name
  // again and gets the same kind.
  if (icon || kind(file) == Kind::other) return done(thumbnail(file, noteId, icon));
  QPointer<QCoreApplication> application(QCoreApplication::instance());
  // The worker gets its own copy, so the job does not depend on this object still existing.
  const Thumbnails self = *this;
  QThreadPool::globalInstance()->start([self, file, noteId, icon, done, application] {
    std::optional<std::string> picture = self.thumbnail(file, noteId, icon);
    if (!application) return;
    // Queues the answer to the application object's thread, where it runs from the event loop.
    QMetaObject::invokeMethod(
        application, [done, picture] { done(picture); }, Qt::QueuedConnection);
  });
}

}  // namespace kivo
