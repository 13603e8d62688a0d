#include "cloudkeys/in_memory_cloud_key_seed_store.h"

#include <exception>

#include "foundation/uuid_v7.h"

namespace kivo {

// ---- The shared keyring

InMemoryCloudKeyring::Device& InMemoryCloudKeyring::device(const std::string& deviceId) {
  auto [found, added] = devices_.try_emplace(deviceId);
  // A computer that joins sees what is synchronised already.
  if (added) found->second.seeds = synchronised_;
  return found->second;
}

void InMemoryCloudKeyring::synchronizeLocked() {
  for (auto& [id, device] : devices_) {
    for (auto& [account, seed] : device.unsynchronised) {
      if (seed)
        synchronised_.insert_or_assign(account, *seed);
      else
        synchronised_.erase(account);
    }
    device.unsynchronised.clear();
  }
  for (auto& [id, device] : devices_) device.seeds = synchronised_;
}

void InMemoryCloudKeyring::wrote() {
  if (automatic_) synchronizeLocked();
}

void InMemoryCloudKeyring::synchronize() {
  std::lock_guard lock(mutex_);
  synchronizeLocked();
}

void InMemoryCloudKeyring::setSynchronizesAutomatically(bool automatic) {
  std::lock_guard lock(mutex_);
  automatic_ = automatic;
  if (automatic_) synchronizeLocked();
}

void InMemoryCloudKeyring::setAvailability(const std::string& deviceId,
                                           std::optional<KeyringAvailability> availability) {
  std::lock_guard lock(mutex_);
  device(deviceId).availability = availability;
}

void InMemoryCloudKeyring::setReadBackFails(const std::string& deviceId, bool fails) {
  std::lock_guard lock(mutex_);
  device(deviceId).readBackFails = fails;
}

std::optional<std::string> InMemoryCloudKeyring::seedSeenBy(const std::string& deviceId,
                                                            const std::string& accountId) const {
  std::lock_guard lock(mutex_);
  const auto d = devices_.find(deviceId);
  if (d == devices_.end()) return std::nullopt;
  const auto found = d->second.seeds.find(accountId);
  if (found == d->second.seeds.end()) return std::nullopt;
  return found->second;
}

std::vector<std::string> InMemoryCloudKeyring::accountsSeenBy(const std::string& deviceId) const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> accounts;
  const auto d = devices_.find(deviceId);
  if (d == devices_.end()) return accounts;
  for (const auto& [account, seed] : d->second.seeds) accounts.push_back(account);
  return accounts;
}

std::optional<std::string> InMemoryCloudKeyring::pendingText(const std::string& deviceId,
                                                             const std::string& nameSpace) const {
  std::lock_guard lock(mutex_);
  const auto d = devices_.find(deviceId);
  if (d == devices_.end()) return std::nullopt;
  const auto found = d->second.pending.find(nameSpace);
  if (found == d->second.pending.end()) return std::nullopt;
  return found->second;
}

void InMemoryCloudKeyring::setPendingText(const std::string& deviceId, const std::string& nameSpace,
                                          std::string text) {
  std::lock_guard lock(mutex_);
  device(deviceId).pending.insert_or_assign(nameSpace, std::move(text));
}

std::optional<std::string> InMemoryCloudKeyring::revisionMarkText(
    const std::string& deviceId, const std::string& accountId) const {
  std::lock_guard lock(mutex_);
  const auto d = devices_.find(deviceId);
  if (d == devices_.end()) return std::nullopt;
  const auto found = d->second.marks.find(accountId);
  if (found == d->second.marks.end()) return std::nullopt;
  return found->second;
}

void InMemoryCloudKeyring::setRevisionMarkText(const std::string& deviceId,
                                               const std::string& accountId, std::string text) {
  std::lock_guard lock(mutex_);
  device(deviceId).marks.insert_or_assign(accountId, std::move(text));
}

// ---- One computer's store

InMemoryCloudKeySeedStore::InMemoryCloudKeySeedStore(std::shared_ptr<InMemoryCloudKeyring> keychain,
                                                     std::optional<std::string> nameSpace,
                                                     std::optional<std::string> deviceId)
    : keychain_(std::move(keychain)),
      deviceId_(deviceId.value_or(newRandomUUID())),
      namespace_(nameSpace.value_or("in-memory." + deviceId_)) {
  std::lock_guard lock(keychain_->mutex_);
  keychain_->device(deviceId_);
}

InMemoryCloudKeyring::Device& InMemoryCloudKeySeedStore::enter() {
  InMemoryCloudKeyring::Device& device = keychain_->device(deviceId_);
  if (device.availability && !device.availability->isUsable())
    throw CloudKeySeedStoreError::unavailable(*device.availability);
  return device;
}

