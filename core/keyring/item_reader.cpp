#include "keyring/item_reader.h"

#include <algorithm>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace kivo::secret_service {

namespace {

// The schema and every attribute, in one order: two reads share where they found an item only
// when they ask for the same item. Neither may hold a NUL, so NULs keep the parts apart.
std::string itemKey(const SecretSchema* schema, GHashTable* attributes) {
  std::vector<std::pair<std::string, std::string>> pairs;
  GHashTableIter at;
  gpointer name = nullptr;
  gpointer value = nullptr;
  g_hash_table_iter_init(&at, attributes);
  while (g_hash_table_iter_next(&at, &name, &value))
    pairs.emplace_back(static_cast<const char*>(name), static_cast<const char*>(value));
  std::sort(pairs.begin(), pairs.end());
  std::string key = schema && schema->name ? schema->name : "";
  for (const auto& [attribute, text] : pairs) {
    key += '\0';
    key += attribute;
    key += '\0';
    key += text;
  }
  return key;
}

struct PathsFree {
  void operator()(gchar** paths) const { g_strfreev(paths); }
};
using Paths = std::unique_ptr<gchar*, PathsFree>;

// The paths of every item that `attributes` name, unlocked and locked, as one search lists them.
struct Matches {
  Paths unlocked;
  Paths locked;
  ErrorPtr error;
};

Matches search(SecretService* service, const SecretSchema* schema, GHashTable* attributes,
               GCancellable* cancellable) {
  gchar** unlocked = nullptr;
  gchar** locked = nullptr;
  GError* raw = nullptr;
  secret_service_search_for_dbus_paths_sync(service, schema, attributes, cancellable, &unlocked,
                                            &locked, &raw);
  return Matches{Paths(unlocked), Paths(locked), ErrorPtr(raw)};
}

bool holdsAny(const Paths& paths) { return paths && paths.get()[0] != nullptr; }

}  // namespace

ItemReader::Read ItemReader::read(SecretService* service, const SecretSchema* schema,
                                  GHashTable* attributes, bool unlock, GCancellable* cancellable) {
  using Kind = Read::Kind;
  const std::string key = itemKey(schema, attributes);
  const std::optional<std::uint64_t> before = changes_.now(service);
  std::optional<Found> known;
  {
    std::lock_guard lock(mutex_);
    if (const auto entry = found_.find(key); entry != found_.end()) known = entry->second;
  }
  // The usual case in one round trip: nothing in the keyring changed since the item was found.
  if (before && known && known->changes == *before) {
    ValuePtr value = secretAt(service, known->path, cancellable);
    if (value && changes_.now(service) == before) return Read{Kind::found, std::move(value), {}};
  }

  Lookup lookup =
      lookupUnlocked(service, schema, attributes, known ? &known->path : nullptr, cancellable);
  {
    std::lock_guard lock(mutex_);
    if (!lookup.error && lookup.value && before)
      found_.insert_or_assign(key, Found{lookup.path, *before});
    else
      found_.erase(key);
  }
  if (lookup.error) return Read{Kind::failed, nullptr, std::move(lookup.error)};
  if (lookup.value) return Read{Kind::found, std::move(lookup.value), {}};
  if (lookup.path.empty() && !lookup.lockedMatch) return Read{};
  // A locked match, or one that gave no secret: the search that unlocks, which may prompt.
  if (unlock) return unlocking(service, schema, attributes, cancellable);
  return Read{lookup.path.empty() ? Kind::locked : Kind::unreadable, nullptr, {}};
}

ItemReader::Read ItemReader::unlocking(SecretService* service, const SecretSchema* schema,
                                       GHashTable* attributes, GCancellable* cancellable) {
  using Kind = Read::Kind;
  GError* raw = nullptr;
  ItemList items{secret_service_search_sync(
      service, schema, attributes,
      static_cast<SecretSearchFlags>(SECRET_SEARCH_UNLOCK | SECRET_SEARCH_LOAD_SECRETS),
      cancellable, &raw)};
  ErrorPtr error(raw);
  if (error) return Read{Kind::failed, nullptr, std::move(error)};
  if (!items.list) return Read{};
  auto* item = static_cast<SecretItem*>(items.list->data);
  if (secret_item_get_locked(item)) return Read{Kind::locked, nullptr, {}};
  ValuePtr value(secret_item_get_secret(item));
  if (!value) return Read{Kind::unreadable, nullptr, {}};
  return Read{Kind::found, std::move(value), {}};
}

void ItemReader::forget(const SecretSchema* schema, GHashTable* attributes) {
  const std::string key = itemKey(schema, attributes);
  std::lock_guard lock(mutex_);
  found_.erase(key);
}

ItemReader::Presence ItemReader::contains(SecretService* service, const SecretSchema* schema,
                                          GHashTable* attributes, GCancellable* cancellable) {
  Matches matches = search(service, schema, attributes, cancellable);
  if (matches.error) return Presence{false, std::move(matches.error)};
  return Presence{holdsAny(matches.unlocked) || holdsAny(matches.locked), {}};
}

ErrorPtr ItemReader::remove(SecretService* service, const SecretSchema* schema,
                            GHashTable* attributes, GCancellable* cancellable) {
  Matches matches = search(service, schema, attributes, cancellable);
  ErrorPtr error = std::move(matches.error);
  for (gchar** path = error ? nullptr : matches.unlocked.get(); path && *path; ++path) {
    GError* raw = nullptr;
    secret_service_delete_item_dbus_path_sync(service, *path, cancellable, &raw);
    ErrorPtr failed(raw);
    if (failed && !error) error = std::move(failed);
  }
  // Where it was found may be gone, whatever failed.
  forget(schema, attributes);
  return error;
}

}  // namespace kivo::secret_service
