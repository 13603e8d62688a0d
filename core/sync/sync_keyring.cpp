#include "sync/sync_keyring.h"

#include <libsecret/secret.h>

#include "crypto/digest.h"
#include "foundation/app_paths.h"
#include "foundation/environment_path.h"
#include "keyring/item_reader.h"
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
  // The code stays with the error for the log; the person is told what to do about it (a
  // cancelled unlock prompt is the usual cause).
  return SyncKeyringError(Kind::status,
                          "Sync credentials could not be read from the keyring. Unlock the "
                          "keyring when the system asks for its password, then try again.",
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
  secret_service::ItemReader reader;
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
  using Read = secret_service::ItemReader::Read;
  auto service = serviceOrThrow();
  auto attributes = native_->attributes(account);
  const Read read = native_->reader.read(service.get(), native_->schema, attributes.get(), true);
  switch (read.kind) {
    case Read::Kind::failed:
      throw statusFrom(read.error.get());
    case Read::Kind::none:
      return std::nullopt;
    case Read::Kind::locked:
    case Read::Kind::unreadable:
      throw SyncKeyringError::status(kInteractionNotAllowed);
    case Read::Kind::found:
      break;
  }
  gsize length = 0;
  const gchar* bytes = secret_value_get(read.value.get(), &length);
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
