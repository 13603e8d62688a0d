#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "cloudkeys/cloud_key_seed_store.h"

namespace kivo {

// One user's keyring as several computers see it, in memory: the synchronised seeds, what each
// computer sees of them and its writes not yet synchronised, each computer's pending items,
// revision marks, availability and read-back failure. Nothing reaches another computer until
// `synchronize`, or after every write once it synchronises automatically. One lock guards all.
class InMemoryCloudKeyring {
 public:
  InMemoryCloudKeyring() = default;
  InMemoryCloudKeyring(const InMemoryCloudKeyring&) = delete;
  InMemoryCloudKeyring& operator=(const InMemoryCloudKeyring&) = delete;

  // Every unsynchronised write applied in order; every computer then sees the same seeds.
  void synchronize();
  void setSynchronizesAutomatically(bool automatic);
  // A computer whose availability is set and not usable fails every operation but the probe
  // with it; nullopt makes it usable again.
  void setAvailability(const std::string& deviceId,
                       std::optional<KeyringAvailability> availability);
  void setReadBackFails(const std::string& deviceId, bool fails);

  // What a computer holds, for tests that look inside or plant damaged items.
  std::optional<std::string> seedSeenBy(const std::string& deviceId,
                                        const std::string& accountId) const;
  std::vector<std::string> accountsSeenBy(const std::string& deviceId) const;
  std::optional<std::string> pendingText(const std::string& deviceId,
                                         const std::string& nameSpace) const;
  void setPendingText(const std::string& deviceId, const std::string& nameSpace, std::string text);
  std::optional<std::string> revisionMarkText(const std::string& deviceId,
                                              const std::string& accountId) const;
  void setRevisionMarkText(const std::string& deviceId, const std::string& accountId,
                           std::string text);

 private:
  friend class InMemoryCloudKeySeedStore;
  struct Device {
    std::map<std::string, std::string> seeds;
    // (account, seed or removal), oldest first.
    std::vector<std::pair<std::string, std::optional<std::string>>> unsynchronised;
    std::map<std::string, std::string> pending;  // by namespace
    std::map<std::string, std::string> marks;
    std::optional<KeyringAvailability> availability;
    bool readBackFails = false;
  };
  Device& device(const std::string& deviceId);
  void synchronizeLocked();
  void wrote();

  mutable std::mutex mutex_;
  std::map<std::string, std::string> synchronised_;
  std::map<std::string, Device> devices_;
  bool automatic_ = false;
};

// One computer's store over the shared in-memory keyring, with the live store's rules.
class InMemoryCloudKeySeedStore final : public CloudKeySeedStore, public CloudKeyringProbe {
 public:
  // A new computer: a random device id, the namespace "in-memory." + that id unless given.
  explicit InMemoryCloudKeySeedStore(std::shared_ptr<InMemoryCloudKeyring> keychain,
                                     std::optional<std::string> nameSpace = std::nullopt,
                                     std::optional<std::string> deviceId = std::nullopt);

  const std::string& deviceId() const noexcept { return deviceId_; }
  const std::shared_ptr<InMemoryCloudKeyring>& keychain() const noexcept { return keychain_; }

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
  // The computer under the keyring's lock, after its availability check.
  InMemoryCloudKeyring::Device& enter();
  std::optional<PendingKeyCreation> pendingLocked(InMemoryCloudKeyring::Device& device) const;
  std::optional<std::int64_t> markLocked(InMemoryCloudKeyring::Device& device,
                                         const std::string& accountId) const;

  std::shared_ptr<InMemoryCloudKeyring> keychain_;
  std::string deviceId_;
  std::string namespace_;
};

}  // namespace kivo
