#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string_view>

namespace kivo {

class SymmetricKey;

// A copy of key bytes outside the unlocked access: a heap block zeroed on wipe and on release.
// Reads and wipes are serialised by the block's own lock.
class SecretBytes final {
 public:
  explicit SecretBytes(std::string_view bytes);
  explicit SecretBytes(const SymmetricKey& key);
  SecretBytes(const SecretBytes&) = delete;
  SecretBytes& operator=(const SecretBytes&) = delete;
  ~SecretBytes();

  std::int64_t count() const noexcept { return count_; }
  // Runs `body` with the bytes under the lock; after a wipe they are all zero.
  template <class F>
  auto withBytes(F&& body) const {
    std::lock_guard lock(mutex_);
    return body(std::string_view(reinterpret_cast<const char*>(pointer_.get()),
                                 static_cast<std::size_t>(count_)));
  }
  void wipe() noexcept;
  bool isWiped() const noexcept;

  // Same count and same bytes, compared in constant time.
  friend bool operator==(const SecretBytes& a, const SecretBytes& b) noexcept;

 private:
  std::unique_ptr<std::uint8_t[]> pointer_;
  std::int64_t count_ = 0;
  mutable std::mutex mutex_;
  bool wiped_ = false;
};

}  // namespace kivo
