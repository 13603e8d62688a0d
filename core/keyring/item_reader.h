#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>

#include "keyring/secret_service.h"

namespace kivo::secret_service {

// Reads of one item each, by schema and attributes, in as few round trips to the keyring as the
// keyring's changes allow: while nothing in it changed since a read found an item, the next
// read asks for that item's secret alone; else the search and the item where it was found last
// go out at once. A read that may find the item only after unlocking asks the keyring to
// unlock, which may prompt. Only where items were found is kept, never a secret.
class ItemReader {
 public:
  struct Read {
    enum class Kind {
      found,       // `value` holds the secret
      none,        // no item matches
      locked,      // only locked items match (still, after the prompt when unlocking)
      unreadable,  // an unlocked item matches but gave no secret
      failed,      // `error` holds the search's or the secret's failure
    };
    Kind kind = Kind::none;
    ValuePtr value;
    ErrorPtr error;
  };

  // `unlock`: a locked match is unlocked first. `cancellable` ends the read's waits.
  Read read(SecretService* service, const SecretSchema* schema, GHashTable* attributes, bool unlock,
            GCancellable* cancellable = nullptr);
  // Drops where the item was found, once it is removed.
  void forget(const SecretSchema* schema, GHashTable* attributes);

  // Whether an item matches, locked or not, by one search that reads no secret.
  struct Presence {
    bool found = false;
    // The search's failure; `found` is false then.
    ErrorPtr error;
  };
  Presence contains(SecretService* service, const SecretSchema* schema, GHashTable* attributes,
                    GCancellable* cancellable = nullptr);
  // Deletes every unlocked match (a locked one stays, unasked) and drops where the item was
  // found. The search's failure or the first deletion's; the other matches are deleted still.
  ErrorPtr remove(SecretService* service, const SecretSchema* schema, GHashTable* attributes,
                  GCancellable* cancellable = nullptr);

 private:
  struct Found {
    std::string path;
    // The keyring's change count before the read that found it there.
    std::uint64_t changes = 0;
  };
  Read unlocking(SecretService* service, const SecretSchema* schema, GHashTable* attributes,
                 GCancellable* cancellable);

  KeyringChanges changes_;
  std::mutex mutex_;
  std::map<std::string, Found, std::less<>> found_;
};

}  // namespace kivo::secret_service
