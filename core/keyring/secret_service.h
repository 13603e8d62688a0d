#pragma once

#include <libsecret/secret.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

// Owners of what libsecret and GLib hand out, and the calls every user of the desktop keyring
// makes the same way. Each caller maps the errors to its own.
namespace kivo::secret_service {

struct ErrorFree {
  void operator()(GError* e) const { g_error_free(e); }
};
using ErrorPtr = std::unique_ptr<GError, ErrorFree>;

struct ObjectUnref {
  void operator()(gpointer o) const { g_object_unref(o); }
};
template <class T>
using ObjectPtr = std::unique_ptr<T, ObjectUnref>;

struct TableUnref {
  void operator()(GHashTable* t) const { g_hash_table_unref(t); }
};
using Attributes = std::unique_ptr<GHashTable, TableUnref>;

struct ValueUnref {
  void operator()(SecretValue* v) const { secret_value_unref(v); }
};
using ValuePtr = std::unique_ptr<SecretValue, ValueUnref>;

struct ItemList {
  GList* list = nullptr;
  ~ItemList() { g_list_free_full(list, g_object_unref); }
};

// The session's Secret Service with an open session for transferring secrets. Null when no
// keyring answers (no session bus, nobody owns the name, cancelled); error then holds the
// reason when GLib gave one.
ObjectPtr<SecretService> openService(ErrorPtr& error, GCancellable* cancellable = nullptr);

// A locked collection, or an unlock prompt that was dismissed or could not be shown.
bool isLocked(const GError* error);

// The secret of the item at `path` as the keyring holds it now; null when it has no such item
// or cannot give its secret (locked, or another keyring since).
ValuePtr secretAt(SecretService* service, const std::string& path,
                  GCancellable* cancellable = nullptr);

// A count that moves whenever the keyring may have changed: each signal of its collections and
// items, another keyring taking over the name. A filter on the bus connection counts each
// signal before the answers that follow it are handed over, so the same count before a call
// and after its answer means the keyring changed nothing before it answered. No secret passes
// through it.
class KeyringChanges {
 public:
  KeyringChanges() = default;
  ~KeyringChanges();
  KeyringChanges(const KeyringChanges&) = delete;
  KeyringChanges& operator=(const KeyringChanges&) = delete;

  // The count, once the connection `service` talks on is watched; nullopt when it cannot be
  // (then nothing may be taken as unchanged).
  std::optional<std::uint64_t> now(SecretService* service);

 private:
  std::mutex mutex_;
  GDBusConnection* bus_ = nullptr;
  guint filter_ = 0;
  // The filter's own: the connection frees it once it no longer calls the filter.
  std::atomic<std::uint64_t>* count_ = nullptr;
};

// What one search of the keyring found: the first unlocked match's secret and path, and
// whether a locked item matches too. No value with an empty path means no unlocked match.
struct Lookup {
  ValuePtr value;
  std::string path;
  bool lockedMatch = false;
  // The search's or the secret's failure; nothing else holds then.
  ErrorPtr error;
};

// The secret of the first unlocked item that `attributes` name, searched for afresh.
// `knownPath`, where an earlier read found the item, is asked for its secret beside the search,
// so that a read of an item that stayed where it was waits for one round trip instead of two;
// that answer counts only when the search finds the item there.
Lookup lookupUnlocked(SecretService* service, const SecretSchema* schema, GHashTable* attributes,
                      const std::string* knownPath, GCancellable* cancellable = nullptr);

}  // namespace kivo::secret_service
