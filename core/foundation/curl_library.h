#pragma once

#include <curl/curl.h>

#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

namespace kivo {

// libcurl, loaded the first time a download, a URL check, the update check or a sync service
// request needs it rather than at every start of the tool: with its TLS, Kerberos, LDAP and SSH
// libraries it was most of a start's dynamic linking. The entries have the types of the
// library's own declarations.
struct CurlLibrary {
  decltype(&::curl_global_init) global_init;
  decltype(&::curl_easy_init) easy_init;
  decltype(&::curl_easy_cleanup) easy_cleanup;
  decltype(&::curl_easy_setopt) easy_setopt;
  decltype(&::curl_easy_perform) easy_perform;
  decltype(&::curl_easy_getinfo) easy_getinfo;
  decltype(&::curl_easy_strerror) easy_strerror;
  decltype(&::curl_multi_init) multi_init;
  decltype(&::curl_multi_cleanup) multi_cleanup;
  decltype(&::curl_multi_add_handle) multi_add_handle;
  decltype(&::curl_multi_remove_handle) multi_remove_handle;
  decltype(&::curl_multi_perform) multi_perform;
  decltype(&::curl_multi_poll) multi_poll;
  decltype(&::curl_multi_wakeup) multi_wakeup;
  decltype(&::curl_multi_info_read) multi_info_read;
  decltype(&::curl_slist_append) slist_append;
  decltype(&::curl_slist_free_all) slist_free_all;
  decltype(&::curl_url) url;
  decltype(&::curl_url_cleanup) url_cleanup;
  decltype(&::curl_url_set) url_set;
  decltype(&::curl_url_get) url_get;
  decltype(&::curl_free) free;

  // The loaded library, initialised once (curl_global_init) for the whole process: every use
  // of libcurl goes through here. Throws std::runtime_error naming the library when it cannot
  // be loaded or lacks one of the entries.
  static const CurlLibrary& get();
};

// Owning handles, freed through the loaded library.
struct CurlEasyDeleter {
  void operator()(CURL* easy) const;
};
struct CurlMultiDeleter {
  void operator()(CURLM* multi) const;
};
struct CurlListDeleter {
  void operator()(curl_slist* list) const;
};
struct CurlURLDeleter {
  void operator()(CURLU* url) const;
};
using CurlEasy = std::unique_ptr<CURL, CurlEasyDeleter>;
using CurlMulti = std::unique_ptr<CURLM, CurlMultiDeleter>;
using CurlList = std::unique_ptr<curl_slist, CurlListDeleter>;
using CurlURL = std::unique_ptr<CURLU, CurlURLDeleter>;

// A new, empty URL handle; throws std::bad_alloc when libcurl cannot make one.
CurlURL newCurlURL();
// A part of `url` as libcurl gives it with `flags`; nullopt when the URL has none.
std::optional<std::string> curlURLPart(CURLU* url, CURLUPart part, unsigned int flags = 0);

// Appends one line; throws std::bad_alloc, keeping the list as it was, when it cannot grow.
void curlAppend(CurlList& list, const std::string& line);

// Runs the transfer added to `multi` until it ends, or until `stopRequested` answers true
// (asked after each step; then `stopped`). A stop of any of `wakers` wakes the wait at once
// instead of at its next time-out.
struct CurlRun {
  CURLcode result = CURLE_OK;
  bool stopped = false;
};
CurlRun runCurlTransfer(CURLM* multi, const std::function<bool()>& stopRequested,
                        std::initializer_list<std::stop_token> wakers);

}  // namespace kivo
