#include "automation/net/curl_library.h"

#include <dlfcn.h>

#include <stdexcept>
#include <string>

namespace kivo {
namespace {

constexpr const char* kSoname = "libcurl.so.4";

template <class F>
void resolve(void* handle, const char* name, F& entry) {
  void* symbol = ::dlsym(handle, name);
  if (symbol == nullptr)
    throw std::runtime_error(std::string(kSoname) + " has no " + name);
  entry = reinterpret_cast<F>(symbol);
}

CurlLibrary load() {
  // Never closed: transfers may run until the process ends.
  void* handle = ::dlopen(kSoname, RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* reason = ::dlerror();
    throw std::runtime_error(std::string("downloads need ") + kSoname + ": " +
                             (reason ? reason : "it cannot be loaded"));
  }
  CurlLibrary l{};
  resolve(handle, "curl_global_init", l.global_init);
  resolve(handle, "curl_easy_init", l.easy_init);
  resolve(handle, "curl_easy_cleanup", l.easy_cleanup);
  resolve(handle, "curl_easy_setopt", l.easy_setopt);
  resolve(handle, "curl_easy_perform", l.easy_perform);
  resolve(handle, "curl_easy_getinfo", l.easy_getinfo);
  resolve(handle, "curl_easy_strerror", l.easy_strerror);
  resolve(handle, "curl_multi_init", l.multi_init);
  resolve(handle, "curl_multi_cleanup", l.multi_cleanup);
  resolve(handle, "curl_multi_add_handle", l.multi_add_handle);
  resolve(handle, "curl_multi_remove_handle", l.multi_remove_handle);
  resolve(handle, "curl_multi_perform", l.multi_perform);
  resolve(handle, "curl_multi_poll", l.multi_poll);
  resolve(handle, "curl_multi_wakeup", l.multi_wakeup);
  resolve(handle, "curl_multi_info_read", l.multi_info_read);
  resolve(handle, "curl_slist_append", l.slist_append);
  resolve(handle, "curl_slist_free_all", l.slist_free_all);
  resolve(handle, "curl_url", l.url);
  resolve(handle, "curl_url_cleanup", l.url_cleanup);
  resolve(handle, "curl_url_set", l.url_set);
  resolve(handle, "curl_url_get", l.url_get);
  resolve(handle, "curl_free", l.free);
  if (l.global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK)
    throw std::runtime_error(std::string(kSoname) + " could not be initialised");
  return l;
}

}  // namespace

const CurlLibrary& CurlLibrary::get() {
  // A failed load throws here again on the next call, so each caller reports it.
  static const CurlLibrary library = load();
  return library;
}

}  // namespace kivo
