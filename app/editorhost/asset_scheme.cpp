#include "editorhost/asset_scheme.h"

#include <QBuffer>
#include <QByteArray>
#include <QFile>
#include <QImage>
#include <QMimeDatabase>
#include <QPainter>
#include <QSvgRenderer>
#include <chrono>
#include <ctime>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <system_error>

namespace kivo {
namespace fs = std::filesystem;

namespace {

constexpr char kPlainText[] = "text/plain; charset=utf-8";
// Tag icons are drawn at twice the 96-point size, for sharp icons on dense screens.
constexpr int kTagIconPixels = 192;

std::string lower(std::string text) {
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return text;
}

std::string schemeOf(const QUrl& url) { return lower(url.scheme().toStdString()); }
std::string hostOf(const QUrl& url) { return lower(url.host().toStdString()); }

std::string extensionOf(const fs::path& file) {
  std::string ext = file.extension().string();
  if (!ext.empty() && ext.front() == '.') ext.erase(0, 1);
  return lower(ext);
}

std::optional<std::string> readWhole(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream bytes;
  bytes << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return std::move(bytes).str();
}

AssetResponse notFound(std::map<std::string, std::string> headers) {
  headers["Content-Type"] = kPlainText;
  headers["Content-Length"] = "0";
  return {404, std::move(headers), std::nullopt};
}

AssetResponse found(std::map<std::string, std::string> headers, std::string type, std::string bytes,
                    bool head) {
  headers["Content-Type"] = std::move(type);
  headers["Content-Length"] = std::to_string(bytes.size());
  return {200, std::move(headers), head ? std::nullopt : std::optional(std::move(bytes))};
}

bool isHead(std::string_view method) { return method == "HEAD"; }

// The symbol table and the rendered icons, shared by every handler of the process.
struct TagIconCache {
  std::mutex mutex;
  std::map<std::string, std::string> pngs;                  // by icon folder and symbol
  std::optional<std::map<std::string, std::string>> files;  // symbol -> icon file name
  fs::path filesFolder;
  int renders = 0;
};

TagIconCache& tagIconCache() {
  static TagIconCache* cache = new TagIconCache;  // process-wide, never torn down
  return *cache;
}

std::map<std::string, std::string> loadSymbolTable(const fs::path& folder) {
  std::map<std::string, std::string> table;
  const auto text = readWhole(folder / "tag-symbols.json");
  if (!text) return table;
  const auto json = nlohmann::json::parse(*text, nullptr, false);
  if (!json.is_object()) return table;
  for (const auto& [symbol, file] : json.items())
    if (file.is_string()) table[symbol] = file.get<std::string>();
  return table;
}

std::optional<std::string> renderSymbolPNG(const fs::path& svg) {
  const auto bytes = readWhole(svg);
  if (!bytes) return std::nullopt;
  QSvgRenderer renderer(QByteArray::fromStdString(*bytes));
  if (!renderer.isValid()) return std::nullopt;
  QImage image(kTagIconPixels, kTagIconPixels, QImage::Format_ARGB32_Premultiplied);
  image.fill(Qt::transparent);
  const QSizeF size = renderer.defaultSize();
  const double scale = std::min(kTagIconPixels / std::max(1.0, size.width()),
                                kTagIconPixels / std::max(1.0, size.height()));
  const QSizeF drawn = size * scale;
  const QRectF target((kTagIconPixels - drawn.width()) / 2, (kTagIconPixels - drawn.height()) / 2,
                      drawn.width(), drawn.height());
  {
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    renderer.render(&painter, target);
    // Every drawn pixel becomes black; the page tints the icon itself.
    painter.setCompositionMode(QPainter::CompositionMode_SourceAtop);
    painter.fillRect(target, Qt::black);
  }
  QByteArray png;
  QBuffer buffer(&png);
  buffer.open(QIODevice::WriteOnly);
  if (!image.save(&buffer, "PNG")) return std::nullopt;
  return png.toStdString();
}

std::optional<fs::path> attachmentFileURL(const AssetSources& sources, const QUrl& url) {
  if (!sources.attachments) return std::nullopt;
  auto parsed = parseAssetAttachmentURL(url);
  if (!parsed) return std::nullopt;
  auto file = sources.attachments->fileURL(parsed->fileName, parsed->noteId);
  if (!file && parsed->host == "attachment" && sources.privateAttachment)
    file = sources.privateAttachment(parsed->noteId, parsed->fileName);
  return file;
}

AssetResponse attachmentResponse(const AssetSources& sources, const QUrl& url,
                                 std::string_view method) {
  auto headers = attachmentHeaders();
  if (isLockedAttachmentURL(sources, url)) {
    headers["Cache-Control"] = "no-store";
    return notFound(std::move(headers));
  }
  const auto file = attachmentFileURL(sources, url);
  if (!file) return notFound(std::move(headers));
  std::error_code ec;
  const auto size = fs::file_size(*file, ec);
  if (ec) return notFound(std::move(headers));
  const auto modified = fs::last_write_time(*file, ec);
  if (!ec) headers["Last-Modified"] = httpDateString(modified);
  const std::string type = attachmentMIMEType(*file);
  if (isHead(method)) {
    headers["Content-Type"] = type;
    headers["Content-Length"] = std::to_string(size);
    return {200, std::move(headers), std::nullopt};
  }
  auto bytes = readWhole(*file);
  if (!bytes) return notFound(std::move(headers));
  return found(std::move(headers), type, std::move(*bytes), false);
}

}  // namespace

const QUrl& editorPageURL() {
  static const QUrl url(QStringLiteral("morvelin-asset://editor/index.html"));
  return url;
}

fs::path AssetSources::canonicalRoot(const fs::path& folder) {
  std::error_code ec;
  auto canonical = fs::weakly_canonical(fs::absolute(folder, ec), ec);
  return ec ? folder.lexically_normal() : canonical;
}

const std::map<std::string, std::string>& editorMIMETypes() {
  static const std::map<std::string, std::string> types{
      {"html", "text/html; charset=utf-8"},
      {"js", "text/javascript; charset=utf-8"},
      {"mjs", "text/javascript; charset=utf-8"},
      {"css", "text/css; charset=utf-8"},
      {"json", "application/json; charset=utf-8"},
      {"map", "application/json; charset=utf-8"},
      {"svg", "image/svg+xml"},
      {"png", "image/png"},
      {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},
      {"gif", "image/gif"},
      {"webp", "image/webp"},
      {"ico", "image/x-icon"},
      {"woff", "font/woff"},
      {"woff2", "font/woff2"},
      {"ttf", "font/ttf"},
      {"otf", "font/otf"},
      {"wasm", "application/wasm"},
      {"txt", kPlainText},
  };
  return types;
}

const std::set<std::string>& activeContentExtensions() {
  static const std::set<std::string> extensions{"html", "htm", "xhtml", "xht", "shtml",
                                                "js",   "mjs", "svgz",  "xml", "xsl"};
  return extensions;
}

const std::map<std::string, std::string>& editorHeaders() {
  static const std::map<std::string, std::string> headers{
      {"Content-Security-Policy",
       "default-src 'self' morvelin-asset:; style-src 'self' 'unsafe-inline' morvelin-asset:; "
       "img-src 'self' morvelin-asset: data: blob:"},
      {"Access-Control-Allow-Origin", "*"},
      {"Cache-Control", "no-cache"},
  };
  return headers;
}

const std::map<std::string, std::string>& attachmentHeaders() {
  static const std::map<std::string, std::string> headers{
      {"Content-Security-Policy",
       "default-src 'none'; img-src 'self'; media-src 'self'; style-src 'unsafe-inline'; "
       "sandbox"},
      {"X-Content-Type-Options", "nosniff"},
      {"Access-Control-Allow-Origin", "*"},
      {"Cache-Control", "no-cache"},
  };
  return headers;
}

std::optional<fs::path> editorFileURL(const AssetSources& sources, const QUrl& url) {
  if (schemeOf(url) != kAssetScheme || hostOf(url) != "editor") return std::nullopt;
  const std::string path = url.path(QUrl::FullyDecoded).toStdString();
  std::string relative;
  if (path.empty() || path == "/") {
    relative = "index.html";
  } else {
    relative =
        path.substr(path.find_first_not_of('/') == std::string::npos ? path.size()
                                                                     : path.find_first_not_of('/'));
  }
  if (relative.empty() || relative.find('\0') != std::string::npos) return std::nullopt;
  std::error_code ec;
  // Folds "." and "..", then resolves symbolic links, so that the prefix test below sees where
  // the file really is.
  const fs::path candidate = fs::weakly_canonical((sources.root / relative).lexically_normal(), ec);
  if (ec) return std::nullopt;
  const std::string rootPrefix = sources.root.string() + "/";
  if (candidate.string().rfind(rootPrefix, 0) != 0) return std::nullopt;
  if (!fs::exists(candidate, ec) || fs::is_directory(candidate, ec)) return std::nullopt;
  return candidate;
}

std::optional<AttachmentAddress> parseAssetAttachmentURL(const QUrl& url) {
  if (schemeOf(url) != kAssetScheme) return std::nullopt;
  const std::string host = hostOf(url);
  if (host != "attachment" && host != "thumbnail") return std::nullopt;
  const QStringList pieces = url.path(QUrl::FullyEncoded).split('/', Qt::KeepEmptyParts);
  if (pieces.size() != 3 || !pieces[0].isEmpty()) return std::nullopt;
  const auto decode = [](const QString& piece) {
    return QUrl::fromPercentEncoding(piece.toUtf8()).toStdString();
  };
  return AttachmentAddress{host, decode(pieces[1]), decode(pieces[2])};
}

std::string attachmentMIMEType(const fs::path& file) {
  const std::string ext = extensionOf(file);
  if (activeContentExtensions().count(ext)) return kPlainText;
  if (auto it = editorMIMETypes().find(ext); it != editorMIMETypes().end()) return it->second;
  if (ext.empty()) return "application/octet-stream";
  const QMimeType type = QMimeDatabase().mimeTypeForFile(QString::fromStdString("file." + ext),
                                                         QMimeDatabase::MatchExtension);
  if (!type.isValid() || type.isDefault()) return "application/octet-stream";
  // Markup, scripts and source code of any kind would run or render: shown as text instead.
  for (const char* active : {"text/html", "image/svg+xml", "application/xml",
                             "application/xhtml+xml", "application/javascript", "text/plain"}) {
    if (type.inherits(QString::fromLatin1(active))) return kPlainText;
  }
  return type.name().toStdString();
}

bool isLockedAttachmentURL(const AssetSources& sources, const QUrl& url) {
  if (hostOf(url) != "attachment" || !sources.lockedAttachments) return false;
  const auto address = parseAssetAttachmentURL(url);
  return address && sources.lockedAttachments->isNoteLocked(address->noteId);
}

std::optional<std::string> tagIconData(const AssetSources& sources, const QUrl& url) {
  const std::string path = url.path(QUrl::FullyEncoded).toStdString();
  if (path.size() < 8 || path.rfind("/v2/", 0) != 0 ||
      path.compare(path.size() - 4, 4, ".png") != 0)
    return std::nullopt;
  const std::string symbol = path.substr(4, path.size() - 8);
  static const std::regex pattern("[a-z0-9]+(\\.[a-z0-9]+)*");
  if (!std::regex_match(symbol, pattern)) return std::nullopt;

  TagIconCache& cache = tagIconCache();
  std::lock_guard lock(cache.mutex);
  const std::string key = sources.tagIconResources.string() + '\n' + symbol;
  if (auto it = cache.pngs.find(key); it != cache.pngs.end()) return it->second;
  if (!cache.files || cache.filesFolder != sources.tagIconResources) {
    cache.files = loadSymbolTable(sources.tagIconResources);
    cache.filesFolder = sources.tagIconResources;
  }
  const auto file = cache.files->find(symbol);
  if (file == cache.files->end()) return std::nullopt;  // not a symbol of the icon set
  auto png = renderSymbolPNG(sources.tagIconResources / "tagcons" / file->second);
  if (!png) return std::nullopt;
  ++cache.renders;
  cache.pngs[key] = *png;
  return png;
}

int tagIconRenderCount() {
  TagIconCache& cache = tagIconCache();
  std::lock_guard lock(cache.mutex);
  return cache.renders;
}

AssetResponse assetResponse(const AssetSources& sources, const QUrl& url, std::string_view method) {
  const std::string host = hostOf(url);
  if (host == "attachment") return attachmentResponse(sources, url, method);
  auto headers = editorHeaders();
  if (schemeOf(url) == kAssetScheme && host == "tagcon") {
    auto png = tagIconData(sources, url);
    if (!png) return notFound(std::move(headers));
    headers["Cache-Control"] = "max-age=31536000, immutable";
    return found(std::move(headers), "image/png", std::move(*png), isHead(method));
  }
  if (schemeOf(url) == kAssetScheme && hostOf(url) == "editor" &&
      url.path(QUrl::FullyDecoded) == QLatin1String("/qwebchannel.js")) {
    // The page's half of the web channel ships inside Qt itself.
    QFile script(QStringLiteral(":/qtwebchannel/qwebchannel.js"));
    if (!script.open(QIODevice::ReadOnly)) return notFound(std::move(headers));
    return found(std::move(headers), editorMIMETypes().at("js"), script.readAll().toStdString(),
                 isHead(method));
  }
  const auto file = editorFileURL(sources, url);
  if (!file) return notFound(std::move(headers));
  auto bytes = readWhole(*file);
  if (!bytes) return notFound(std::move(headers));
  const auto type = editorMIMETypes().find(extensionOf(*file));
  return found(std::move(headers),
               type == editorMIMETypes().end() ? "application/octet-stream" : type->second,
               std::move(*bytes), isHead(method));
}

bool isDeferredAssetRequest(const AssetSources& sources, const QUrl& url) {
  return hostOf(url) == "thumbnail" || isLockedAttachmentURL(sources, url);
}

void deferredAssetResponse(const AssetSources& sources, const QUrl& url, std::string method,
                           std::function<void(AssetResponse)> done) {
  const auto address = parseAssetAttachmentURL(url);
  if (hostOf(url) == "thumbnail") {
    auto headers = attachmentHeaders();
    const bool icon = url.query(QUrl::FullyEncoded) == QStringLiteral("icon");
    const bool locked = address && sources.lockedAttachments &&
                        sources.lockedAttachments->isNoteLocked(address->noteId);
    if (locked) headers["Cache-Control"] = "no-store";
    // A thumbnail carries its body for HEAD too.
    auto answer = [done, headers](std::optional<std::string> png) mutable {
      if (!png) return done(notFound(std::move(headers)));
      done(found(std::move(headers), "image/png", std::move(*png), false));
    };
    if (locked)
      return sources.lockedAttachments->thumbnailData(address->noteId, address->fileName, icon,
                                                      std::move(answer));
    const auto file = attachmentFileURL(sources, url);
    if (!sources.thumbnails || !file) return answer(std::nullopt);
    return sources.thumbnails->thumbnailData(*file, address->noteId, icon, std::move(answer));
  }
  if (!address || !sources.lockedAttachments ||
      !sources.lockedAttachments->isNoteLocked(address->noteId))
    return done(assetResponse(sources, url, method));
  auto headers = attachmentHeaders();
  headers["Cache-Control"] = "no-store";
  const std::string type = attachmentMIMEType(fs::path("/" + address->fileName));
  sources.lockedAttachments->attachmentData(
      address->noteId, address->fileName,
      [done, headers, type, method](std::optional<std::string> bytes) mutable {
        if (!bytes) return done(notFound(std::move(headers)));
        done(found(std::move(headers), type, std::move(*bytes), isHead(method)));
      });
}

std::string httpDateString(fs::file_time_type time) {
  // The file clock's epoch differs from the system clock's: carry the distance to now over.
  const auto system = std::chrono::time_point_cast<std::chrono::system_clock::duration>(
      time - fs::file_time_type::clock::now() + std::chrono::system_clock::now());
  const std::time_t seconds = std::chrono::system_clock::to_time_t(system);
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  static constexpr const char* days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                           "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  char text[40];
  std::snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d GMT", days[utc.tm_wday],
                utc.tm_mday, months[utc.tm_mon], utc.tm_year + 1900, utc.tm_hour, utc.tm_min,
                utc.tm_sec);
  return text;
}

}  // namespace kivo
