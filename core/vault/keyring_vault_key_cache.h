#pragma once

#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "vault/vault_key_cache.h"

namespace kivo {

// The notes key cache in the desktop keyring (Secret Service): one item per library account
// under a schema named by `service`, in the default collection. A read may unlock the keyring,
// which prompts; cancelPendingReads ends such a prompt. While nothing in the keyring changed
// since a read found an item, the next read asks for that item's secret alone; no key is kept.
// Nothing binds an item to a fingerprint, so requiresBiometry is false.
class KeyringVaultKeyCache final : public VaultKeyCache {
 public:
  explicit KeyringVaultKeyCache(std::string service);
  ~KeyringVaultKeyCache() override;
  KeyringVaultKeyCache(const KeyringVaultKeyCache&) = delete;
  KeyringVaultKeyCache& operator=(const KeyringVaultKeyCache&) = delete;

  const std::string& service() const noexcept { return service_; }
  bool requiresBiometry() const override { return false; }
  bool isAvailable() const override;
  void store(const CachedVaultKey& cached, const std::string& account) override;
  bool contains(const std::string& account) override;
  std::optional<CachedVaultKey> read(const std::string& account,
                                     const std::string& prompt) override;
  void remove(const std::string& account) override;
  void cancelPendingReads() override;

 private:
  struct Native;
  std::string service_;
  std::unique_ptr<Native> native_;
  std::mutex mutex_;
  std::set<void*> activeReads_;  // the cancellables of reads in flight
};

}  // namespace kivo
