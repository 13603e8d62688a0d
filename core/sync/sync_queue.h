#pragma once

#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "crypto/symmetric_key.h"
#include "db/app_database.h"
#include "foundation/app_paths.h"
#include "sync/sync_payloads.h"
#include "sync/sync_run_summary.h"
#include "syncwire/sync_protocol.h"

namespace kivo {

// Turns the rows that the change triggers leave in sync_dirty into sealed mutations waiting in
// sync_outbox (key bundle first, then attachments, then the other types), and retires a
// mutation once the service accepted it. Holds no state: every operation is one transaction,
// so a crash leaves the old state or the new one.
class SyncQueue {
 public:
  struct UploadCounts {
    std::int64_t pendingUploads = 0;
    std::int64_t unavailableAttachments = 0;
    bool operator==(const UploadCounts&) const = default;
  };

  explicit SyncQueue(AppDatabase database) : database_(std::move(database)) {}
  const AppDatabase& database() const noexcept { return database_; }

  // Binds the library to the account, so that changes are tracked from now on.
  // invalidIdentifier; accountMismatch when bound to another account or to the cloud database.
  void bindAccount(std::string_view accountID) const;
  // Binds and turns sync on, marking every entity the service never accepted as dirty; does
  // nothing more when already on.
  void enable(std::string_view accountID) const;
  // The library's rows were replaced as a whole (a backup restored over them) or the service no
  // longer knows the cursor: what the library knew of the account goes, the account and this
  // device stay, and every row waits to go as a joining library's rows do, so that the next
  // pull from the start merges the account's state into the library, with a copy where two
  // texts differ. The key bundle's rows stay. In the caller's write. For the shared folder the
  // same: what the library agreed on with the folder goes, and its next run is a first run.
  static void startOver(Connection& c);
  bool isEnabled() const;
  // Whether this library ever exchanged anything with the service.
  bool hasHistory() const;
  // The account the library is bound to, if any.
  std::optional<std::string> boundAccount() const;

  // Builds and stores the next mutation, or nullopt when nothing can be sent now (entities
  // whose local state is not available now stay dirty and are skipped). notEnabled,
  // unsupportedVersion for an unknown dirty type, responseTooLarge for a payload above 4 MiB,
  // and the loaders' other errors roll the whole step back.
  std::optional<SyncMutation> enqueueNext(const SymmetricKey& vaultKey) const;
  // Builds up to `count` mutations from one read and stores them in one write (one commit
  // instead of one each); returns how many. A row that changed between the two stays for the
  // next call. An error of the first throws as enqueueNext's; one of a later step leaves that
  // step out and ends the call, keeping the ones before it.
  int enqueueUpTo(const SymmetricKey& vaultKey, int count) const;
  // Called between enqueueUpTo's read and its write, so that tests can change the library there.
  using FillHook = void (*)();
  static void setFillHook(FillHook hook) noexcept;
  // The rows enqueueNext steps through, in the send order's index (no sort of the waiting
  // rows), stopping at the first it can send.
  static const std::string& nextDirtySQL();
  // The same rows from past a place in the order, in three parts read one after another: past
  // the local id within the place's order and type (order, type and id bound as ?1 to ?3), the
  // later types of that order (?1, ?2), the later orders (?1).
  static const std::vector<std::string>& nextDirtyAfterSQL();
  // The payload of one dirty entity, read in the caller's transaction.
  static std::optional<SyncLoadedPayload> loadPayload(Connection& c, const SyncDirty& dirty,
                                                      const SymmetricKey& vaultKey);
  // Retires the accepted mutation: the server revision, the shadow, the generation sent, the
  // outbox row and a receipt in one write. Recording the same entity again succeeds;
  // invalidReceipt when the entity does not match what was sent or recorded, mutationNotFound
  // when it is neither queued nor the stored shadow.
  void recordAccepted(const SyncEntity& entity) const;
  // Each entity as recordAccepted, in one write; the first that fails is left out and thrown
  // once the ones before it are recorded.
  void recordAcceptedAll(const std::vector<SyncEntity>& entities) const;
  // This device's queued change `mutationId` goes over `unreadable`, a newer version of its
  // entity that this device cannot take (unreadable, or an older one given as the newest): the mutation is dropped to be sealed again on that
  // version, and the inbox forgets the version. False, nothing written, when the mutation is
  // not queued for that entity, or it is the notes password.
  bool sendOver(const SyncEntity& unreadable, const std::string& mutationId) const;
  // The person chose this device's version of a held entity: its local row is marked changed,
  // and its push, refused over the version held, is sent over it. False, nothing written, when
  // this device has no row of the entity, or it is the notes password.
  bool resendLocal(SyncEntityType type, const std::string& entityId) const;
  // Whether this device has a row of the entity, a version of its own that resendLocal sends.
  bool hasLocal(SyncEntityType type, const std::string& entityId) const;
  // The held versions of the entity are set aside: this device keeps what it has.
  void setAsideHeld(SyncEntityType type, const std::string& entityId) const;
  // Local changes still to send, and the dirty attachments whose content this device cannot
  // send (missing, or refused for good by the preparer).
  UploadCounts uploadCounts(const AppPaths& paths, std::stop_token stop = {}) const;

  // "m-" and the HMAC-SHA256 of the semantic-id label, the type and the natural key under the
  // vault key: the same preference on two devices meets under one identity.
  static std::string semanticIdentifier(const SymmetricKey& vaultKey, SyncEntityType type,
                                        std::string_view naturalKey);

 private:
  // A row's place in the send order.
  struct DirtyKey {
    std::int64_t order = 0;
    std::string entityType;
    std::string localId;
  };
  struct PreparedMutation;
  // The next mutation from the rows `c` reads, without storing it. With `after`, starts past
  // the row it names and names the row it builds: the rows before it that one call skipped
  // stay unsendable for the rest of that call. Attachments whose preparation does not open are
  // forgotten in `c`, or listed in `unopened` for the write to forget.
  static std::optional<PreparedMutation> prepareIn(Connection& c, const SymmetricKey& vaultKey,
                                                   const std::string& account,
                                                   std::optional<DirtyKey>* after,
                                                   std::vector<SyncDirty>* unopened);
  // Stores a prepared mutation in the write `c`; false, nothing written, when its row, its
  // identity or the outbox no longer are as it was built from.
  static bool commitIn(Connection& c, const SymmetricKey& vaultKey,
                       const PreparedMutation& prepared);
  // Up to `count` mutations built and stored step by step inside the write `c`.
  static int enqueueInWrite(Connection& c, const SymmetricKey& vaultKey, int count);
  // What recording an acceptance writes and compares, worked out before its write.
  struct AcceptedTexts {
    std::string receipt;
    std::string mutation;  // the mutation's JSON, as the outbox holds it
    std::string entity;    // the entity's JSON, as the shadow holds it
  };
  static AcceptedTexts acceptedTexts(const SyncEntity& entity);
  void recordAcceptedIn(Connection& c, const SyncEntity& entity, const AcceptedTexts& texts) const;
  // The queued row an acceptance retires, nullopt when it is recorded already; every check of
  // the acceptance, and no write.
  struct QueuedRow {
    std::string localId;
    std::int64_t generation = 0;
  };
  static std::optional<QueuedRow> acceptedRowIn(Connection& c, const SyncEntity& entity,
                                                const AcceptedTexts& texts);
  static void storeAcceptedIn(Connection& c, const SyncEntity& entity, const AcceptedTexts& texts,
                              const QueuedRow& row);

  AppDatabase database_;
};

}  // namespace kivo
