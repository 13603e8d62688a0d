#pragma once

#include <QUrl>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "attachments/attachment_store.h"

namespace kivo {

// Where the page, its attachments and tag icons come from. The scheme is "morvelin-asset".
inline constexpr std::string_view kAssetScheme = "morvelin-asset";
// "morvelin-asset://editor/index.html"
const QUrl& editorPageURL();

// The answer to one request. Only 200 and 404 occur.
struct AssetResponse {
  int status = 404;
  std::map<std::string, std::string> headers;
  std::optional<std::string> body;
  bool operator==(const AssetResponse&) const = default;
};

// The parsed form of an attachment or thumbnail URL, both names percent-decoded.
struct AttachmentAddress {
  std::string host;  // "attachment" or "thumbnail"
  std::string noteId;
  std::string fileName;
  bool operator==(const AttachmentAddress&) const = default;
};

// Decrypted attachment bytes of locked notes. Answers come back on the main thread, maybe
// before the call returns.
class LockedAttachmentProviding {
 public:
  virtual ~LockedAttachmentProviding() = default;
  // True when the note exists and is locked.
  virtual bool isNoteLocked(const std::string& noteId) const = 0;
  virtual void attachmentData(const std::string& noteId, const std::string& fileName,
                              std::function<void(std::optional<std::string>)> done) = 0;
  virtual void thumbnailData(const std::string& noteId, const std::string& fileName, bool icon,
                             std::function<void(std::optional<std::string>)> done) = 0;
};

// Makes PNG thumbnails of attachment files; none until attachment previews exist.
class ThumbnailSource {
 public:
  virtual ~ThumbnailSource() = default;
  virtual void thumbnailData(const std::filesystem::path& file, const std::string& noteId,
                             bool icon, std::function<void(std::optional<std::string>)> done) = 0;
};

// What a handler serves from. `root` is kept canonical (symbolic links resolved).
struct AssetSources {
  std::filesystem::path root;
  std::optional<AttachmentStore> attachments;
  std::shared_ptr<ThumbnailSource> thumbnails;
  std::function<std::optional<std::filesystem::path>(const std::string& noteId,
                                                     const std::string& fileName)>
      privateAttachment;
  std::shared_ptr<LockedAttachmentProviding> lockedAttachments;
  // The folder holding "tag-symbols.json" and "tagcons/".
  std::filesystem::path tagIconResources;

  static std::filesystem::path canonicalRoot(const std::filesystem::path& folder);
};

// Extension (lower case) to Content-Type of page resources.
const std::map<std::string, std::string>& editorMIMETypes();
// Extensions an attachment is never served with as its own type.
const std::set<std::string>& activeContentExtensions();
const std::map<std::string, std::string>& editorHeaders();
const std::map<std::string, std::string>& attachmentHeaders();

// The page resource a URL names, confined to the root folder; none for anything else.
std::optional<std::filesystem::path> editorFileURL(const AssetSources& sources, const QUrl& url);
std::optional<AttachmentAddress> parseAssetAttachmentURL(const QUrl& url);
std::string attachmentMIMEType(const std::filesystem::path& file);
bool isLockedAttachmentURL(const AssetSources& sources, const QUrl& url);

// The PNG of a tag icon URL ("/v2/<symbol>.png"), rendered once per symbol and kept for the
// process; none for a name outside the icon table.
std::optional<std::string> tagIconData(const AssetSources& sources, const QUrl& url);
// How many symbols were rendered so far in this process (the cache keeps each once).
int tagIconRenderCount();

// The synchronous answer to a request; "HEAD" is the only method treated apart.
AssetResponse assetResponse(const AssetSources& sources, const QUrl& url, std::string_view method);
// The answers that may wait (thumbnails, attachments of locked notes), on the main thread.
void deferredAssetResponse(const AssetSources& sources, const QUrl& url, std::string method,
                           std::function<void(AssetResponse)> done);
// Whether a request is answered later rather than at once.
bool isDeferredAssetRequest(const AssetSources& sources, const QUrl& url);

// "EEE, dd MMM yyyy HH:mm:ss 'GMT'"
std::string httpDateString(std::filesystem::file_time_type time);

}  // namespace kivo
