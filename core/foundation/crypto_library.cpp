#include "foundation/crypto_library.h"

#include <atomic>

#include "foundation/shared_library.h"

namespace kivo {
namespace {

std::atomic<const CryptoLibrary*> loaded{nullptr};

CryptoLibrary load() {
  // Keys, contexts and thread state may live until the process ends.
  const SharedLibrary library("libcrypto.so.3", "digests and encryption");
  CryptoLibrary l{};
#define KIVO_CRYPTO_RESOLVE(name) library.resolve(#name, l.name);
  KIVO_CRYPTO_FUNCTIONS(KIVO_CRYPTO_RESOLVE)
#undef KIVO_CRYPTO_RESOLVE
  return l;
}

}  // namespace

const CryptoLibrary& CryptoLibrary::get() {
  // A failed load throws here again on the next call, so each caller reports it.
  static const CryptoLibrary library = load();
  static const bool published = (loaded.store(&library, std::memory_order_release), true);
  (void)published;
  return library;
}

const CryptoLibrary* CryptoLibrary::ifLoaded() noexcept {
  return loaded.load(std::memory_order_acquire);
}

bool constantTimeEqual(const void* a, const void* b, std::size_t count) noexcept {
  // Volatile reads keep the compiler from stopping at the first difference.
  const volatile unsigned char* x = static_cast<const volatile unsigned char*>(a);
  const volatile unsigned char* y = static_cast<const volatile unsigned char*>(b);
  unsigned char difference = 0;
  for (std::size_t i = 0; i < count; ++i) difference |= static_cast<unsigned char>(x[i] ^ y[i]);
  return difference == 0;
}

}  // namespace kivo
