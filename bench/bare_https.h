#pragma once

#include <curl/curl.h>

#include <cstddef>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

namespace kivo::bench {

// The bare side of the sync benchmarks: libcurl with the HTTPS client's connection settings and
// nothing of its own (no signing, no checks), so the ratio is the client's work alone.
inline std::size_t discardBody(char*, std::size_t size, std::size_t count, void*) {
  return size * count;
}

inline void setClientConnection(CURL* easy, curl_blob* trustedCA) {
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(easy, CURLOPT_PROXY, "");
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT, 60L);
  curl_easy_setopt(easy, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(easy, CURLOPT_LOW_SPEED_TIME, 60L);
  curl_easy_setopt(easy, CURLOPT_CAINFO_BLOB, trustedCA);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, discardBody);
}

// A POST with the client's connection settings and the local service's control token: nothing
// signed, nothing checked. Answers the HTTP status, 0 when nothing came back.
inline long barePost(const std::string& url, const std::string& ca, const std::string& controlToken,
                     const std::string& body = "{}") {
  CURL* easy = curl_easy_init();
  curl_blob blob{const_cast<char*>(ca.data()), ca.size(), CURL_BLOB_NOCOPY};
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
  headers = curl_slist_append(headers, ("X-Kivo-Control-Token: " + controlToken).c_str());
  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  setClientConnection(easy, &blob);
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(easy, CURLOPT_POSTFIELDS, body.c_str());
  curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
  long status = 0;
  if (curl_easy_perform(easy) == CURLE_OK) curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
  curl_slist_free_all(headers);
  curl_easy_cleanup(easy);
  return status;
}

// One connection kept alive from request to request, as the client keeps its own: libcurl
// reuses an easy handle's connection for its next request to the same host. Counts the bytes
// it received.
class BareConnection {
 public:
  BareConnection(const std::string& ca, const std::string& controlToken)
      : ca_(ca), easy_(curl_easy_init()) {
    blob_ = curl_blob{const_cast<char*>(ca_.data()), ca_.size(), CURL_BLOB_NOCOPY};
    headers_ = curl_slist_append(nullptr, "Content-Type: application/json");
    headers_ = curl_slist_append(headers_, ("X-Kivo-Control-Token: " + controlToken).c_str());
    setClientConnection(easy_, &blob_);
    curl_easy_setopt(easy_, CURLOPT_HTTPHEADER, headers_);
    curl_easy_setopt(easy_, CURLOPT_WRITEFUNCTION, countBody);
    curl_easy_setopt(easy_, CURLOPT_WRITEDATA, &received_);
  }
  ~BareConnection() {
    curl_slist_free_all(headers_);
    curl_easy_cleanup(easy_);
  }
  BareConnection(const BareConnection&) = delete;
  BareConnection& operator=(const BareConnection&) = delete;

  // The HTTP status, 0 when nothing came back.
  long post(const std::string& url, const std::string& body) {
    curl_easy_setopt(easy_, CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy_, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(easy_, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
    long status = 0;
    if (curl_easy_perform(easy_) == CURLE_OK)
      curl_easy_getinfo(easy_, CURLINFO_RESPONSE_CODE, &status);
    return status;
  }
  // A POST with `headers` instead of the connection's own (made before the request, so that
  // only the request is timed), its answer kept until the next request.
  long post(const std::string& url, const std::string& body, curl_slist* headers) {
    answer_.clear();
    curl_easy_setopt(easy_, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(easy_, CURLOPT_WRITEFUNCTION, keepBody);
    curl_easy_setopt(easy_, CURLOPT_WRITEDATA, &answer_);
    const long status = post(url, body);
    curl_easy_setopt(easy_, CURLOPT_HTTPHEADER, headers_);
    curl_easy_setopt(easy_, CURLOPT_WRITEFUNCTION, countBody);
    curl_easy_setopt(easy_, CURLOPT_WRITEDATA, &received_);
    received_ += answer_.size();
    return status;
  }
  std::size_t received() const noexcept { return received_; }
  const std::string& answer() const noexcept { return answer_; }

 private:
  static std::size_t countBody(char*, std::size_t size, std::size_t count, void* total) {
    *static_cast<std::size_t*>(total) += size * count;
    return size * count;
  }
  static std::size_t keepBody(char* data, std::size_t size, std::size_t count, void* kept) {
    static_cast<std::string*>(kept)->append(data, size * count);
    return size * count;
  }
  std::string ca_;
  CURL* easy_;
  curl_blob blob_{};
  curl_slist* headers_ = nullptr;
  std::size_t received_ = 0;
  std::string answer_;
};

// The control token of the local sync service that the fixture started.
inline std::string controlToken() {
  std::ifstream in(std::string(std::getenv("KIVO_SYNC_SERVICE_DIR")) + "/service.json");
  std::stringstream text;
  text << in.rdbuf();
  return nlohmann::json::parse(text.str()).at("controlToken").get<std::string>();
}

}  // namespace kivo::bench
