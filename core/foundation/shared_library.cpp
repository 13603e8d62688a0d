/*
 * Wraps dlopen and dlsym so that a failed load or lookup becomes an exception.
 */
#include "foundation/shared_library.h"

#include <dlfcn.h>

#include <stdexcept>

namespace kivo {

// RTLD_NOW makes unresolved symbols fail here instead of at a later call. Only the `soname`
// pointer is kept, so its text must outlive this object.
SharedLibrary::SharedLibrary(const char* soname, const std::string& purpose)
    : soname_(soname), handle_(::dlopen(soname, RTLD_NOW | RTLD_LOCAL)) {
  if (handle_ == nullptr) {
    const char* reason = ::dlerror();
    throw std::runtime_error(purpose + " need " + soname + ": " +
                             (reason ? reason : "it cannot be loaded"));
  }
}

void* SharedLibrary::symbol(const char* name) const {
  void* found = ::dlsym(handle_, name);
  if (found == nullptr) throw std::runtime_error(std::string(soname_) + " has no " + name);
  return found;
}

}  // namespace kivo
