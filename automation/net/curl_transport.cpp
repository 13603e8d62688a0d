#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <memory>
#include <set>
#include <stdexcept>

#include "automation/net/fetch_transport.h"
#include "foundation/curl_library.h"
#include "foundation/http_head.h"
#include "foundation/search_unicode.h"

namespace kivo {

std::string curlAddressText(const HostAddress& address) {
  char text[INET6_ADDRSTRLEN] = {};
  if (address.size() == 4) {
    ::inet_ntop(AF_INET, address.data(), text, sizeof text);
    return text;
  }
  ::inet_ntop(AF_INET6, address.data(), text, sizeof text);
  return "[" + std::string(text) + "]";
}

namespace {

std::string_view trimmedHeaderValue(std::string_view value) {
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t' || value.back() == '\r' ||
                            value.back() == '\n'))
    value.remove_suffix(1);
  return value;
}

// The state of one exchange, shared with libcurl's callbacks.
struct Exchange {
  Exchange(FetchTransport::Receiver& r, std::stop_token s, std::set<HostAddress> a)
      : receiver(r), stop(std::move(s)), allowed(std::move(a)) {}

  FetchTransport::Receiver& receiver;
  std::stop_token stop;
  std::set<HostAddress> allowed;
  FetchTransport::Head head;
  bool inHead = false;
  bool headDelivered = false;
  bool stoppedByReceiver = false;
  bool refusedAddress = false;

  std::size_t onHeaderLine(std::string_view line) {
    if (headDelivered) return line.size();  // trailers
    if (line.starts_with("HTTP/")) {
      head = {};
      inHead = true;
      head.status = statusOfStatusLine(line);
      return line.size();
    }
    if (line == "\r\n" || line == "\n") {
      // The end of a head; informational ones (1xx) are followed by the real one.
      if (inHead && head.status >= 200) {
        headDelivered = true;
        if (!receiver.head(head)) {
          stoppedByReceiver = true;
          return 0;
        }
      }
      inHead = false;
      return line.size();
    }
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) return line.size();
    const std::string_view name = line.substr(0, colon);
    const std::string_view value = trimmedHeaderValue(line.substr(colon + 1));
    if (headerNameEquals(name, "content-length")) {
      if (const auto length = contentLengthOf(value)) head.contentLength = *length;
    } else if (headerNameEquals(name, "content-disposition")) {
      head.contentDisposition = std::string(value);
    } else if (headerNameEquals(name, "location")) {
      head.location = std::string(value);
    }
    return line.size();
  }

  std::size_t onBody(std::string_view chunk) {
    if (!receiver.data(chunk)) {
      stoppedByReceiver = true;
      return 0;
    }
    return chunk.size();
  }

  // Every connection goes through here before it is made: only the request's addresses pass.
  curl_socket_t openSocket(curlsocktype purpose, const curl_sockaddr& address) {
    HostAddress bytes;
    if (address.family == AF_INET) {
      const auto* in = reinterpret_cast<const sockaddr_in*>(&address.addr);
      const auto* p = reinterpret_cast<const std::uint8_t*>(&in->sin_addr);
      bytes.assign(p, p + 4);
    } else if (address.family == AF_INET6) {
      const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&address.addr);
      const auto* p = reinterpret_cast<const std::uint8_t*>(&in6->sin6_addr);
      bytes.assign(p, p + 16);
    }
    if (purpose != CURLSOCKTYPE_IPCXN || !allowed.contains(bytes)) {
      refusedAddress = true;
      return CURL_SOCKET_BAD;
    }
    return ::socket(address.family, address.socktype | SOCK_CLOEXEC, address.protocol);
  }
};

std::size_t headerCallback(char* data, std::size_t size, std::size_t count, void* user) {
  return static_cast<Exchange*>(user)->onHeaderLine(std::string_view(data, size * count));
}

std::size_t writeCallback(char* data, std::size_t size, std::size_t count, void* user) {
  return static_cast<Exchange*>(user)->onBody(std::string_view(data, size * count));
}

int progressCallback(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<Exchange*>(user)->stop.stop_requested() ? 1 : 0;
}

curl_socket_t openSocketCallback(void* user, curlsocktype purpose, curl_sockaddr* address) {
  return static_cast<Exchange*>(user)->openSocket(purpose, *address);
}

}  // namespace

// libcurl is set up on first use, not when a transport is made: every tool run makes one, and
// most never download.
CurlTransport::CurlTransport(std::optional<std::string> trustedCertificatesPEM)
    : trustedCertificatesPEM_(std::move(trustedCertificatesPEM)) {}

