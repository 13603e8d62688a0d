#include "sync/sync_keyring.h"

#include <libsecret/secret.h>

#include "crypto/digest.h"
#include "foundation/app_paths.h"
#include "foundation/environment_path.h"
#include "keyring/keyring_lock.h"
#include "keyring/secret_service.h"

namespace kivo {

SyncKeyringError SyncKeyringError::status(std::int32_t code) {
  if (code == SyncKeyring::kInteractionNotAllowed)
    return SyncKeyringError(Kind::status,
                            "Sync credentials are unavailable while keyring access is locked or "
                            "interaction is not allowed. Unlock this device and try again "
                            "(-25308).",
                            code);
  return SyncKeyringError(Kind::status,
                          "Sync credentials could not be accessed in the keyring (" +
                              std::to_string(code) +
                              "). Try again; if the error persists, contact support.",
                          code);
}

SyncKeyringError SyncKeyringError::invalidState() {
  return SyncKeyringError(Kind::invalidState,
                          "The saved sync identity is invalid. Reconnect this device using your "
                          "passkey and recovery key.",
                          0);
}

SyncKeyringError SyncKeyringError::accountMismatch() {
  return SyncKeyringError(Kind::accountMismatch,
                          "The saved device belongs to a different sync account.", 0);
}

// ---- The desktop keyring

namespace {

using secret_service::Attributes;
using secret_service::ErrorPtr;
using secret_service::isLocked;
using secret_service::ItemList;
using secret_service::ObjectPtr;
using secret_service::ValuePtr;

SyncKeyringError statusFrom(const GError* error) {
  if (isLocked(error)) return SyncKeyringError::status(SyncKeyring::kInteractionNotAllowed);
  return SyncKeyringError::status(static_cast<std::int32_t>(error->code));
}

ObjectPtr<SecretService> serviceOrThrow() {
  ErrorPtr error;
  ObjectPtr<SecretService> service = secret_service::openService(error);
  if (!service) {
    if (error) throw statusFrom(error.get());
    throw SyncKeyringError::status(-1);
  }
  return service;
}

}  // namespace

struct SecretServiceSyncKeyring::Native {
  SecretSchema* schema = nullptr;
  ~Native() {
    if (schema) secret_schema_unref(schema);
  }
  Attributes attributes(std::string_view account) const {
    const std::string text(account);
    return Attributes(secret_attributes_build(schema, "account", text.c_str(), nullptr));
  }