std::optional<std::string> InMemoryCloudKeySeedStore::seed(const std::string& accountId) {
  std::lock_guard lock(keychain_->mutex_);
  auto& device = enter();
  const auto found = device.seeds.find(accountId);
  if (found == device.seeds.end()) return std::nullopt;
  return found->second;
}

void InMemoryCloudKeySeedStore::saveSeed(std::string_view seed, const std::string& accountId) {
  std::lock_guard lock(keychain_->mutex_);
  auto& device = enter();
  const auto found = device.seeds.find(accountId);
  if (found != device.seeds.end()) {
    if (CloudKeyConstantTime::equal(found->second, seed)) return;
    throw CloudKeySeedStoreError::seedConflict(accountId);
  }
  device.seeds.emplace(accountId, std::string(seed));
  device.unsynchronised.emplace_back(accountId, std::string(seed));
  keychain_->wrote();
}

void InMemoryCloudKeySeedStore::removeSeed(const std::string& accountId) {
  std::lock_guard lock(keychain_->mutex_);
  auto& device = enter();
  if (device.seeds.erase(accountId) > 0)
    device.unsynchronised.emplace_back(accountId, std::nullopt);
  device.marks.erase(accountId);
  keychain_->wrote();
}

std::optional<PendingKeyCreation> InMemoryCloudKeySeedStore::pendingLocked(
    InMemoryCloudKeyring::Device& device) const {
  const auto found = device.pending.find(namespace_);
  if (found == device.pending.end()) return std::nullopt;
  try {
    return PendingKeyCreation::fromJSON(nlohmann::json::parse(found->second));
  } catch (const std::exception&) {
    throw CloudKeySeedStoreError::corruptItem();
  }
}

std::optional<PendingKeyCreation> InMemoryCloudKeySeedStore::pendingCreation() {
  std::lock_guard lock(keychain_->mutex_);
  return pendingLocked(enter());
}

void InMemoryCloudKeySeedStore::savePendingCreation(const PendingKeyCreation& record) {
  std::lock_guard lock(keychain_->mutex_);
  auto& device = enter();
  if (device.pending.contains(namespace_)) {
    if (pendingLocked(device) == record) return;
    throw CloudKeySeedStoreError::pendingConflict();
  }
  device.pending.emplace(namespace_, record.toJSON().dump());
}

void InMemoryCloudKeySeedStore::removePendingCreation() {
  std::lock_guard lock(keychain_->mutex_);
  enter().pending.erase(namespace_);
}

void InMemoryCloudKeySeedStore::updatePendingCreation(const PendingKeyCreation& expected,
                                                      const PendingKeyCreation& replacement) {
  std::lock_guard lock(keychain_->mutex_);
  auto& device = enter();
  const std::optional<PendingKeyCreation> stored = pendingLocked(device);
  if (!stored || !(*stored == expected)) throw CloudKeySeedStoreError::pendingConflict();
  device.pending.insert_or_assign(namespace_, replacement.toJSON().dump());
}

std::optional<std::int64_t> InMemoryCloudKeySeedStore::markLocked(
    InMemoryCloudKeyring::Device& device, const std::string& accountId) const {
  const auto found = device.marks.find(accountId);
  if (found == device.marks.end()) return std::nullopt;
  const std::optional<std::int64_t> mark = parseRevisionMark(found->second);
  if (!mark) throw CloudKeySeedStoreError::corruptItem();
  return mark;
}

std::optional<std::int64_t> InMemoryCloudKeySeedStore::revisionMark(const std::string& accountId) {
  std::lock_guard lock(keychain_->mutex_);
  return markLocked(enter(), accountId);
}

void InMemoryCloudKeySeedStore::saveRevisionMark(std::int64_t revision,
                                                 const std::string& accountId) {
  std::lock_guard lock(keychain_->mutex_);
  auto& device = enter();
  const std::optional<std::int64_t> mark = markLocked(device, accountId);
  if (mark && *mark >= revision) return;
  device.marks.insert_or_assign(accountId, std::to_string(revision));
}

void InMemoryCloudKeySeedStore::forget(const std::string& accountId) {
  std::lock_guard lock(keychain_->mutex_);
  enter().marks.erase(accountId);
}

KeyringAvailability InMemoryCloudKeySeedStore::probe() {
  std::lock_guard lock(keychain_->mutex_);
  auto& device = keychain_->device(deviceId_);
  if (device.availability) return *device.availability;
  if (device.readBackFails) return KeyringAvailability::failedReadBack();
  return KeyringAvailability::usable();
}

}  // namespace kivo
