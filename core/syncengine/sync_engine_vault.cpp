/*
 * Finds the account's key bundle on the service and installs its envelope as this library's own.
 * The fetch walks the pulled pages from sequence zero, keeps the newest key bundle and takes the
 * lock envelope out of it; opening that with the password gives the vault to install. The install
 * then checks the vault again within one database write, since the library may have changed after
 * the fetch. Fetch and install each hold the intake flag for themselves, and between them it is
 * free.
 */
#include <variant>

#include "crypto/crypto_envelope.h"
#include "db/note_privacy.h"
#include "db/sync_schema.h"
#include "db/vault_intake_locked_notes_mismatch.h"
#include "foundation/error.h"
#include "sync/sync_payload_reader.h"
#include "sync/sync_queue_error.h"
#include "syncengine/sync_engine.h"
#include "syncwire/sync_wire.h"

namespace kivo {

namespace {

// The largest integer a double holds together with all smaller ones, 9007199254740991, so a
// sequence up to it survives JSON readers that keep numbers as doubles.
constexpr std::int64_t kMaxSequence = (std::int64_t{1} << 53) - 1;

// A stored key-bundle record (shadow or inbox) against the vault's: false when the library
// holds a newer one.
bool vaultIsCurrentAgainst(const SyncEntity& stored, const SyncEntity& vault) {
  // Another id means a second key bundle, which is neither older nor newer, so it throws instead
  // of answering false.
  if (stored.mutation.entityId != vault.mutation.entityId)
    throw SyncInboxError::sequenceCollision();
  // One number behind is enough: against a stored sequence 40 at revision 3, a vault at sequence
  // 45 and revision 2 is out of date.
  if (vault.sequence < stored.sequence || vault.revision < stored.revision) return false;
  // The same revision must be the same record throughout: revision 3 at sequence 40 here and at 41
  // in the vault is a contradiction.
  if (vault.revision == stored.revision &&
      (stored.mutation != vault.mutation || stored.sequence != vault.sequence ||
       stored.receivedAt != vault.receivedAt))
    throw SyncInboxError::sequenceCollision();
  return true;
}

}  // namespace

void SyncEngine::beginIntake() {
  // Test and set share one actor call. A throw leaves the flag alone, so callers put this before
  // their try block: their catch would otherwise clear a flag that another intake holds.
  actor_.sync([&] {
    if (closed_ || running_ || vaultIntakeRunning_) throw SyncQueueError::snapshotUnavailable();
    vaultIntakeRunning_ = true;
  });
}

void SyncEngine::endIntake() noexcept {
  actor_.sync([&] { vaultIntakeRunning_ = false; });
}

std::optional<SyncEngine::RemoteKeyBundle> SyncEngine::fetchRemoteKeyBundle(std::stop_token stop) {
  beginIntake();
  try {
    auto found = readRemoteKeyBundle(stop);
    endIntake();
    return found;
  } catch (...) {
    endIntake();
    throw;
  }
}

std::optional<SyncEngine::RemoteKeyBundle> SyncEngine::readRemoteKeyBundle(std::stop_token stop) {
  throwIfCancelled(stop);
  // Not the stored cursor: the bundle may lie before what this library has pulled already.
  std::int64_t cursor = 0;
  std::optional<SyncEntity> bundle;
  for (std::int64_t pages = 0;;) {
    const SyncPullResult page = transport_->pull(cursor, stop);
    // The cursor may stand still but not go back, and an empty page that promises more would keep
    // the loop going without progress.
    if (page.cursor < cursor || page.cursor > kMaxSequence ||
        page.changes.size() > SyncInbox::kMaxPageEntities || (page.changes.empty() && page.hasMore))
      throw SyncInboxError::invalidPage();
    std::int64_t previous = cursor;
    for (const SyncEntity& change : page.changes) {
      const SyncEntity entity = SyncInbox::roundTrip(change).second;
      // Sequences rise strictly up to the page's cursor: after cursor 10, a page ending at 13 may
      // hold 11 and 13, but not 10, 11 twice, or 14.
      if (entity.sequence <= previous || entity.sequence > page.cursor)
        throw SyncInboxError::invalidPage();
      previous = entity.sequence;
      if (entity.mutation.entityType != SyncEntityType::keyBundle) continue;
      if (bundle && bundle->mutation.entityId != entity.mutation.entityId)
        throw SyncProtocolError::invalidPayload("the account holds two key bundles");
      // Later versions must carry higher revisions, so the last one kept is the newest.
      if (bundle && bundle->revision >= entity.revision) throw SyncInboxError::sequenceCollision();
      bundle = entity;
    }
    if (previous != page.cursor) throw SyncInboxError::invalidPage();
    if (!page.hasMore) {
      cursor = page.cursor;
      break;
    }
    // Counts only pages that promise more, so at most kMaxPullPages pages are pulled.
    if (++pages == kMaxPullPages) throw SyncInboxError::invalidPage();
    cursor = page.cursor;
    throwIfCancelled(stop);
  }

  if (!bundle || bundle->mutation.tombstone) {
    // Only the answer "none" is compared with the stored cursor here. A bundle that was found
    // carries its cursor along, and installNoteVault compares that.
    const std::int64_t stored = inbox_.cursor();
    // A service that forgot what this library already pulled cannot vouch for "none".
    if (cursor < stored) throw SyncInboxError::invalidPage();
    return std::nullopt;
  }
  if (!bundle->mutation.ciphertext || bundle->mutation.payloadRef)
    throw SyncProtocolError::invalidPayload("the key bundle must travel inline");
  const SyncRemoteValue value =
      SyncPayloadReader(accountID_, vaultKey_, blobs_).read(*bundle, stop);
  const auto* envelope = std::get_if<SyncRemoteValue::LockEnvelope>(&value.value);
  if (envelope == nullptr)
    throw SyncProtocolError::invalidPayload("the key bundle holds no lock envelope");
  throwIfCancelled(stop);
  return RemoteKeyBundle{*bundle, envelope->envelope, cursor};
}

std::optional<SyncEngine::PendingNoteVault> SyncEngine::pendingNoteVault(
    const std::string& password, std::stop_token stop) {
  auto found = fetchRemoteKeyBundle(stop);
  if (!found) return std::nullopt;
  const CryptoEnvelope envelope = CryptoEnvelope::decode(found->envelope);
  // The password is tried before anything is written, and the opened key travels with the
  // envelope, so the install can test it on the locked notes without the password.
  SymmetricKey noteKey = CryptoEnvelope::openVaultKey(
      envelope, password, CryptoEnvelope::minimumIterations, CryptoEnvelope::maximumIterations);
  throwIfCancelled(stop);
  return PendingNoteVault{std::move(found->entity), std::move(found->envelope), found->cursor,
                          accountID_, std::move(noteKey)};
}

// A failed pull throws, so true means that a whole walk ended without a live bundle.
bool SyncEngine::remoteNoteVaultMissing(std::stop_token stop) {
  return !fetchRemoteKeyBundle(stop).has_value();
}

std::int64_t SyncEngine::lockedNoteMismatchCount(const PendingNoteVault& vault) const {
  return database_.read(
      [&](Connection& c) { return VaultIntakeLockedNotesMismatch::check(vault.noteKey, c).first; });
}

// False means the library knows of something newer than this vault; a state that forbids the
// install throws instead.
bool SyncEngine::installNoteVault(const PendingNoteVault& vault) {
  beginIntake();
  try {
    const bool installed = database_.write([&](Connection& c) {
      const auto account =
          c.selectOne<std::string>("SELECT accountId FROM sync_control WHERE id=1");
      if (!account || *account != vault.accountID) throw SyncQueueError::snapshotUnavailable();
      // An envelope, a lock or unlock in progress, or a key-bundle change of this library's
      // own: taking the account's envelope could contradict any of them.
      const bool occupied =
          c.selectOne<bool>(
               "SELECT EXISTS(SELECT 1 FROM crypto_envelope) OR EXISTS(SELECT 1 FROM "
               "privacy_transition) OR EXISTS(SELECT 1 FROM sync_dirty WHERE "
               "entityType='keyBundle') OR EXISTS(SELECT 1 FROM sync_outbox WHERE "
               "entityType='keyBundle')")
              .value_or(true);
      // A query that gives no row counts as occupied and blocks the install.
      if (occupied) throw SyncQueueError::snapshotUnavailable();
      const auto [unopened, locked] = VaultIntakeLockedNotesMismatch::check(vault.noteKey, c);
      // With 3 locked notes, 3 unopened refuses the key, while 1 unopened lets the install go on.
      if (locked > 0 && unopened == locked) throw VaultIntakeLockedNotesMismatch(unopened);
      const std::int64_t cursor =
          c.selectOne<std::int64_t>("SELECT sequence FROM sync_cursor WHERE id=1").value_or(0);
      // A fetch that ended at 40 says nothing about a bundle at 41 or 42 that was pulled here
      // since.
      if (vault.cursor < cursor) return false;
      auto keyBundlesCurrent = [&](const char* sql) {
        auto rows = c.prepare(sql);
        while (rows.step())
          if (!vaultIsCurrentAgainst(SyncEntity::fromWire(rows.columnBytes(0)), vault.entity))
            return false;
        return true;
      };
      if (!keyBundlesCurrent("SELECT wireEntity FROM sync_shadow WHERE entityType='keyBundle'"))
        return false;
      // These rows hold no wire record, so only the id and the revision can be compared.
      auto states = c.prepare(
          "SELECT entityId,serverRevision FROM sync_entity_state WHERE entityType='keyBundle'");
      while (states.step()) {
        if (states.columnText(0) != vault.entity.mutation.entityId)
          throw SyncInboxError::sequenceCollision();
        if (states.columnInt64(1) > vault.entity.revision) return false;
      }
      if (!keyBundlesCurrent("SELECT wireEntity FROM sync_inbox WHERE entityType='keyBundle'"))
        return false;
      SyncApplying applying(c);
      // A plain INSERT will do: the occupied check above found no envelope.
      c.execute("INSERT INTO crypto_envelope(id,envelope) VALUES(1,?)",
                Bytes(vault.bytes.begin(), vault.bytes.end()));
      NotePrivacy::recordPasswordArrivedBySync(c);
      applying.end();
      return true;
    });
    endIntake();
    return installed;
  } catch (...) {
    endIntake();
    throw;
  }
}

// False covers both an account without a vault and a vault that is older than what the library
// knows.
bool SyncEngine::adoptNoteVault(const std::string& password, std::stop_token stop) {
  const auto vault = pendingNoteVault(password, stop);
  if (!vault) return false;
  return installNoteVault(*vault);
}

}  // namespace kivo
