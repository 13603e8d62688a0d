#include "server/http/object_routes.h"

#include <fcntl.h>
#include <httplib.h>
#include <unistd.h>

#include <chrono>
#include <memory>

#include "foundation/durable_file.h"
#include "foundation/log.h"
#include "server/blobs/folder_blob_store.h"

namespace kivo {

namespace {

constexpr std::size_t kChunk = 1 << 16;

std::int64_t nowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Answers as object stores do, so that a device reads both alike.
void refuse(httplib::Response& response, int status, std::string_view code) {
  response.status = status;
  response.set_header("Connection", "close");
  response.set_content("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Error><Code>" +
                           std::string(code) + "</Code></Error>",
                       "application/xml");
}

}  // namespace

void serveObjects(httplib::Server& server, FolderBlobStore& store) {
  const std::string pattern = std::string(FolderBlobStore::kPathPrefix) + ".*";
  server.Put(pattern, [&store](const httplib::Request& request, httplib::Response& response,
                               const httplib::ContentReader& reader) {
    const std::optional<PresignedAccess> access = store.check("PUT", request.target, nowSeconds());
    if (!access || request.has_header("Transfer-Encoding") ||
        request.get_header_value("Content-Type") != kOctetStream ||
        request.get_header_value("Content-Length") != std::to_string(access->length))
      return refuse(response, 403, "AccessDenied");
    try {
      const FolderBlobStore::Written written =
          store.write(*access, [&](const std::function<bool(const char*, std::size_t)>& take) {
            return reader([&](const char* data, std::size_t size) { return take(data, size); });
          });
      if (written.status == 404) return refuse(response, 404, "NoSuchUpload");
      if (written.status != 200) return refuse(response, written.status, "IncompleteBody");
      response.status = 200;
      response.set_header("ETag", written.etag);
    } catch (const std::exception& error) {
      Log::of("server").error(std::string("a blob was not stored: ") + error.what());
      refuse(response, 500, "InternalError");
    }
  });
  server.Get(pattern, [&store](const httplib::Request& request, httplib::Response& response) {
    const std::optional<PresignedAccess> access = store.check("GET", request.target, nowSeconds());
    if (!access) return refuse(response, 403, "AccessDenied");
    const std::optional<std::filesystem::path> file = store.objectFile(access->key);
    auto fd = std::make_shared<UniqueFd>(file ? ::open(file->c_str(), O_RDONLY | O_CLOEXEC) : -1);
    if (fd->get() < 0) return refuse(response, 404, "NoSuchKey");
    const off_t size = ::lseek(fd->get(), 0, SEEK_END);
    response.status = 200;
    response.set_content_provider(
        static_cast<std::size_t>(size), kOctetStream,
        [fd](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
          std::string buffer(std::min(length, kChunk), '\0');
          const ssize_t got =
              ::pread(fd->get(), buffer.data(), buffer.size(), static_cast<off_t>(offset));
          if (got <= 0) return false;
          sink.write(buffer.data(), static_cast<std::size_t>(got));
          return true;
        });
  });
}

}  // namespace kivo
