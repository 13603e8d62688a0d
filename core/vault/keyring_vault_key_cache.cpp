#include "vault/keyring_vault_key_cache.h"

#include <libsecret/secret.h>

#include <vector>

#include "crypto/symmetric_key.h"
#include "keyring/item_reader.h"

namespace kivo {

namespace {

using Kind = VaultKeyCacheError::Kind;

using secret_service::Attributes;
using secret_service::ErrorPtr;
using secret_service::ObjectPtr;
using secret_service::ValuePtr;

bool isCancelled(const GError* error) {
  return g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED);
}

// No keyring answers: no session bus, or nobody owns the Secret Service name.
bool isUnreachable(const GError* error) {
  return error->domain == G_DBUS_ERROR ||
         g_error_matches(error, G_IO_ERROR, G_IO_ERROR_NOT_FOUND) ||
         g_error_matches(error, G_IO_ERROR, G_IO_ERROR_DBUS_ERROR) ||
         g_error_matches(error, G_IO_ERROR, G_IO_ERROR_NOT_SUPPORTED);
}

VaultKeyCacheError errorFrom(const GError* error) {
  if (isCancelled(error)) return VaultKeyCacheError(Kind::cancelled);
  if (isUnreachable(error)) return VaultKeyCacheError(Kind::unavailableNow);
  return VaultKeyCacheError::failed(static_cast<std::int32_t>(error->code));
}

}  // namespace

struct KeyringVaultKeyCache::Native {
  SecretSchema* schema = nullptr;
  ~Native() {
    if (schema) secret_schema_unref(schema);
  }
  Attributes attributes(const std::string& account) const {
    return Attributes(secret_attributes_build(schema, "account", account.c_str(), nullptr));
  }
  secret_service::ItemReader reader;
};

namespace {

// A cancelled wait stays cancelled; any other failure means no keyring answers now.
ObjectPtr<SecretService> serviceOrThrow(GCancellable* cancellable = nullptr) {
  ErrorPtr error;
  ObjectPtr<SecretService> service = secret_service::openService(error, cancellable);
  if (!service) {
    if (error && isCancelled(error.get())) throw VaultKeyCacheError(Kind::cancelled);
    throw VaultKeyCacheError(Kind::unavailableNow);
  }
  return service;
}

}  // namespace

KeyringVaultKeyCache::KeyringVaultKeyCache(std::string service)
    : service_(std::move(service)), native_(std::make_unique<Native>()) {
  native_->schema = secret_schema_new(service_.c_str(), SECRET_SCHEMA_NONE, "account",
                                      SECRET_SCHEMA_ATTRIBUTE_STRING, nullptr);
}

KeyringVaultKeyCache::~KeyringVaultKeyCache() = default;

bool KeyringVaultKeyCache::isAvailable() const {
  try {
    serviceOrThrow();
    return true;
  } catch (const VaultKeyCacheError&) {
    return false;
  }
}

void KeyringVaultKeyCache::store(const CachedVaultKey& cached, const std::string& account) {
  remove(account);
  std::string blob = VaultKeyBlob::encode(cached);
  struct WipeOnExit {
    std::string& bytes;
    ~WipeOnExit() { wipe(bytes); }
  } wipeOnExit{blob};
  auto service = serviceOrThrow();
  ValuePtr value(
      secret_value_new(blob.data(), static_cast<gssize>(blob.size()), "application/octet-stream"));
  auto attributes = native_->attributes(account);
  GError* raw = nullptr;
  const std::string label = "Kivo Notes note key (" + account + ")";
  secret_service_store_sync(service.get(), native_->schema, attributes.get(),
                            SECRET_COLLECTION_DEFAULT, label.c_str(), value.get(), nullptr, &raw);
  ErrorPtr error(raw);
  if (error) throw errorFrom(error.get());
}

bool KeyringVaultKeyCache::contains(const std::string& account) {
  try {
    auto service = serviceOrThrow();
    auto attributes = native_->attributes(account);
    return native_->reader.contains(service.get(), native_->schema, attributes.get()).found;
  } catch (const VaultKeyCacheError&) {
    return false;
  }
}

std::optional<CachedVaultKey> KeyringVaultKeyCache::read(const std::string& account,
                                                         const std::string&) {
  ObjectPtr<GCancellable> cancellable(g_cancellable_new());
  {
    std::lock_guard lock(mutex_);
    activeReads_.insert(cancellable.get());
  }
  struct Forget {
    KeyringVaultKeyCache& cache;
    GCancellable* cancellable;
    ~Forget() {
      std::lock_guard lock(cache.mutex_);
      cache.activeReads_.erase(cancellable);
    }
  } forget{*this, cancellable.get()};

  using Read = secret_service::ItemReader::Read;
  auto service = serviceOrThrow(cancellable.get());
  auto attributes = native_->attributes(account);
  // Unlocking a locked keyring is where the user is asked.
  const Read found = native_->reader.read(service.get(), native_->schema, attributes.get(), true,
                                          cancellable.get());
  switch (found.kind) {
    case Read::Kind::failed:
      throw errorFrom(found.error.get());
    case Read::Kind::none:
      return std::nullopt;
    // Still locked: the user dismissed the prompt.
    case Read::Kind::locked:
    case Read::Kind::unreadable:
      throw VaultKeyCacheError(Kind::cancelled);
    case Read::Kind::found:
      break;
  }
  gsize length = 0;
  const gchar* bytes = secret_value_get(found.value.get(), &length);
  if (!bytes) throw VaultKeyCacheError(Kind::corrupt);
  return VaultKeyBlob::decode(std::string_view(bytes, length));
}

void KeyringVaultKeyCache::remove(const std::string& account) {
  ObjectPtr<SecretService> service;
  try {
    service = serviceOrThrow();
  } catch (const VaultKeyCacheError&) {
    throw VaultKeyCacheError(Kind::notRemoved);
  }
  auto attributes = native_->attributes(account);
  secret_service::ItemReader& reader = native_->reader;
  if (reader.remove(service.get(), native_->schema, attributes.get()))
    throw VaultKeyCacheError(Kind::notRemoved);
  // A locked item stays: the key is not gone.
  const auto left = reader.contains(service.get(), native_->schema, attributes.get());
  if (left.error || left.found) throw VaultKeyCacheError(Kind::notRemoved);
}

void KeyringVaultKeyCache::cancelPendingReads() {
  std::vector<ObjectPtr<GCancellable>> pending;
  {
    std::lock_guard lock(mutex_);
    for (void* read : activeReads_)
      pending.emplace_back(static_cast<GCancellable*>(g_object_ref(read)));
  }
  for (auto& cancellable : pending) g_cancellable_cancel(cancellable.get());
}

}  // namespace kivo
