// Input: a selector byte, then the body of an answer of the service's blob routes: a presigned
// request (download and part answers), a prepare answer or a commit and restart answer. Each ends
// as its record or as invalidResponse. A presigned
// address is used only when its check passes, and then libcurl reads it as an https address of
// no user or password, not expired at the seeds' time, whose host is the text the check looked
// at: the service's own host and port, or a host ending with the object store's suffix and no
// port.
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "foundation/curl_library.h"
#include "fuzz_check.h"
#include "sync/sync_blob_transfer.h"

namespace {

using namespace kivo;
using Transfer = SyncBlobTransfer;

constexpr std::string_view kSuffix = ".objects.kivo.test";
constexpr std::string_view kServiceHost = "localhost";
constexpr std::string_view kServicePort = "8443";
constexpr std::string_view kServiceOrigin = "https://localhost:8443";
// The seeds' time.
constexpr std::int64_t kNow = 1'800'000'000'000;

// What libcurl makes of an address the check let through.
void checkAccepted(const Transfer::Signed& request) {
  fuzz::check(request.expiresAt > kNow);
  const CurlURL url = newCurlURL();
  fuzz::check(CurlLibrary::get().url_set(url.get(), CURLUPART_URL, request.url.c_str(), 0) ==
              CURLUE_OK);
  fuzz::check(curlURLPart(url.get(), CURLUPART_SCHEME) == "https");
  const std::optional<std::string> host = curlURLPart(url.get(), CURLUPART_HOST);
  const std::optional<std::string> port = curlURLPart(url.get(), CURLUPART_PORT);
  fuzz::check(host.has_value());
  if (port) {
    fuzz::check(*host == kServiceHost && *port == kServicePort);
    fuzz::check(request.url.substr(0, kServiceOrigin.size()) == kServiceOrigin);
  } else {
    fuzz::check(host->size() > kSuffix.size() && host->ends_with(kSuffix));
    fuzz::check(request.url.substr(0, 8 + host->size()) == "https://" + *host);
  }
  fuzz::check(!curlURLPart(url.get(), CURLUPART_USER) &&
              !curlURLPart(url.get(), CURLUPART_PASSWORD) &&
              !curlURLPart(url.get(), CURLUPART_FRAGMENT));
}

void checkPresigned(const Transfer::Signed& request) {
  try {
    Transfer::Signed::validate(request, kSuffix, kServiceOrigin, kNow);
  } catch (const SyncHTTPError& e) {
    fuzz::check(e.kind() == SyncHTTPError::Kind::invalidResponse);
    return;
  }
  checkAccepted(request);
}

template <class T>
std::optional<T> decoded(const nlohmann::json& answer) {
  try {
    return HTTPSyncTransport::decodeAnswer<T>(answer);
  } catch (const SyncHTTPError& e) {
    fuzz::check(e.kind() == SyncHTTPError::Kind::invalidResponse);
  }
  return std::nullopt;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  const nlohmann::json answer = nlohmann::json::parse(text, nullptr, false);
  if (answer.is_discarded()) return 0;
  switch (data[0] % 3) {
    case 0:
      if (const auto request = decoded<Transfer::Signed>(answer)) checkPresigned(*request);
      break;
    case 1:
      // A single upload's request is made of the prepare answer's own fields.
      if (const auto prepared = decoded<Transfer::Prepare>(answer))
        if (prepared->url && prepared->headers && prepared->expiresAt)
          checkPresigned({*prepared->url, *prepared->headers, *prepared->expiresAt, {}, {}, {}});
      break;
    default:
      decoded<Transfer::Ready>(answer);
      break;
  }
  return 0;
}
