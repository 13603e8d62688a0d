/*
 * Loads libcurl on first use and runs transfers through it. load() fills a table of function
 * pointers and initialises the library, CurlLibrary::get() keeps that table for the process, and
 * the deleters and helpers fetch it from there. runCurlTransfer expects a multi handle with its
 * transfer already added, and alternates between driving it, asking whether to stop and waiting.
 */
#include "foundation/curl_library.h"

#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "foundation/crypto_library.h"
#include "foundation/shared_library.h"

namespace kivo {
namespace {

CurlLibrary load() {
  // Transfers may run until the process ends.
  const SharedLibrary library("libcurl.so.4", "downloads and the sync service");
  CurlLibrary l{};
  library.resolve("curl_global_init", l.global_init);
  library.resolve("curl_easy_init", l.easy_init);
  library.resolve("curl_easy_cleanup", l.easy_cleanup);
  library.resolve("curl_easy_setopt", l.easy_setopt);
  library.resolve("curl_easy_perform", l.easy_perform);
  library.resolve("curl_easy_getinfo", l.easy_getinfo);
  library.resolve("curl_easy_strerror", l.easy_strerror);
  library.resolve("curl_multi_init", l.multi_init);
  library.resolve("curl_multi_cleanup", l.multi_cleanup);
  library.resolve("curl_multi_add_handle", l.multi_add_handle);
  library.resolve("curl_multi_remove_handle", l.multi_remove_handle);
  library.resolve("curl_multi_perform", l.multi_perform);
  library.resolve("curl_multi_poll", l.multi_poll);
  library.resolve("curl_multi_wakeup", l.multi_wakeup);
  library.resolve("curl_multi_info_read", l.multi_info_read);
  library.resolve("curl_slist_append", l.slist_append);
  library.resolve("curl_slist_free_all", l.slist_free_all);
  library.resolve("curl_url", l.url);
  library.resolve("curl_url_cleanup", l.url_cleanup);
  library.resolve("curl_url_set", l.url_set);
  library.resolve("curl_url_get", l.url_get);
  library.resolve("curl_free", l.free);
  // Runs inside the static initialiser of get(), so threads arriving together wait for it and none
  // sees the table before libcurl is initialised.
  if (l.global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK)
    throw std::runtime_error(std::string(library.soname()) + " could not be initialised");
  // libcurl's TLS keeps OpenSSL state per thread. With OpenSSL's entries published, a pool
  // thread frees that state before its job counts as done, not as the thread exits, when a
  // process that waited for the job may already be ending.
  try {
    (void)CryptoLibrary::get();
  } catch (const std::exception&) {
    // A libcurl on another TLS library: no OpenSSL state to free.
  }
  return l;
}

}  // namespace

const CurlLibrary& CurlLibrary::get() {
  // A failed load throws here again on the next call, so each caller reports it.
  static const CurlLibrary library = load();
  return library;
}

// unique_ptr calls its deleter only for a non-null handle, so dropping an empty one does not load
// libcurl.
void CurlEasyDeleter::operator()(CURL* easy) const { CurlLibrary::get().easy_cleanup(easy); }
void CurlMultiDeleter::operator()(CURLM* multi) const { CurlLibrary::get().multi_cleanup(multi); }
void CurlListDeleter::operator()(curl_slist* list) const {
  CurlLibrary::get().slist_free_all(list);
}
void CurlURLDeleter::operator()(CURLU* url) const { CurlLibrary::get().url_cleanup(url); }

CurlURL newCurlURL() {
  CurlURL url(CurlLibrary::get().url());
  if (!url) throw std::bad_alloc();
  return url;
}

std::optional<std::string> curlURLPart(CURLU* url, CURLUPart part, unsigned int flags) {
  const CurlLibrary& curl = CurlLibrary::get();
  char* text = nullptr;
  if (curl.url_get(url, part, &text, flags) != CURLUE_OK || text == nullptr) return std::nullopt;
  std::string out(text);
  // libcurl allocated this text, so it is copied and then given back to libcurl's own free.
  curl.free(text);
  return out;
}

void curlAppend(CurlList& list, const std::string& line) {
  curl_slist* grown = CurlLibrary::get().slist_append(list.get(), line.c_str());
  if (!grown) throw std::bad_alloc();
  (void)list.release();
  // Appending to a non-empty list returns the same head, so the old pointer is released first;
  // reset alone would free the list just grown.
  list.reset(grown);
}

CurlRun runCurlTransfer(CURLM* multi, const std::function<bool()>& stopRequested,
                        std::initializer_list<std::stop_token> wakers) {
  const CurlLibrary& curl = CurlLibrary::get();
  struct Wake {
    const CurlLibrary* curl;
    CURLM* multi;
    void operator()() const { curl->multi_wakeup(multi); }
  };
  // A stop_callback cannot be moved, hence the unique_ptr. Destroying one waits for a callback
  // running on another thread, so no wakeup reaches `multi` after this function returns.
  std::vector<std::unique_ptr<std::stop_callback<Wake>>> wakes;
  for (const std::stop_token& token : wakers)
    wakes.push_back(std::make_unique<std::stop_callback<Wake>>(token, Wake{&curl, multi}));
  CurlRun run;
  int active = 1;
  while (active) {
    if (curl.multi_perform(multi, &active) != CURLM_OK) {
      run.result = CURLE_FAILED_INIT;
      break;
    }
    // Tested before the stop request, so a transfer that has just finished is not reported as
    // stopped.
    if (!active) break;
    if (stopRequested()) {
      run.stopped = true;
      break;
    }
    // Waits up to 1000 ms, less on socket activity or a wakeup. A wakeup sent before the wait
    // begins still ends it.
    curl.multi_poll(multi, nullptr, 0, 1000, nullptr);
  }
  int pending = 0;
  // A transfer that was stopped leaves no finished message, so `result` stays CURLE_OK and callers
  // must look at `stopped` as well.
  while (CURLMsg* message = curl.multi_info_read(multi, &pending))
    if (message->msg == CURLMSG_DONE) run.result = message->data.result;
  return run;
}

}  // namespace kivo