std::vector<std::string> CurlTransport::resolveEntries(const DownloadURL& url,
                                                       const std::vector<HostAddress>& addresses) {
  // An IP literal is connected to as it stands; pinning it would only redirect it.
  in_addr literal{};
  if (url.host.empty() || url.host.front() == '[' || addresses.empty() ||
      ::inet_aton(url.host.c_str(), &literal) != 0)
    return {};
  std::set<std::string> names;
  auto addName = [&](std::string name) {
    names.insert(name);
    while (!name.empty() && name.back() == '.') name.pop_back();
    names.insert(std::move(name));
  };
  addName(url.host);
  addName(detail::searchLowercased(url.host));
  const CurlLibrary& curl = CurlLibrary::get();
  // The name libcurl connects by for an international host.
  if (std::unique_ptr<CURLU, decltype(CurlLibrary::url_cleanup)> handle(curl.url(),
                                                                        curl.url_cleanup);
      handle && curl.url_set(handle.get(), CURLUPART_URL, url.absolute.c_str(),
                             CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK) {
    char* ascii = nullptr;
    if (curl.url_get(handle.get(), CURLUPART_HOST, &ascii, CURLU_PUNYCODE) == CURLUE_OK && ascii) {
      addName(ascii);
      addName(detail::searchLowercased(ascii));
    }
    curl.free(ascii);
  }
  std::string list;
  for (const HostAddress& address : addresses) {
    if (!list.empty()) list += ',';
    list += curlAddressText(address);
  }
  std::vector<std::string> entries;
  for (const std::string& name : names)
    if (!name.empty()) entries.push_back(name + ":" + std::to_string(url.port) + ":" + list);
  return entries;
}

FetchTransport::Outcome CurlTransport::exchange(const Request& request, Receiver& receiver,
                                                std::stop_token stop) {
  Exchange state{receiver, stop,
                 std::set<HostAddress>(request.addresses.begin(), request.addresses.end())};
  const CurlLibrary* loaded = nullptr;
  try {
    loaded = &CurlLibrary::get();
  } catch (const std::exception& error) {
    return Outcome{Outcome::Kind::failed, error.what(), std::nullopt};
  }
  const CurlLibrary& curl = *loaded;
  CurlEasy easy(curl.easy_init());
  CurlMulti multi(curl.multi_init());
  if (!easy || !multi) return Outcome{Outcome::Kind::failed, "out of memory", std::nullopt};

  CurlList headers, pins;
  curlAppend(headers, "Accept: */*");
  for (const std::string& entry : resolveEntries(request.url, request.addresses))
    curlAppend(pins, entry);
  char errorText[CURL_ERROR_SIZE] = {};
  const auto timeoutMs = static_cast<long>(std::clamp(request.timeout, 0.001, 86400.0) * 1000);

  CURL* h = easy.get();
  curl.easy_setopt(h, CURLOPT_URL, request.url.absolute.c_str());
  curl.easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https");
  curl.easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl.easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl.easy_setopt(h, CURLOPT_PROXY, "");
  curl.easy_setopt(h, CURLOPT_NOPROXY, "*");
  curl.easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl.easy_setopt(h, CURLOPT_HTTPGET, 1L);
  curl.easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  curl.easy_setopt(h, CURLOPT_USERAGENT, "Kivo Notes");
  curl.easy_setopt(h, CURLOPT_TIMEOUT_MS, std::max(timeoutMs, 1L));
  curl.easy_setopt(h, CURLOPT_ERRORBUFFER, errorText);
  if (pins) curl.easy_setopt(h, CURLOPT_RESOLVE, pins.get());
  curl.easy_setopt(h, CURLOPT_OPENSOCKETFUNCTION, openSocketCallback);
  curl.easy_setopt(h, CURLOPT_OPENSOCKETDATA, &state);
  curl.easy_setopt(h, CURLOPT_HEADERFUNCTION, headerCallback);
  curl.easy_setopt(h, CURLOPT_HEADERDATA, &state);
  curl.easy_setopt(h, CURLOPT_WRITEFUNCTION, writeCallback);
  curl.easy_setopt(h, CURLOPT_WRITEDATA, &state);
  curl.easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl.easy_setopt(h, CURLOPT_XFERINFOFUNCTION, progressCallback);
  curl.easy_setopt(h, CURLOPT_XFERINFODATA, &state);
  curl_blob trusted{};
  if (trustedCertificatesPEM_) {
    trusted.data = trustedCertificatesPEM_->data();
    trusted.len = trustedCertificatesPEM_->size();
    trusted.flags = CURL_BLOB_NOCOPY;
    curl.easy_setopt(h, CURLOPT_CAINFO_BLOB, &trusted);
  }

  curl.multi_add_handle(multi.get(), h);
  const CurlRun run =
      runCurlTransfer(multi.get(), [&] { return stop.stop_requested(); }, {stop});
  const CURLcode result = run.result;
  const bool stopped = run.stopped;

  Outcome outcome;
  char* primary = nullptr;
  if (curl.easy_getinfo(h, CURLINFO_PRIMARY_IP, &primary) == CURLE_OK && primary && *primary)
    outcome.peerAddress = std::string(primary);
  curl.multi_remove_handle(multi.get(), h);

  if (stopped || state.stoppedByReceiver || result == CURLE_ABORTED_BY_CALLBACK) {
    outcome.kind = Outcome::Kind::stopped;
  } else if (result == CURLE_OK) {
    outcome.kind = Outcome::Kind::completed;
  } else if (result == CURLE_OPERATION_TIMEDOUT) {
    outcome.kind = Outcome::Kind::timedOut;
  } else if (state.refusedAddress && result == CURLE_COULDNT_CONNECT) {
    outcome.kind = Outcome::Kind::refusedAddress;
  } else {
    outcome.kind = Outcome::Kind::failed;
    outcome.description = errorText[0] ? errorText : curl.easy_strerror(result);
  }
  return outcome;
}

}  // namespace kivo
