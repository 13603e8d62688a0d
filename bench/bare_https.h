#pragma once

#include <curl/curl.h>

#include <cstddef>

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

}  // namespace kivo::bench
