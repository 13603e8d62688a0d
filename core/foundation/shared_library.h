#pragma once

#include <string>

namespace kivo {

// A system library opened when a feature first needs it, so that programs which never use the
// feature never map it. Never closed: what it made may live until the process ends.
class SharedLibrary {
 public:
  // Throws "<purpose> need <soname>: <reason>" when the library cannot be opened.
  SharedLibrary(const char* soname, const std::string& purpose);

  // Sets `entry` to the function `name`; throws "<soname> has no <name>" when it is missing.
  template <class F>
  void resolve(const char* name, F& entry) const {
    entry = reinterpret_cast<F>(symbol(name));
  }

  const char* soname() const noexcept { return soname_; }

 private:
  void* symbol(const char* name) const;

  const char* soname_;
  void* handle_;
};

}  // namespace kivo
