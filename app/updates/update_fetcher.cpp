#include "updates/update_fetcher.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <chrono>

#include "automation/net/download_url.h"
#include "automation/net/fetch_transport.h"
#include "automation/net/network_guard.h"
#include "foundation/curl_library.h"

namespace kivo {
namespace {

bool startsWithIgnoringCase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() &&
         std::equal(prefix.begin(), prefix.end(), text.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// One answer: its final head and, for a 200, its body.
struct Answer {
  int status = 0;
  bool headEnded = false;
  std::optional<std::string> location;
  std::string body;
  bool tooLarge = false;

  std::size_t onHeader(std::string_view line) {
    if (line.starts_with("HTTP/")) {
      *this = Answer{};
      const std::size_t space = line.find(' ');
      if (space != std::string_view::npos) {
        const std::string_view code = line.substr(space + 1, 3);
        std::from_chars(code.data(), code.data() + code.size(), status);
      }
    } else if (line == "\r\n" || line == "\n") {
      headEnded = status >= 200;
    } else if (line.size() > 9 && startsWithIgnoringCase(line, "location:")) {
      std::string_view value = line.substr(9);
      while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
        value.remove_prefix(1);
      while (!value.empty() && (value.back() == '\r' || value.back() == '\n' ||
                                value.back() == ' ' || value.back() == '\t'))
        value.remove_suffix(1);
      location = std::string(value);
    }
    return line.size();
  }

  // Only a 200's body is read, and only up to one byte past the limit.
  std::size_t onBody(std::string_view chunk) {
    if (status != 200) return 0;
    if (body.size() + chunk.size() > UpdateFetching::maxBodyBytes) {
      tooLarge = true;
      return 0;
    }
    body.append(chunk);
    return chunk.size();
  }
};

std::size_t headerCallback(char* data, std::size_t size, std::size_t count, void* user) {
  return static_cast<Answer*>(user)->onHeader(std::string_view(data, size * count));
}

std::size_t writeCallback(char* data, std::size_t size, std::size_t count, void* user) {
  return static_cast<Answer*>(user)->onBody(std::string_view(data, size * count));
}

struct EasyDeleter {
  void operator()(CURL* easy) const { CurlLibrary::get().easy_cleanup(easy); }
};
struct ListDeleter {
  void operator()(curl_slist* list) const { CurlLibrary::get().slist_free_all(list); }
};

}  // namespace

std::string CurlUpdateFetcher::fetch(const std::string& url) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point deadline =
      Clock::now() + std::chrono::milliseconds(static_cast<long>(timeout * 1000));
  // Loaded and initialised on first use, once for every user of libcurl in the process.
  const CurlLibrary& curl = CurlLibrary::get();
  std::string current = url;
  for (int redirects = 0;; ++redirects) {
    const std::optional<DownloadURL> target = DownloadURL::parse(current);
    if (!target || target->scheme != "https" || target->host.empty())
      throw UpdateTransportError("not an https address");
    std::vector<HostAddress> addresses = resolver->addresses(target->host);
    if (!loopback) std::erase_if(addresses, NetworkGuard::isRefused);
    if (addresses.empty()) throw UpdateTransportError("no public address for " + target->host);

    const long remainingMs = static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count());
    if (remainingMs <= 0) throw UpdateTransportError("timed out");
    const int port = loopback ? loopback->port : target->port;
    std::unique_ptr<curl_slist, ListDeleter> route(
        curl.slist_append(nullptr, (target->host + ":" + std::to_string(target->port) + ":" +
                                    curlAddressText(addresses.front()) + ":" + std::to_string(port))
                                       .c_str()));
    std::unique_ptr<CURL, EasyDeleter> easy(curl.easy_init());
    if (!easy || !route) throw std::bad_alloc();
    Answer answer;
    char errorText[CURL_ERROR_SIZE] = {};
    const long timeoutMs = static_cast<long>(timeout * 1000);
    CURL* h = easy.get();
    curl.easy_setopt(h, CURLOPT_URL, target->absolute.c_str());
    curl.easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https");
    curl.easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    curl.easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    curl.easy_setopt(h, CURLOPT_PROXY, "");
    curl.easy_setopt(h, CURLOPT_NOPROXY, "*");
    curl.easy_setopt(h, CURLOPT_NETRC, static_cast<long>(CURL_NETRC_IGNORED));
    curl.easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl.easy_setopt(h, CURLOPT_HTTPGET, 1L);
    curl.easy_setopt(h, CURLOPT_USERAGENT, "Kivo Notes");
    curl.easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, std::min(timeoutMs, remainingMs));
    curl.easy_setopt(h, CURLOPT_TIMEOUT_MS, remainingMs);
    curl.easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE,
                     static_cast<curl_off_t>(UpdateFetching::maxBodyBytes));
    curl.easy_setopt(h, CURLOPT_CONNECT_TO, route.get());
    curl.easy_setopt(h, CURLOPT_ERRORBUFFER, errorText);
    curl.easy_setopt(h, CURLOPT_HEADERFUNCTION, headerCallback);
    curl.easy_setopt(h, CURLOPT_HEADERDATA, &answer);
    curl.easy_setopt(h, CURLOPT_WRITEFUNCTION, writeCallback);
    curl.easy_setopt(h, CURLOPT_WRITEDATA, &answer);
    curl_blob trusted{};
    if (loopback) {
      trusted.data = loopback->trustedCertificatesPEM.data();
      trusted.len = loopback->trustedCertificatesPEM.size();
      trusted.flags = CURL_BLOB_NOCOPY;
      curl.easy_setopt(h, CURLOPT_CAINFO_BLOB, &trusted);
    }
    const CURLcode result = curl.easy_perform(h);

    if (answer.tooLarge || (result == CURLE_FILESIZE_EXCEEDED && answer.status == 200))
      throw UpdateFetchError::tooLarge();
    if (result == CURLE_WEIRD_SERVER_REPLY || result == CURLE_UNSUPPORTED_PROTOCOL)
      throw UpdateFetchError::notHTTP();
    // A head that ended is an answer, even when its body was left unread.
    if (!answer.headEnded || (result != CURLE_OK && answer.status == 200))
      throw UpdateTransportError(errorText[0] ? errorText : curl.easy_strerror(result));
    if (answer.status == 200) return std::move(answer.body);
    if (answer.status >= 300 && answer.status < 400 && answer.location &&
        redirects < maxRedirects) {
      const std::optional<DownloadURL> next = target->resolving(*answer.location);
      if (next && RedirectGuard::allows(url, next->absolute)) {
        current = next->absolute;
        continue;
      }
    }
    throw UpdateFetchError::unexpectedStatus(answer.status);
  }
}

}  // namespace kivo
