/*
 * Packs a cached notes key and its envelope into one blob, unpacks such blobs, and keeps them in a
 * map by account. A store removes the old item, encodes and then inserts; a read looks the blob up
 * and decodes it, so damage surfaces on read as corrupt. One mutex guards the map, the injected
 * errors and the counters.
 */
#include "vault/vault_key_cache.h"

#include <exception>

#include "crypto/symmetric_key.h"

namespace kivo {

namespace {

std::string messageFor(VaultKeyCacheError::Kind kind, std::int32_t status) {
  using Kind = VaultKeyCacheError::Kind;
  switch (kind) {
    case Kind::failed:
      return "The keyring refused the request (status " + std::to_string(status) + ").";
    case Kind::cancelled:
      return "The keyring request was cancelled.";
    case Kind::corrupt:
      return "The note key kept in the keyring is damaged.";
    case Kind::unavailableNow:
      return "The keyring cannot be asked right now.";
    case Kind::notRemoved:
      return "The note key kept in the keyring could not be removed.";
  }
  // The switch has no default, so a compiler can warn about an unhandled kind; only a value
  // outside the enum gets here.
  return "The keyring request failed.";
}

VaultKeyCacheError corrupt() { return VaultKeyCacheError(VaultKeyCacheError::Kind::corrupt); }

}  // namespace

// The status is kept for failed alone: cancelled built with status 5 reports 0.
VaultKeyCacheError::VaultKeyCacheError(Kind kind, std::int32_t status)
    : Error(messageFor(kind, status)), kind_(kind), status_(kind == Kind::failed ? status : 0) {}

std::string VaultKeyBlob::encode(const CachedVaultKey& cached) {
  const std::string json = cached.envelope.encode();
  if (!cached.key || cached.key->count() != static_cast<std::int64_t>(keySize)) throw corrupt();
  std::string blob;
  // Reserving the full size keeps the appends from reallocating, which would leave key bytes in
  // freed memory. With 100 bytes of JSON that is 5 + 32 + 100 = 137.
  blob.reserve(headerSize + keySize + json.size());
  blob.append(magic);
  blob.push_back(static_cast<char>(keySize));
  cached.key->withBytes([&](std::string_view bytes) { blob.append(bytes); });
  blob.append(json);
  return blob;
}

CachedVaultKey VaultKeyBlob::decode(std::string_view blob) {
  // The shortest accepted blob is 38 bytes: 5 + 32 = 37 leaves no JSON and is refused. The size
  // test comes first, so the read at index 4 is in range.
  if (blob.size() <= headerSize + keySize || blob.substr(0, magic.size()) != magic ||
      static_cast<unsigned char>(blob[magic.size()]) != keySize)
    throw corrupt();
  auto key = std::make_shared<SecretBytes>(blob.substr(headerSize, keySize));
  // Whatever the envelope decoder throws becomes corrupt, so callers see one kind of error for a
  // bad blob.
  try {
    return CachedVaultKey{CryptoEnvelope::decode(blob.substr(headerSize + keySize)), key};
  } catch (const std::exception&) {
    key->wipe();
    throw corrupt();
  }
}

// ---- in memory

bool InMemoryVaultKeyCache::isAvailable() const {
  std::lock_guard lock(mutex_);
  return available_;
}

void InMemoryVaultKeyCache::store(const CachedVaultKey& cached, const std::string& account) {
  // remove locks the mutex itself, so it must run before the lock below. If it throws, the old
  // item stays; if encoding fails afterwards, the old item is already gone.
  remove(account);
  std::string blob = VaultKeyBlob::encode(cached);
  std::lock_guard lock(mutex_);
  if (storeError_) {
    // The blob holds the key bytes in the clear, so it is wiped before the error leaves.
    wipe(blob);
    throw *storeError_;
  }
  items_[account] = std::move(blob);
}

bool InMemoryVaultKeyCache::contains(const std::string& account) {
  std::lock_guard lock(mutex_);
  return items_.count(account) == 1;
}

std::optional<CachedVaultKey> InMemoryVaultKeyCache::read(const std::string& account,
                                                          const std::string&) {
  std::lock_guard lock(mutex_);
  // Counted before the injected error and the lookup, so failed and empty reads count too.
  ++reads_;
  if (readError_) throw *readError_;
  auto item = items_.find(account);
  if (item == items_.end()) return std::nullopt;
  // Each read decodes a fresh SecretBytes, so the caller can wipe its key without harming the
  // stored blob.
  return VaultKeyBlob::decode(item->second);
}

void InMemoryVaultKeyCache::remove(const std::string& account) {
  std::lock_guard lock(mutex_);
  // Thrown before the lookup, so an injected failure shows even for an account without an item.
  if (removeError_) throw *removeError_;
  auto item = items_.find(account);
  if (item == items_.end()) return;
  wipe(item->second);
  items_.erase(item);
}

void InMemoryVaultKeyCache::cancelPendingReads() {
  // Reads here never wait for a user, so there is nothing to end and the call is only counted.
  std::lock_guard lock(mutex_);
  ++cancels_;
}

void InMemoryVaultKeyCache::setAvailable(bool available) {
  std::lock_guard lock(mutex_);
  available_ = available;
}

void InMemoryVaultKeyCache::failStores(std::optional<VaultKeyCacheError> error) {
  std::lock_guard lock(mutex_);
  storeError_ = std::move(error);
}

void InMemoryVaultKeyCache::failReads(std::optional<VaultKeyCacheError> error) {
  std::lock_guard lock(mutex_);
  readError_ = std::move(error);
}

void InMemoryVaultKeyCache::failRemovals(std::optional<VaultKeyCacheError> error) {
  std::lock_guard lock(mutex_);
  removeError_ = std::move(error);
}

std::optional<std::string> InMemoryVaultKeyCache::blob(const std::string& account) const {
  std::lock_guard lock(mutex_);
  auto item = items_.find(account);
  if (item == items_.end()) return std::nullopt;
  return item->second;
}

void InMemoryVaultKeyCache::setBlob(const std::string& account, std::string blob) {
  // The blob is not checked here; a malformed one is met by the decoder at the next read.
  std::lock_guard lock(mutex_);
  items_[account] = std::move(blob);
}

int InMemoryVaultKeyCache::readCount() const {
  std::lock_guard lock(mutex_);
  return reads_;
}

int InMemoryVaultKeyCache::cancelCount() const {
  std::lock_guard lock(mutex_);
  return cancels_;
}

}  // namespace kivo
