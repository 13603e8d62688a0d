#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "cloudkeys/cloud_key_seed_store.h"

namespace kivo {

// The seed store in the desktop keyring through the Secret Service: one schema per item kind,
// named by its service text, with the attributes "account", "synchronizable" and "accessGroup",
// items in the default collection. Every query carries all three attributes, so an item is
// found only with the synchronizable value it was written with. The keyring of one user is
// shared by every library of that user, which is how a second library finds the seed.
//
// The keyring replaces an item silently, so the adds that must not overwrite (the seed, the
// pending item) and the read-compare-writes hold the process-wide mutex and an flock on
// "kivonotes-cloudsync-keychain.lock" in the private runtime folder. Without a Secret Service,
// or with the collection locked, operations fail as unavailable; nothing is ever written to a
// file instead, and nothing of a seed or pending item is logged. No secret is cached: only where
// a read found an item, which the next read asks for while the keyring changed nothing.
class KeyringCloudKeySeedStore final : public CloudKeySeedStore, public CloudKeyringProbe {
 public:
  static constexpr std::string_view lockFileName = "kivonotes-cloudsync-keychain.lock";

  // `lockFolder` empty: $XDG_RUNTIME_DIR, else "kivonotes" in the cache folder.
  KeyringCloudKeySeedStore(std::string nameSpace, std::string accessGroup,
                           std::filesystem::path lockFolder = {});
  ~KeyringCloudKeySeedStore() override;
  KeyringCloudKeySeedStore(const KeyringCloudKeySeedStore&) = delete;
  KeyringCloudKeySeedStore& operator=(const KeyringCloudKeySeedStore&) = delete;

  const std::string& accessGroup() const noexcept { return accessGroup_; }
  static std::filesystem::path defaultLockFolder();

  std::string nameSpace() const override { return namespace_; }
  std::optional<std::string> seed(const std::string& accountId) override;
  void saveSeed(std::string_view seed, const std::string& accountId) override;
  void removeSeed(const std::string& accountId) override;
  std::optional<PendingKeyCreation> pendingCreation() override;
  void savePendingCreation(const PendingKeyCreation& record) override;
  void removePendingCreation() override;
  void updatePendingCreation(const PendingKeyCreation& expected,
                             const PendingKeyCreation& replacement) override;
  std::optional<std::int64_t> revisionMark(const std::string& accountId) override;
  void saveRevisionMark(std::int64_t revision, const std::string& accountId) override;
  void forget(const std::string& accountId) override;

  KeyringAvailability probe() override;

 private:
  struct Native;
  enum class Item { seed, pending, mark, probe };
  std::optional<std::string> read(Item item, const std::string& account);
  void store(Item item, const std::string& account, std::string_view data);
  void remove(Item item, const std::string& account);
  // Runs `work` holding the process-wide mutex and the lock file.
  template <class F>
  auto exclusively(F&& work) -> decltype(work());
  std::string pendingAccount() const;
  std::optional<PendingKeyCreation> decodePending(const std::optional<std::string>& bytes) const;

  std::string namespace_;
  std::string accessGroup_;
  std::filesystem::path lockFolder_;
  std::unique_ptr<Native> native_;
};

}  // namespace kivo