  // Where each account's item was found last, and the keyring's change count before that
  // read: while the count stays, the item is still there and its secret alone is asked for.
  // No secret is kept.
  struct Found {
    std::string path;
    std::uint64_t changes = 0;
  };
  std::optional<Found> found(std::string_view account) {
    std::lock_guard lock(pathsMutex);
    const auto entry = paths.find(account);
    if (entry == paths.end()) return std::nullopt;
    return entry->second;
  }
  void foundAt(std::string_view account, std::optional<Found> where) {
    std::lock_guard lock(pathsMutex);
    if (where)
      paths.insert_or_assign(std::string(account), std::move(*where));
    else if (const auto entry = paths.find(account); entry != paths.end())
      paths.erase(entry);
  }
  secret_service::KeyringChanges changes;
  std::mutex pathsMutex;
  std::map<std::string, Found, std::less<>> paths;
};

SecretServiceSyncKeyring::SecretServiceSyncKeyring(std::string service,
                                                   std::filesystem::path lockFolder)
    : service_(std::move(service)),
      lockFolder_(lockFolder.empty() ? defaultLockFolder() : std::move(lockFolder)),
      native_(std::make_unique<Native>()) {
  native_->schema = secret_schema_new(service_.c_str(), SECRET_SCHEMA_NONE, "account",
                                      SECRET_SCHEMA_ATTRIBUTE_STRING, nullptr);
}

SecretServiceSyncKeyring::~SecretServiceSyncKeyring() = default;

std::filesystem::path SecretServiceSyncKeyring::defaultLockFolder() {
  if (auto runtime = environmentPath("XDG_RUNTIME_DIR"); !runtime.empty())
    return runtime / "kivonotes-sync";
  return AppPaths::cachesURL() / "kivonotes" / "sync-locks";
}

std::optional<std::string> SecretServiceSyncKeyring::find(std::string_view account) {
  auto service = serviceOrThrow();
  const auto textOf = [](SecretValue* value) {
    gsize length = 0;
    const gchar* bytes = secret_value_get(value, &length);
    return bytes ? std::string(bytes, length) : std::string();
  };
  // The usual case in one round trip: nothing in the keyring changed since the item was found.
  const std::optional<std::uint64_t> before = native_->changes.now(service.get());
  const std::optional<Native::Found> known = native_->found(account);
  if (before && known && known->changes == *before) {
    ValuePtr value = secret_service::secretAt(service.get(), known->path);
    if (value && native_->changes.now(service.get()) == before) return textOf(value.get());
  }
  // Else the search, in one round trip or two. No value may also mean a locked keyring: only
  // the search below, which may ask to unlock it, tells that from no item.
  auto attributes = native_->attributes(account);
  std::string path;
  ErrorPtr lookupError;
  ValuePtr found = secret_service::lookupUnlocked(service.get(), native_->schema, attributes.get(),
                                                  known ? &known->path : nullptr, path, lookupError);
  if (lookupError) {
    native_->foundAt(account, std::nullopt);
    throw statusFrom(lookupError.get());
  }
  if (found && before)
    native_->foundAt(account, Native::Found{path, *before});
  else
    native_->foundAt(account, std::nullopt);
  if (found) return textOf(found.get());
  GError* raw = nullptr;
  ItemList items{secret_service_search_sync(
      service.get(), native_->schema, attributes.get(),
      static_cast<SecretSearchFlags>(SECRET_SEARCH_UNLOCK | SECRET_SEARCH_LOAD_SECRETS), nullptr,
      &raw)};
  ErrorPtr error(raw);
  if (error) throw statusFrom(error.get());
  if (!items.list) return std::nullopt;
  auto* item = static_cast<SecretItem*>(items.list->data);
  if (secret_item_get_locked(item)) throw SyncKeyringError::status(kInteractionNotAllowed);
  ValuePtr value(secret_item_get_secret(item));
  if (!value) throw SyncKeyringError::status(kInteractionNotAllowed);
  gsize length = 0;
  const gchar* bytes = secret_value_get(value.get(), &length);
  if (!bytes) return std::string();
  return std::string(bytes, length);
}

std::int32_t SecretServiceSyncKeyring::store(std::string_view account, std::string_view data) {
  auto service = serviceOrThrow();
  ValuePtr value(secret_value_new(data.data(), static_cast<gssize>(data.size()), "text/plain"));
  auto attributes = native_->attributes(account);
  const std::string label = "Kivo Notes sync identity (" + std::string(account) + ")";
  GError* raw = nullptr;
  secret_service_store_sync(service.get(), native_->schema, attributes.get(),
                            SECRET_COLLECTION_DEFAULT, label.c_str(), value.get(), nullptr, &raw);
  ErrorPtr error(raw);
  if (error) return statusFrom(error.get()).code();
  return kSuccess;
}

// Both run under exclusively, so the presence read here still holds when the item is stored.
std::int32_t SecretServiceSyncKeyring::add(std::string_view account, std::string_view data) {
  try {
    if (find(account)) return kDuplicateItem;
  } catch (const SyncKeyringError& error) {
    return error.code();
  }
  return store(account, data);
}

std::int32_t SecretServiceSyncKeyring::update(std::string_view account, std::string_view data) {
  try {
    if (!find(account)) return kItemNotFound;
  } catch (const SyncKeyringError& error) {
    return error.code();
  }
  return store(account, data);
}

void SecretServiceSyncKeyring::exclusively(std::string_view account,
                                           const std::function<void()>& work) {
  std::lock_guard threads(mutex_);
  // Without a keyring nothing is written anywhere, the lock file included.
  serviceOrThrow();
  // Closing the descriptor releases the lock on every way out.
  const UniqueFd lock = lockKeyringFile(lockFolder_, "sync-" + sha256Hex(account) + ".lock");
  work();
}

// ---- Memory

std::optional<std::string> InMemorySyncKeyring::find(std::string_view account) {
  std::lock_guard lock(mutex_);
  if (failure_ != 0) throw SyncKeyringError::status(failure_);
  const auto found = items_.find(account);
  if (found == items_.end()) return std::nullopt;
  return found->second;
}

std::int32_t InMemorySyncKeyring::add(std::string_view account, std::string_view data) {
  std::unique_lock lock(mutex_);
  if (failure_ != 0) return failure_;
  if (std::function<void()> hook = std::exchange(beforeAdd_, nullptr)) hook();
  if (items_.contains(account)) return kDuplicateItem;
  items_.emplace(std::string(account), std::string(data));
  ++writes_;
  return kSuccess;
}

std::int32_t InMemorySyncKeyring::update(std::string_view account, std::string_view data) {
  std::lock_guard lock(mutex_);
  if (failure_ != 0) return failure_;
  const auto found = items_.find(account);
  if (found == items_.end()) return kItemNotFound;
  found->second = std::string(data);
  ++writes_;
  return kSuccess;
}

void InMemorySyncKeyring::exclusively(std::string_view, const std::function<void()>& work) {
  std::lock_guard lock(mutex_);
  work();
}

void InMemorySyncKeyring::put(std::string_view account, std::string data) {
  std::lock_guard lock(mutex_);
  items_.insert_or_assign(std::string(account), std::move(data));
}

std::optional<std::string> InMemorySyncKeyring::data(std::string_view account) const {
  std::lock_guard lock(mutex_);
  const auto found = items_.find(account);
  if (found == items_.end()) return std::nullopt;
  return found->second;
}

void InMemorySyncKeyring::failWith(std::int32_t status) {
  std::lock_guard lock(mutex_);
  failure_ = status;
}

void InMemorySyncKeyring::beforeNextAdd(std::function<void()> hook) {
  std::lock_guard lock(mutex_);
  beforeAdd_ = std::move(hook);
}

int InMemorySyncKeyring::writes() const {
  std::lock_guard lock(mutex_);
  return writes_;
}

}  // namespace kivo
