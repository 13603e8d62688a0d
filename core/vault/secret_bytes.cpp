/*
 * Holds key bytes in a heap block of its own, zeroes it on wipe and again on destruction, and
 * compares two blocks in constant time. The count never changes, so a wiped block keeps its
 * length.
 */
#include "vault/secret_bytes.h"

#include <string.h>

#include <algorithm>
#include <cstring>

#include "crypto/symmetric_key.h"
#include "foundation/crypto_library.h"

namespace kivo {

namespace {

std::unique_ptr<std::uint8_t[]> copyOf(std::string_view bytes) {
  // At least one byte, so an empty copy still owns a block.
  auto block = std::make_unique<std::uint8_t[]>(std::max<std::size_t>(bytes.size(), 1));
  if (!bytes.empty()) std::memcpy(block.get(), bytes.data(), bytes.size());
  return block;
}

}  // namespace

SecretBytes::SecretBytes(std::string_view bytes)
    : pointer_(copyOf(bytes)), count_(static_cast<std::int64_t>(bytes.size())) {}

SecretBytes::SecretBytes(const SymmetricKey& key) : SecretBytes(key.bytes()) {}

// explicit_bzero is used because an optimiser may drop a plain memset on memory that is about to
// be freed.
SecretBytes::~SecretBytes() { ::explicit_bzero(pointer_.get(), static_cast<std::size_t>(count_)); }

void SecretBytes::wipe() noexcept {
  std::lock_guard lock(mutex_);
  ::explicit_bzero(pointer_.get(), static_cast<std::size_t>(count_));
  wiped_ = true;
}

bool SecretBytes::isWiped() const noexcept {
  std::lock_guard lock(mutex_);
  return wiped_;
}

bool operator==(const SecretBytes& a, const SecretBytes& b) noexcept {
  // Locking one std::mutex twice is undefined, so an object compared with itself must return
  // before the locks.
  if (&a == &b) return true;
  // scoped_lock takes both mutexes without deadlock, even while another thread compares b with a.
  std::scoped_lock lock(a.mutex_, b.mutex_);
  return a.count_ == b.count_ &&
         constantTimeEqual(a.pointer_.get(), b.pointer_.get(), static_cast<std::size_t>(a.count_));
}

}  // namespace kivo
