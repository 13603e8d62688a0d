/*
 * Loops over getrandom, moving the pointer on by what each call delivered; a count of zero returns
 * 0 without a system call.
 */
#include "foundation/secure_random.h"

#include <sys/random.h>

#include <cerrno>

namespace kivo {

int fillSecureRandom(void* bytes, std::size_t count) noexcept {
  auto* next = static_cast<unsigned char*>(bytes);
  while (count > 0) {
    const ssize_t got = ::getrandom(next, count, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    next += got;
    count -= static_cast<std::size_t>(got);
  }
  return 0;
}

}  // namespace kivo
