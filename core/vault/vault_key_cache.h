#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "crypto/crypto_envelope.h"
#include "foundation/error.h"
#include "vault/secret_bytes.h"

namespace kivo {

// The error of the notes key cache.
class VaultKeyCacheError : public Error {
 public:
  enum class Kind { failed, cancelled, corrupt, unavailableNow, notRemoved };

  explicit VaultKeyCacheError(Kind kind, std::int32_t status = 0);
  // The keyring answered with an error of its own; `status` is its code.
  static VaultKeyCacheError failed(std::int32_t status) {
    return VaultKeyCacheError(Kind::failed, status);
  }

  Kind kind() const noexcept { return kind_; }
  // failed only.
  std::int32_t status() const noexcept { return status_; }

  friend bool operator==(const VaultKeyCacheError& a, const VaultKeyCacheError& b) noexcept {
    return a.kind_ == b.kind_ && (a.kind_ != Kind::failed || a.status_ == b.status_);
  }

 private:
  Kind kind_;
  std::int32_t status_;
};

// The notes key as the cache keeps it, with the envelope it was unlocked under, so that a key
// made stale by a password change is recognised. The caller of a read owns the bytes and wipes
// them when done.
struct CachedVaultKey {
  CryptoEnvelope envelope;
  std::shared_ptr<SecretBytes> key;

  friend bool operator==(const CachedVaultKey& a, const CachedVaultKey& b) noexcept {
    return a.envelope == b.envelope && a.key && b.key && *a.key == *b.key;
  }
};

// The stored form of a cached key: "MVK1", the byte 32, the 32 key bytes, then the envelope's
// compact JSON (at least one byte).
struct VaultKeyBlob {
  static constexpr std::string_view magic = "MVK1";
  static constexpr std::size_t keySize = 32;
  static constexpr std::size_t headerSize = 5;

  // corrupt when the key is not 32 bytes.
  static std::string encode(const CachedVaultKey& cached);
  // The blob comes from outside the process: anything that is not exactly this form is corrupt,
  // and key bytes already copied are wiped before the error leaves.
  static CachedVaultKey decode(std::string_view blob);
};

// Where the notes key is kept between unlocks, one item per library account. `read` blocks
// while the keyring asks the user; everything else returns at once and never prompts.
class VaultKeyCache {
 public:
  virtual ~VaultKeyCache() = default;

  // Whether items are bound to the user's biometrics; nothing can be on this platform.
  virtual bool requiresBiometry() const = 0;
  // Whether a keyring answers now (the condition for offering the cached key at all).
  virtual bool isAvailable() const = 0;
  // Replaces the account's item; the old item is removed first (notRemoved: nothing written).
  virtual void store(const CachedVaultKey& cached, const std::string& account) = 0;
  // Whether the account has an item, locked or not, without prompting.
  virtual bool contains(const std::string& account) = 0;
  // The account's cached key, nothing without an item. May prompt; runs off the main thread.
  virtual std::optional<CachedVaultKey> read(const std::string& account,
                                             const std::string& prompt) = 0;
  // Deletes the account's item and confirms it is gone; no item is fine.
  virtual void remove(const std::string& account) = 0;
  // Ends every read now waiting for the user; those reads fail.
  virtual void cancelPendingReads() = 0;
};

// The cache of tests and of processes without a keyring: blobs kept in memory, so the real
// encoder and decoder run. Failures can be injected per operation.
class InMemoryVaultKeyCache final : public VaultKeyCache {
 public:
  bool requiresBiometry() const override { return false; }
  bool isAvailable() const override;
  void store(const CachedVaultKey& cached, const std::string& account) override;
  bool contains(const std::string& account) override;
  std::optional<CachedVaultKey> read(const std::string& account,
                                     const std::string& prompt) override;
  void remove(const std::string& account) override;
  void cancelPendingReads() override;

  void setAvailable(bool available);
  // The next calls of the operation throw `error` until cleared with nullopt.
  void failStores(std::optional<VaultKeyCacheError> error);
  void failReads(std::optional<VaultKeyCacheError> error);
  void failRemovals(std::optional<VaultKeyCacheError> error);
  // The stored blob, as another process could have written it.
  std::optional<std::string> blob(const std::string& account) const;
  void setBlob(const std::string& account, std::string blob);
  int readCount() const;
  int cancelCount() const;

 private:
  mutable std::mutex mutex_;
  std::map<std::string, std::string> items_;
  bool available_ = true;
  std::optional<VaultKeyCacheError> storeError_, readError_, removeError_;
  int reads_ = 0;
  int cancels_ = 0;
};

}  // namespace kivo
