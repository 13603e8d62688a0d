#include "cloudkeys/keyring_cloud_key_seed_store.h"

#include <libsecret/secret.h>

#include <cctype>
#include <mutex>

#include "crypto/symmetric_key.h"
#include "foundation/app_paths.h"
#include "foundation/environment_path.h"
#include "foundation/uuid_v7.h"
#include "keyring/item_reader.h"
#include "keyring/keyring_lock.h"

namespace kivo {

namespace {

using secret_service::Attributes;
using secret_service::ErrorPtr;
using secret_service::isLocked;
using secret_service::ObjectPtr;
using secret_service::ValuePtr;
using Reason = KeyringAvailability::Reason;

// Shared by every store of the process: the flock is per open file, so threads queue here first.
std::mutex& processLock() {
  static std::mutex* const lock = new std::mutex;
  return *lock;
}

[[noreturn]] void unavailable(Reason reason) {
  throw CloudKeySeedStoreError::unavailable(KeyringAvailability::unavailable(reason));
}

[[noreturn]] void failWith(const GError* error) {
  unavailable(error != nullptr && isLocked(error) ? Reason::deviceLocked : Reason::notAllowed);
}

// No Secret Service on the bus (or no bus) is notAllowed.
ObjectPtr<SecretService> serviceOrThrow() {
  ErrorPtr error;
  ObjectPtr<SecretService> service = secret_service::openService(error);
  if (!service) failWith(error && isLocked(error.get()) ? error.get() : nullptr);
  return service;
}

std::string upperCased(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

// The seed and the probe travel with the user's keyring; the pending item and the marks are
// this computer's own.
bool isSynchronizable(int item) { return item == 0 || item == 3; }

}  // namespace

struct KeyringCloudKeySeedStore::Native {
  SecretSchema* schemas[4] = {};
  ~Native() {
    for (SecretSchema* schema : schemas)
      if (schema) secret_schema_unref(schema);
  }
  Attributes attributes(int item, const std::string& account,
                        const std::string& accessGroup) const {
    return Attributes(secret_attributes_build(
        schemas[item], "account", account.c_str(), "synchronizable",
        isSynchronizable(item) ? "true" : "false", "accessGroup", accessGroup.c_str(), nullptr));
  }
  secret_service::ItemReader reader;
};

KeyringCloudKeySeedStore::KeyringCloudKeySeedStore(std::string nameSpace, std::string accessGroup,
                                                   std::filesystem::path lockFolder)
    : namespace_(std::move(nameSpace)),
      accessGroup_(std::move(accessGroup)),
      lockFolder_(lockFolder.empty() ? defaultLockFolder() : std::move(lockFolder)),
      native_(std::make_unique<Native>()) {
  const std::string_view services[4] = {CloudKeyNames::seedService, CloudKeyNames::pendingService,
                                        CloudKeyNames::revisionMarkService,
                                        CloudKeyNames::probeService};
  for (int i = 0; i < 4; ++i) {
    const std::string name(services[i]);
    native_->schemas[i] = secret_schema_new(name.c_str(), SECRET_SCHEMA_NONE, "account",
                                            SECRET_SCHEMA_ATTRIBUTE_STRING, "synchronizable",
                                            SECRET_SCHEMA_ATTRIBUTE_STRING, "accessGroup",
                                            SECRET_SCHEMA_ATTRIBUTE_STRING, nullptr);
  }
}

KeyringCloudKeySeedStore::~KeyringCloudKeySeedStore() = default;

std::filesystem::path KeyringCloudKeySeedStore::defaultLockFolder() {
  if (auto runtime = environmentPath("XDG_RUNTIME_DIR"); !runtime.empty()) return runtime;
  return AppPaths::cachesURL() / "kivonotes";
}

std::optional<std::string> KeyringCloudKeySeedStore::read(Item item, const std::string& account) {
  const int index = static_cast<int>(item);
  SecretSchema* schema = native_->schemas[index];
  auto service = serviceOrThrow();
  Attributes attributes = native_->attributes(index, account, accessGroup_);
  using Read = secret_service::ItemReader::Read;
  const Read found = native_->reader.read(service.get(), schema, attributes.get(), false);
  switch (found.kind) {
    case Read::Kind::failed:
      failWith(found.error.get());
    case Read::Kind::none:
      return std::nullopt;
    case Read::Kind::locked:
      unavailable(Reason::deviceLocked);
    case Read::Kind::unreadable:
      throw CloudKeySeedStoreError::corruptItem();
    case Read::Kind::found:
      break;
  }
  gsize length = 0;
  const gchar* bytes = secret_value_get(found.value.get(), &length);
  if (bytes == nullptr) throw CloudKeySeedStoreError::corruptItem();
  return std::string(bytes, length);
}

void KeyringCloudKeySeedStore::store(Item item, const std::string& account, std::string_view data) {
  const int index = static_cast<int>(item);
  SecretSchema* schema = native_->schemas[index];
  auto service = serviceOrThrow();
  Attributes attributes = native_->attributes(index, account, accessGroup_);
  const bool text = item == Item::pending || item == Item::mark;
  ValuePtr value(secret_value_new(data.data(), static_cast<gssize>(data.size()),
                                  text ? "text/plain" : "application/octet-stream"));
  const std::string label =
      "Kivo Notes shared-folder key (" + std::string(schema->name) + ", " + account + ")";
  GError* raw = nullptr;
  secret_service_store_sync(service.get(), schema, attributes.get(), SECRET_COLLECTION_DEFAULT,
                            label.c_str(), value.get(), nullptr, &raw);
  ErrorPtr error(raw);
  if (error) failWith(error.get());
}

void KeyringCloudKeySeedStore::remove(Item item, const std::string& account) {
  const int index = static_cast<int>(item);
  SecretSchema* schema = native_->schemas[index];
  auto service = serviceOrThrow();
  Attributes attributes = native_->attributes(index, account, accessGroup_);
  // Nothing to remove is no error.
  if (const ErrorPtr error = native_->reader.remove(service.get(), schema, attributes.get()))
    failWith(error.get());
}

template <class F>
auto KeyringCloudKeySeedStore::exclusively(F&& work) -> decltype(work()) {
  std::lock_guard threads(processLock());
  // Without a keyring nothing is written anywhere, the lock file included.
  serviceOrThrow();
  // Closing the descriptor releases the lock on every way out.
  const UniqueFd lock = lockKeyringFile(lockFolder_, std::string(lockFileName));
  return work();
}

std::string KeyringCloudKeySeedStore::pendingAccount() const {
  return std::string(CloudKeyNames::pendingAccountPrefix) + namespace_;
}

std::optional<PendingKeyCreation> KeyringCloudKeySeedStore::decodePending(
    const std::optional<std::string>& bytes) const {
  if (!bytes) return std::nullopt;
  try {
    return PendingKeyCreation::fromJSON(nlohmann::json::parse(*bytes));
  } catch (const std::exception&) {
    throw CloudKeySeedStoreError::corruptItem();
  }
}

// ---- Seeds

std::optional<std::string> KeyringCloudKeySeedStore::seed(const std::string& accountId) {
  return read(Item::seed, accountId);
}

void KeyringCloudKeySeedStore::saveSeed(std::string_view seed, const std::string& accountId) {
  exclusively([&] {
    std::optional<std::string> stored = read(Item::seed, accountId);
    if (stored) {
      const bool same = CloudKeyConstantTime::equal(*stored, seed);
      wipe(*stored);
      if (same) return;
      throw CloudKeySeedStoreError::seedConflict(accountId);
    }
    store(Item::seed, accountId, seed);
  });
}

void KeyringCloudKeySeedStore::removeSeed(const std::string& accountId) {
  remove(Item::seed, accountId);
  exclusively([&] { remove(Item::mark, accountId); });
}

// ---- The pending creation

std::optional<PendingKeyCreation> KeyringCloudKeySeedStore::pendingCreation() {
  return decodePending(read(Item::pending, pendingAccount()));
}

void KeyringCloudKeySeedStore::savePendingCreation(const PendingKeyCreation& record) {
  exclusively([&] {
    if (const std::optional<std::string> stored = read(Item::pending, pendingAccount())) {
      if (decodePending(stored) == record) return;
      throw CloudKeySeedStoreError::pendingConflict();
    }
    store(Item::pending, pendingAccount(), record.toJSON().dump());
  });
}

void KeyringCloudKeySeedStore::removePendingCreation() { remove(Item::pending, pendingAccount()); }

void KeyringCloudKeySeedStore::updatePendingCreation(const PendingKeyCreation& expected,
                                                     const PendingKeyCreation& replacement) {
  exclusively([&] {
    const std::optional<PendingKeyCreation> stored =
        decodePending(read(Item::pending, pendingAccount()));
    if (!stored || !(*stored == expected)) throw CloudKeySeedStoreError::pendingConflict();
    store(Item::pending, pendingAccount(), replacement.toJSON().dump());
  });
}

// ---- Revision marks

std::optional<std::int64_t> KeyringCloudKeySeedStore::revisionMark(const std::string& accountId) {
  const std::optional<std::string> text = read(Item::mark, accountId);
  if (!text) return std::nullopt;
  const std::optional<std::int64_t> mark = parseRevisionMark(*text);
  if (!mark) throw CloudKeySeedStoreError::corruptItem();
  return mark;
}

void KeyringCloudKeySeedStore::saveRevisionMark(std::int64_t revision,
                                                const std::string& accountId) {
  exclusively([&] {
    const std::optional<std::int64_t> mark = revisionMark(accountId);
    if (mark && *mark >= revision) return;
    store(Item::mark, accountId, std::to_string(revision));
  });
}

void KeyringCloudKeySeedStore::forget(const std::string& accountId) {
  exclusively([&] { remove(Item::mark, accountId); });
}

// ---- Probe

KeyringAvailability KeyringCloudKeySeedStore::probe() {
  const std::string account =
      std::string(CloudKeyNames::probeAccountPrefix) + upperCased(newRandomUUID());
  std::string bytes;
  try {
    bytes = randomBytes(16);
    store(Item::probe, account, bytes);
  } catch (const CloudKeySeedStoreError& error) {
    return error.availability();
  } catch (const std::exception&) {
    return KeyringAvailability::unavailable(Reason::notAllowed);
  }
  KeyringAvailability result = KeyringAvailability::failedReadBack();
  try {
    const std::optional<std::string> back = read(Item::probe, account);
    if (back && *back == bytes) result = KeyringAvailability::usable();
  } catch (const CloudKeySeedStoreError& error) {
    if (error.kind() == CloudKeySeedStoreError::Kind::unavailable) result = error.availability();
  } catch (const std::exception&) {
  }
  try {
    remove(Item::probe, account);
  } catch (const std::exception&) {
  }
  return result;
}

}  // namespace kivo
