#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "foundation/error.h"

namespace kivo {

// The error of the sync keychain store, with a sentence for the user.
class SyncKeyringError : public Error {
 public:
  enum class Kind { status, invalidState, accountMismatch };

  // The keyring's status: -25308 when it is locked or its prompt was dismissed, else the code.
  static SyncKeyringError status(std::int32_t code);
  static SyncKeyringError invalidState();
  static SyncKeyringError accountMismatch();

  Kind kind() const noexcept { return kind_; }
  std::int32_t code() const noexcept { return code_; }
  friend bool operator==(const SyncKeyringError& a, const SyncKeyringError& b) noexcept {
    return a.kind_ == b.kind_ && a.code_ == b.code_;
  }

 private:
  SyncKeyringError(Kind kind, std::string message, std::int32_t code)
      : Error(std::move(message)), kind_(kind), code_(code) {}
  Kind kind_;
  std::int32_t code_;
};

// Where the sync store keeps its one item per namespace: the desktop keyring, or memory in
// tests. The three operations and their statuses are those the store is written against.
class SyncKeyring {
 public:
  static constexpr std::int32_t kSuccess = 0;
  static constexpr std::int32_t kItemNotFound = -25300;
  static constexpr std::int32_t kDuplicateItem = -25299;
  static constexpr std::int32_t kInteractionNotAllowed = -25308;

  virtual ~SyncKeyring() = default;
  // The item's data; nullopt when there is no item. SyncKeyringError status for any failure.
  virtual std::optional<std::string> find(std::string_view account) = 0;
  // Adds the item: kSuccess, kDuplicateItem when one exists already, or another status.
  virtual std::int32_t add(std::string_view account, std::string_view data) = 0;
  // Replaces the data of an existing item: kSuccess, kItemNotFound, or another status.
  virtual std::int32_t update(std::string_view account, std::string_view data) = 0;
  // Runs `work` while no other store of `account`, in this process or another, changes the
  // item; its exceptions pass through.
  virtual void exclusively(std::string_view account, const std::function<void()>& work) = 0;
};

// The item in the desktop keyring through the Secret Service: a schema named by `service` with
// the one attribute "account", in the default collection, holding the JSON text. The keyring
// has no add-if-absent, so changes hold an flock on a file named after the SHA-256 of the
// account in a private folder under `lockFolder`. There is no fallback without a keyring:
// every operation then fails with a status.
class SecretServiceSyncKeyring final : public SyncKeyring {
 public:
  // `lockFolder` empty: "kivonotes-sync" under $XDG_RUNTIME_DIR, else the cache folder.
  explicit SecretServiceSyncKeyring(std::string service, std::filesystem::path lockFolder = {});
  ~SecretServiceSyncKeyring() override;
  SecretServiceSyncKeyring(const SecretServiceSyncKeyring&) = delete;
  SecretServiceSyncKeyring& operator=(const SecretServiceSyncKeyring&) = delete;

  std::optional<std::string> find(std::string_view account) override;
  std::int32_t add(std::string_view account, std::string_view data) override;
  std::int32_t update(std::string_view account, std::string_view data) override;
  void exclusively(std::string_view account, const std::function<void()>& work) override;

  static std::filesystem::path defaultLockFolder();

 private:
  struct Native;
  std::int32_t store(std::string_view account, std::string_view data);
  std::string service_;
  std::filesystem::path lockFolder_;
  std::unique_ptr<Native> native_;
  std::mutex mutex_;  // the flock is per open file: threads of this process wait here first
};

// Items in memory, for tests: a status can be set for the next operations, and every write is
// counted.
class InMemorySyncKeyring final : public SyncKeyring {
 public:
  std::optional<std::string> find(std::string_view account) override;
  std::int32_t add(std::string_view account, std::string_view data) override;
  std::int32_t update(std::string_view account, std::string_view data) override;
  void exclusively(std::string_view account, const std::function<void()>& work) override;

  // Sets an item's data as another writer would.
  void put(std::string_view account, std::string data);
  std::optional<std::string> data(std::string_view account) const;
  // Every later find, add and update answers `status` (0 again to stop).
  void failWith(std::int32_t status);
  // Called once, on the next add, before the item is added: another writer's window.
  void beforeNextAdd(std::function<void()> hook);
  int writes() const;

 private:
  mutable std::recursive_mutex mutex_;
  std::map<std::string, std::string, std::less<>> items_;
  std::int32_t failure_ = 0;
  std::function<void()> beforeAdd_;
  int writes_ = 0;
};

}  // namespace kivo
