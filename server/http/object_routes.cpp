/*
 * Answers for signed blob URLs in two steps, a check on the head alone and then the work on the
 * file. A PUT passes checkObjectPut(), whose PresignedAccess is handed to storeObject() once the
 * body is in memory; a GET ends in checkObjectGet() with a path to send. Each check fills exactly
 * one half of its result, the permission or an XML refusal.
 */
#include "server/http/object_routes.h"

#include <chrono>

#include "foundation/log.h"

namespace kivo {

namespace {

std::int64_t secondsOf(const Clock& clock) {
  return std::chrono::duration_cast<std::chrono::seconds>(clock.now().time_since_epoch()).count();
}

// The code goes into the XML unescaped, so it must hold no markup; the callers here pass literals.
// Connection: close matters to a PUT refused on its head, whose body may still be on its way.
ServiceAnswer refusal(int status, std::string_view code) {
  ServiceAnswer answer;
  answer.status = status;
  answer.contentType = "application/xml";
  answer.headers.emplace_back("Connection", "close");
  answer.body = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Error><Code>" + std::string(code) +
                "</Code></Error>";
  return answer;
}

}  // namespace

bool isObjectTarget(std::string_view target) {
  return target.starts_with(FolderBlobStore::kPathPrefix);
}

ObjectPut checkObjectPut(const FolderBlobStore& store, const RequestHead& head,
                         const Clock& clock) {
  // An absent Content-Length or Content-Type compares unequal to the signed value, so it is
  // refused as a wrong one is.
  std::optional<PresignedAccess> access = store.check("PUT", head.target, secondsOf(clock));
  if (!access || head.chunked || head.field("Content-Type") != kOctetStream ||
      head.contentLength != static_cast<std::size_t>(access->length))
    return {std::nullopt, refusal(403, "AccessDenied")};
  return {std::move(access), std::nullopt};
}

ServiceAnswer storeObject(FolderBlobStore& store, const PresignedAccess& access,
                          const std::string& body) {
  try {
    const FolderBlobStore::Written written =
        store.write(access, [&](const std::function<bool(const char*, std::size_t)>& take) {
          // The body is already whole, so the store receives it in a single piece.
          return take(body.data(), body.size());
        });
    if (written.status == 404) return refusal(404, "NoSuchUpload");
    if (written.status != 200) return refusal(written.status, "IncompleteBody");
    ServiceAnswer answer;
    answer.contentType = "application/xml";
    answer.headers.emplace_back("ETag", written.etag);
    return answer;
  } catch (const std::exception& error) {
    Log::of("server").error(std::string("a blob was not stored: ") + error.what());
    return refusal(500, "InternalError");
  }
}

ObjectGet checkObjectGet(const FolderBlobStore& store, const RequestHead& head,
                         const Clock& clock) {
  // The signature comes before the lookup: without a valid one the answer is 403 whether or not
  // the blob exists.
  const std::optional<PresignedAccess> access = store.check("GET", head.target, secondsOf(clock));
  if (!access) return {std::nullopt, refusal(403, "AccessDenied")};
  std::optional<std::filesystem::path> file = store.objectFile(access->key);
  if (!file) return {std::nullopt, refusal(404, "NoSuchKey")};
  return {std::move(file), std::nullopt};
}

}  // namespace kivo
