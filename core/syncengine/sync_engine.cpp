#include "syncengine/sync_engine.h"

#include <sqlite3.h>

#include <algorithm>
#include <iterator>
#include <typeinfo>
#include <utility>

#include "attachments/attachment_files.h"
#include "crypto/crypto_error.h"
#include "crypto/note_privacy_error.h"
#include "db/database_error.h"
#include "db/note_privacy.h"
#include "db/store_error.h"
#include "foundation/error.h"
#include "foundation/error_type_name.h"
#include "foundation/log.h"
#include "privacy/locked_note_payload.h"
#include "store/note_store.h"
#include "sync/sync_queue.h"
#include "sync/sync_queue_error.h"
#include "syncwire/sync_credentials.h"
#include "syncwire/sync_wire.h"

namespace kivo {

namespace {

template <class... Args>
std::vector<SyncEntity> readEntities(const AppDatabase& database, std::string_view sql,
                                     const Args&... args) {
  return database.read([&](Connection& c) {
    std::vector<SyncEntity> entities;
    auto rows = c.prepare(sql);
    rows.bindAll(args...);
    while (rows.step()) entities.push_back(SyncEntity::fromWire(rows.columnBytes(0)));
    return entities;
  });
}

// The newest inbox version of each note this library never had, never synced and does not
// hold as a change of its own; none while a key bundle waits, since notes may need its key.
// The inbox is walked in sequence order from where the last batch ended ("+" keeps the planner
// off the entity index, which would gather and sort every note of the inbox for each batch).
// Only the newest version the inbox holds of an entity (the inbox row aliased i) is taken.
#define KIVO_NEWEST_IN_INBOX                                                              \
  "  AND NOT EXISTS(SELECT 1 FROM sync_inbox newer WHERE newer.entityType=i.entityType\n" \
  "    AND newer.entityId=i.entityId AND newer.sequence>i.sequence)\n"
constexpr std::string_view kNewRemoteNotes =
    "SELECT wireEntity FROM sync_inbox i WHERE +entityType='note'\n" KIVO_NEWEST_IN_INBOX
    "  AND NOT EXISTS(SELECT 1 FROM sync_inbox WHERE entityType='keyBundle')\n"
    "  AND NOT EXISTS(SELECT 1 FROM note n WHERE n.id=i.entityId)\n"
    "  AND NOT EXISTS(SELECT 1 FROM sync_entity_state s WHERE s.entityType='note' AND "
    "s.entityId=i.entityId)\n"
    "  AND NOT EXISTS(SELECT 1 FROM sync_dirty d WHERE d.entityType='note' AND "
    "d.localId=i.entityId)\n"
    "  AND NOT EXISTS(SELECT 1 FROM sync_outbox o WHERE o.entityType='note' AND "
    "o.localId=i.entityId)\n"
    "  AND sequence>? ORDER BY sequence LIMIT ?";

// The inbox is read this many entities at a time: a working set that does not grow with the
// library.
constexpr std::int64_t kApplyBatch = 100;
// Notes new to the library are written this many to a transaction: few transactions, while the
// application's window, on whose thread the writes run, waits about a tenth of a second at most
// for one (each costs a few milliseconds, mostly the full-text index).
constexpr std::int64_t kNewNotesPerWrite = 20;
// Deletions of notes in a row are written up to this many to a transaction, reading on into the
// parts after theirs: another computer's emptied trash lands in a few writes, each handed to the
// window's thread, instead of one a part. One such write holds the window about as long as one
// of new notes.
constexpr std::size_t kDeletionsPerWrite = 500;

// The inbox in apply order: key bundles, notes, then the rest, each by sequence; a part begins
// after the (rank, sequence) of the part before. Each rank is walked along the sequence ("+"
// keeps the planner off the entity index): a part reads from where the one before ended instead
// of ranking and sorting the whole inbox again, which a pull of many changes paid once a part.
// A version the inbox holds a newer one of is passed over, as a later pull would never have
// brought it: one kept waiting (for the notes password) must not be taken after what came
// since, a picture's removal taken meanwhile, and the newer one's apply drops it.
constexpr std::string_view kApplyOrder[] = {
    "SELECT wireEntity,sequence FROM sync_inbox i WHERE +entityType='keyBundle' AND sequence>?\n"
    KIVO_NEWEST_IN_INBOX "  ORDER BY sequence LIMIT ?",
    "SELECT wireEntity,sequence FROM sync_inbox i WHERE +entityType='note' AND sequence>?\n"
    KIVO_NEWEST_IN_INBOX "  ORDER BY sequence LIMIT ?",
    "SELECT wireEntity,sequence FROM sync_inbox i WHERE +entityType NOT IN ('keyBundle','note')\n"
    "  AND sequence>?\n" KIVO_NEWEST_IN_INBOX "  ORDER BY sequence LIMIT ?",
};
#undef KIVO_NEWEST_IN_INBOX

// One part of the inbox in apply order, and where it ends.
struct ApplyPart {
  std::vector<SyncEntity> entities;
  std::int64_t lastRank = -1;
  std::int64_t lastSequence = 0;
};

ApplyPart readApplyPart(const AppDatabase& database, std::int64_t rank, std::int64_t sequence) {
  return database.read([&](Connection& c) {
    ApplyPart part;
    for (std::int64_t r = std::max<std::int64_t>(rank, 0);
         r < std::ssize(kApplyOrder) && std::ssize(part.entities) < kApplyBatch; ++r) {
      auto rows = c.prepare(kApplyOrder[r]);
      rows.bindAll(r == rank ? sequence : 0, kApplyBatch - std::ssize(part.entities));
      while (rows.step()) {
        part.entities.push_back(SyncEntity::fromWire(rows.columnBytes(0)));
        part.lastRank = r;
        part.lastSequence = rows.columnInt64(1);
      }
    }
    return part;
  });
}

// While the entities of `part` from `from` on are all deletions of notes that `batched` takes,
// and the part is full, reads on into the parts after it, up to kDeletionsPerWrite from `from`.
template <class Batched>
void readOnAfterDeletions(const AppDatabase& database, ApplyPart& part, std::size_t from,
                          const Batched& batched) {
  const auto deletionsToTheEnd = [&] {
    return std::all_of(part.entities.begin() + static_cast<std::ptrdiff_t>(from),
                       part.entities.end(), batched);
  };
  while (part.entities.size() % static_cast<std::size_t>(kApplyBatch) == 0 &&
         part.entities.size() - from < kDeletionsPerWrite && deletionsToTheEnd()) {
    ApplyPart more = readApplyPart(database, part.lastRank, part.lastSequence);
    if (more.entities.empty()) return;
    part.entities.insert(part.entities.end(), std::make_move_iterator(more.entities.begin()),
                         std::make_move_iterator(more.entities.end()));
    part.lastRank = more.lastRank;
    part.lastSequence = more.lastSequence;
  }
}

}  // namespace

// The run's thread and its shared outcome. The thread's body holds no reference to this, so
// the last owner, never the thread itself, joins it.
struct SyncEngine::RunTask {
  std::shared_future<SyncRunSummary> outcome;
  std::jthread thread;
};

SyncEngine::SyncEngine(AppDatabase database, AppPaths paths, std::string accountID,
                       SymmetricKey vaultKey, std::shared_ptr<SyncTransport> transport,
                       std::shared_ptr<SyncBlobTransport> blobs,
                       std::shared_ptr<SyncCommitCoordinator> coordinator)
    : database_(database),
      paths_(paths),
      queue_(database),
      inbox_(database),
      materializer_(database, paths, SyncPayloadReader(accountID, vaultKey, blobs),
                    std::move(coordinator)),
      preparer_(database, paths, accountID, vaultKey),
      transport_(std::move(transport)),
      blobs_(std::move(blobs)),
      vaultKey_(std::move(vaultKey)),
      accountID_(std::move(accountID)) {}

SyncEngine::~SyncEngine() { close(); }

SyncRunSummary SyncEngine::run(const std::shared_ptr<LockedNoteAccess>& access,
                               const std::optional<std::string>& password) {
  bool created = false;
  std::shared_ptr<RunTask> task = actor_.sync([&] {
    if (closed_) throw Cancelled();
    if (vaultIntakeRunning_) throw SyncQueueError::snapshotUnavailable();
    if (running_) return running_;
    auto fresh = std::make_shared<RunTask>();
    auto promise = std::make_shared<std::promise<SyncRunSummary>>();
    fresh->outcome = promise->get_future().share();
    fresh->thread = std::jthread([this, promise, access, password](std::stop_token stop) {
      try {
        promise->set_value(performRun(access, password, stop));
      } catch (...) {
        promise->set_exception(std::current_exception());
      }
    });
    running_ = fresh;
    created = true;
    return fresh;
  });
  task->outcome.wait();
  if (created) {
    actor_.sync([&] {
      if (running_ == task) running_.reset();
    });
  }
  return task->outcome.get();
}

void SyncEngine::cancel() noexcept {
  std::shared_ptr<RunTask> task = actor_.sync([&] { return running_; });
  if (!task) return;
  task->thread.request_stop();
  task->outcome.wait();
}

void SyncEngine::close() noexcept {
  std::shared_ptr<RunTask> task = actor_.sync([&] {
    closed_ = true;
    return running_;
  });
  if (!task) return;
  task->thread.request_stop();
  task->outcome.wait();
  actor_.sync([&] {
    if (running_ == task) running_.reset();
  });
  if (task->thread.joinable()) task->thread.join();
}

void SyncEngine::finishInterruptedWork() const {
  SyncMaterializer::finishInterruptedWork(database_, paths_);
}

void SyncEngine::finishInterruptedWork(SyncRunSummary& summary) {
  summary.unfinishedTransitions =
      unfinished_.note(SyncMaterializer::finishInterruptedWork(database_, paths_));
}

SyncRunSummary SyncEngine::performRun(const std::shared_ptr<LockedNoteAccess>& access,
                                      const std::optional<std::string>& password,
                                      std::stop_token stop) {
  // A run's pages pass through once: SQLite's caches stay small while it goes, the writer's
  // starting from what it holds of the application's work before (a backup reads it all).
  const SqliteHeapBound bound(kRunSqliteHeapBytes);
  database_.pool()->writeWithoutTransaction(
      [](Connection& c) { sqlite3_db_release_memory(c.handle()); });
  SyncRunSummary summary;
  // What an earlier run or edit left half done, before anything is exchanged.
  finishInterruptedWork(summary);
  database_.write([&](Connection& c) { SyncMaterializer::runImportCleanup(c, paths_.root); });

  const bool enabled = queue_.isEnabled();

  Deferred deferred;
  Held held;
  auto finish = [&] { return finishSummary(summary, deferred, held, stop); };
  if (!pullLoop(summary, stop)) return finish();
  applyNewRemoteNotes(summary, access, password, stop);
  if (enabled) pushOutbox(summary, deferred, held, access, password, stop);
  // Once a run, not on every step, and after the changes that were waiting went out: an
  // attachment whose file may have come back goes with the second push.
  if (enabled) preparer_.reconsiderSetAside(stop);
  if (!pullLoop(summary, stop)) return finish();
  applyPasses(summary, held, access, password, stop);
  if (summary.passwordRefreshRequired) return finish();
  if (enabled) pushOutbox(summary, deferred, held, access, password, stop);
  materializer_.markUnlinkedLockedRows(access);
  return finish();
}

bool SyncEngine::pullLoop(SyncRunSummary& summary, std::stop_token stop) {
  bool startedOver = false;
  for (std::int64_t pages = 0;; ++pages) {
    if (pages == kMaxPullPages) {
      summary.pullLimitReached = true;
      return false;
    }
    throwIfCancelled(stop);
    const std::int64_t after = inbox_.cursor();
    try {
      const SyncPullResult page = transport_->pull(after, stop);
      inbox_.storePage(page.changes, page.cursor, page.hasMore, after);
      summary.downloaded += static_cast<std::int64_t>(page.changes.size());
      // An empty page too: the service learns this device is current.
      transport_->ack(page.cursor, stop);
      if (!page.hasMore) return true;
    } catch (const SyncHTTPError& error) {
      // The service's history ends before this library's cursor (the server restored from an
      // older backup than the library): the library merges the account's whole state again, as
      // a joining one does, and keeps its own rows and its device.
      if (startedOver || !error.answered(400, "invalid_cursor")) throw;
      startedOver = true;
      Log::of("sync").notice("the service does not know the cursor " + std::to_string(after) +
                             "; pulling everything again");
      database_.write([](Connection& c) { SyncQueue::startOver(c); });
    }
  }
}

void SyncEngine::applyNewRemoteNotes(SyncRunSummary& summary,
                                     const std::shared_ptr<LockedNoteAccess>& access,
                                     const std::optional<std::string>& password,
                                     std::stop_token stop) {
  // A batch whose write may still be running through the application's thread. The write owns
  // what it writes; a pending one is waited for however this ends, since the future of an
  // asynchronous call waits for it as it goes. A batch that could not be prepared has no write:
  // each of its notes goes alone.
  struct Batch {
    std::vector<SyncEntity> entities;
    std::future<std::vector<std::optional<SyncApplyResult>>> written;
  };
  const auto settle = [&](Batch& batch) {
    std::vector<std::optional<SyncApplyResult>> results(batch.entities.size());
    try {
      if (batch.written.valid()) results = batch.written.get();
    } catch (const Cancelled&) {
      throw;
    } catch (const std::exception&) {
      // Each note goes alone: one the batch committed before failing is found settled.
      throwIfCancelled(stop);
    }
    for (std::size_t i = 0; i < batch.entities.size(); ++i) {
      std::optional<SyncApplyResult> result = results[i];
      if (!result) {
        throwIfCancelled(stop);
        try {
          result = materializer_.apply(batch.entities[i], std::nullopt, access, password, stop);
        } catch (const Cancelled&) {
          throw;
        } catch (const std::exception&) {
          // The note stays in the inbox; the apply passes meet it again and report what fails.
          throwIfCancelled(stop);
          continue;
        }
      }
      if (result == SyncApplyResult::applied || result == SyncApplyResult::unchanged)
        ++summary.applied;
    }
  };
  // The next batch is read, opened and its attachments downloaded while the one before is
  // written: the two halves of the work overlap instead of waiting for each other.
  std::unique_ptr<Batch> pending;
  for (std::int64_t after = 0;;) {
    throwIfCancelled(stop);
    auto next = std::make_unique<Batch>();
    next->entities = readEntities(database_, kNewRemoteNotes, after, kNewNotesPerWrite);
    std::optional<SyncMaterializer::NewNotes> prepared;
    if (!next->entities.empty()) {
      try {
        prepared = materializer_.prepareNewNotes(next->entities, stop);
      } catch (const Cancelled&) {
        throw;
      } catch (const std::exception&) {
        // Each note goes alone, and meets its own error.
        throwIfCancelled(stop);
      }
    }
    if (pending) settle(*pending);
    pending.reset();
    if (next->entities.empty()) return;
    after = next->entities.back().sequence;
    const bool last = next->entities.size() < static_cast<std::size_t>(kNewNotesPerWrite);
    if (prepared)
      next->written = std::async(
          std::launch::async, [this, &access, stop, notes = std::move(*prepared)]() mutable {
            return materializer_.commitNewNotes(std::move(notes), access, stop);
          });
    pending = std::move(next);
    if (last) {
      settle(*pending);
      return;
    }
  }
}

void SyncEngine::applyPasses(SyncRunSummary& summary, Held& held,
                             const std::shared_ptr<LockedNoteAccess>& access,
                             const std::optional<std::string>& password, std::stop_token stop) {
  for (bool progress = true; progress;) {
    progress = false;
    summary.waitingForUploads = 0;
    summary.waitingForDependencies = 0;
    held.waiting.clear();
    ApplyPart part;
    std::size_t next = 0;
    // What the part's notes' deletions, taken together, became; empty for one left to its own.
    std::vector<std::optional<SyncApplyResult>> deleted;
    std::size_t deletedUntil = 0;
    for (;;) {
      if (next == part.entities.size()) {
        // A short part was the inbox's last (one read on after deletions too).
        if (next > 0 && next % static_cast<std::size_t>(kApplyBatch) != 0) break;
        part = readApplyPart(database_, part.lastRank, part.lastSequence);
        next = 0;
        deleted.assign(part.entities.size(), std::nullopt);
        deletedUntil = 0;
        if (part.entities.empty()) break;
      }
      const std::size_t at = next++;
      throwIfCancelled(stop);
      // Held once this run: the next run tries it again.
      if (isHeld(held, part.entities[at])) continue;
      if (at >= deletedUntil && SyncMaterializer::isNoteDeletion(part.entities[at])) {
        readOnAfterDeletions(database_, part, at, [&](const SyncEntity& e) {
          return SyncMaterializer::isNoteDeletion(e) && !isHeld(held, e);
        });
        deleted.resize(part.entities.size());
        deletedUntil = applyNoteDeletions(part.entities, at, held, access, deleted, stop);
      }
      // Taken once the part no longer grows.
      const SyncEntity& entity = part.entities[at];
      bool refreshed = false;
      const std::optional<SyncApplyResult> result =
          deleted[at] ? deleted[at]
                      : applyOrHold(entity, std::nullopt, access, password, held, refreshed, stop);
      if (refreshed) progress = true;
      if (!result) continue;
      switch (*result) {
        case SyncApplyResult::applied:
        case SyncApplyResult::unchanged:
          ++summary.applied;
          progress = true;
          break;
        case SyncApplyResult::waitingForUpload:
          ++summary.waitingForUploads;
          break;
        case SyncApplyResult::waitingForDependencies:
          ++summary.waitingForDependencies;
          held.waiting.push_back(
              {entity.sequence, entity.mutation.entityType, entity.mutation.entityId});
          break;
        case SyncApplyResult::waitingForUnlock:
          break;
        case SyncApplyResult::passwordChanged:
          // Everything after it was sealed for the old password's holders: stop here.
          ++summary.applied;
          summary.passwordRefreshRequired = true;
          return;
      }
    }
  }
}

bool SyncEngine::isHeld(const Held& held, const SyncEntity& entity) {
  const auto found = held.entities.find(entity.sequence);
  return found != held.entities.end() && found->second.first == entity;
}

std::size_t SyncEngine::applyNoteDeletions(const std::vector<SyncEntity>& entities,
                                           std::size_t from, const Held& held,
                                           const std::shared_ptr<LockedNoteAccess>& access,
                                           std::vector<std::optional<SyncApplyResult>>& results,
                                           std::stop_token stop) {
  // The deletions in a row from `from` on, in their order, until another entity or a held one.
  std::size_t until = from;
  while (until < entities.size() && SyncMaterializer::isNoteDeletion(entities[until]) &&
         !isHeld(held, entities[until]))
    ++until;
  const std::vector<SyncEntity> run(entities.begin() + static_cast<std::ptrdiff_t>(from),
                                    entities.begin() + static_cast<std::ptrdiff_t>(until));
  try {
    const std::vector<std::optional<SyncApplyResult>> applied =
        materializer_.applyNoteDeletions(run, access, stop);
    for (std::size_t i = 0; i < applied.size(); ++i) results[from + i] = applied[i];
  } catch (const Cancelled&) {
    throw;
  } catch (const std::exception&) {
    // Each goes alone, and meets its own error.
    throwIfCancelled(stop);
  }
  return until;
}

void SyncEngine::setAsideHeld(SyncEntityType type, const std::string& entityId,
                              std::stop_token stop) {
  queue_.setAsideHeld(type, entityId);
  if (type != SyncEntityType::note) return;
  const std::vector<std::int64_t> sequences = database_.read([](Connection& c) {
    std::vector<std::int64_t> out;
    auto rows = c.prepare("SELECT sequence FROM sync_inbox WHERE entityType='attachment'");
    while (rows.step()) out.push_back(rows.column<std::int64_t>("sequence"));
    return out;
  });
  for (const std::int64_t sequence : sequences) {
    const std::optional<SyncEntity> entity = inbox_.entity(sequence);
    if (!entity) continue;
    try {
      const SyncRemoteValue value = materializer_.reader().read(*entity, stop);
      if (const auto* attachment = std::get_if<SyncAttachmentPayload>(&value.value);
          attachment && attachment->noteId == entityId)
        queue_.setAsideHeld(SyncEntityType::attachment, entity->mutation.entityId);
    } catch (const Cancelled&) {
      throw;
    } catch (const std::exception&) {
      // One that cannot be read names no note; it stays as it was.
    }
  }
}

bool SyncEngine::sendLocalOver(SyncEntityType type, const std::string& entityId) {
  if (!queue_.resendLocal(type, entityId)) return false;
  waits_.chooseLocal(type, entityId);
  return true;
}

std::optional<SyncHeldEntity::Reason> SyncEngine::holdReason(const std::exception_ptr& error) {
  using Reason = SyncHeldEntity::Reason;
  try {
    std::rethrow_exception(error);
  } catch (const SyncProtocolError& e) {
    return e.kind() == SyncProtocolError::Kind::staleRevision ? Reason::olderVersion
                                                              : Reason::unreadable;
  } catch (const SyncDecodingError&) {
    return Reason::unreadable;
  } catch (const CryptoError& e) {
    // A wrong or missing password is the person's to mend, not the service's data.
    if (e.kind() == CryptoError::Kind::tampered || e.kind() == CryptoError::Kind::truncated ||
        e.kind() == CryptoError::Kind::malformed)
      return Reason::unreadable;
  } catch (const NotePrivacyError& e) {
    // A locked version whose sealed body breaks the rules of a locked note.
    if (e.kind() == NotePrivacyError::Kind::invalidPayload) return Reason::unreadable;
  } catch (const LockedNotePayloadDecodingError&) {
    return Reason::unreadable;
  } catch (const StoreError& e) {
    if (e.kind() == StoreError::Kind::invalidTag) return Reason::unreadable;
  } catch (const SyncInboxError& e) {
    if (e.kind() == SyncInboxError::Kind::sequenceCollision) return Reason::unreadable;
  } catch (const SyncApplyError& e) {
    if (e.kind() == SyncApplyError::Kind::identityCollision) return Reason::collision;
  } catch (const SyncNotePasswordError& e) {
    // Its locked notes here stay under their own key; everything else syncs on.
    return e.kind() == SyncNotePasswordError::Kind::otherPassword ? Reason::otherNotesPassword
                                                                   : Reason::otherNotesKey;
  } catch (const DatabaseError& e) {
    // A row of this library already holds what the item would take (a name, a binding).
    if (e.isConstraintViolation()) return Reason::collision;
  } catch (...) {
  }
  return std::nullopt;
}

std::optional<SyncApplyResult> SyncEngine::applyOrHold(
    const SyncEntity& entity, const std::optional<std::string>& rejectedMutationId,
    const std::shared_ptr<LockedNoteAccess>& access, const std::optional<std::string>& password,
    Held& held, bool& refreshed, std::stop_token stop) {
  try {
    return materializer_.apply(entity, rejectedMutationId, access, password, stop);
  } catch (const Cancelled&) {
    throw;
  } catch (...) {
    const std::optional<SyncHeldEntity::Reason> reason = holdReason(std::current_exception());
    if (!reason) throw;
    throwIfCancelled(stop);
    const std::string name = std::string(SyncWire::entityTypeName(entity.mutation.entityType)) +
                             " " + entity.mutation.entityId;
    const char* why = "it could not be read";
    if (*reason == SyncHeldEntity::Reason::olderVersion)
      why = "an older version came as the newest";
    else if (*reason == SyncHeldEntity::Reason::collision)
      why = "it is linked to another item of this library";
    else if (*reason == SyncHeldEntity::Reason::otherNotesKey)
      why = "this library's locked notes use another notes key";
    else if (*reason == SyncHeldEntity::Reason::otherNotesPassword)
      why = "it is locked with a notes password other than this library's";
    // Checked under the key typed here, it waits for another password, not for this one.
    if (*reason == SyncHeldEntity::Reason::otherNotesPassword)
      inbox_.stopWaitingForUnlock(entity.sequence);
    Log::of("sync").notice("pulled " + name + " is held: " + why);
    held.entities.insert_or_assign(entity.sequence,
                                   std::pair(entity, describeHeld(entity, *reason, stop)));
    if (held.askedAgain.insert(entity.sequence).second) refreshed = askAgain(entity, stop);
    return std::nullopt;
  }
}

SyncHeldEntity SyncEngine::describeHeld(const SyncEntity& entity, SyncHeldEntity::Reason reason,
                                        std::stop_token stop) const {
  SyncHeldEntity held{entity.mutation.entityType, entity.mutation.entityId, reason, std::nullopt};
  if (entity.mutation.entityType != SyncEntityType::note) return held;
  try {
    const SyncRemoteValue value = materializer_.reader().read(entity, stop);
    if (const auto* note = std::get_if<SyncNotePayload>(&value.value); note && !note->isLocked)
      held.title = note->title;
  } catch (const Cancelled&) {
    throw;
  } catch (const std::exception&) {
    // Its own payload is what failed: no title to tell.
  }
  return held;
}

bool SyncEngine::askAgain(const SyncEntity& entity, std::stop_token stop) {
  // The service keeps an entity's current version under its sequence, so a page from just
  // before that sequence begins with it while it is still current. A newer version comes in
  // its own page anyway; a service that keeps no history has nothing more to give.
  try {
    const SyncPullResult page = transport_->pull(entity.sequence - 1, stop);
    if (page.changes.empty() || page.changes.front().sequence != entity.sequence) return false;
    return replaceUnreadable(page.changes.front(), stop);
  } catch (const Cancelled&) {
    throw;
  } catch (const std::exception& error) {
    // It stays held; the next run asks again.
    Log::of("sync").notice("a held change was not fetched again: " + errorTypeName(error) +
                           ": " + error.what());
    return false;
  }
}

bool SyncEngine::replaceUnreadable(const SyncEntity& fresh, std::stop_token stop) {
  const std::optional<SyncEntity> stored = inbox_.entity(fresh.sequence);
  if (!stored || *stored == fresh || stored->revision != fresh.revision ||
      stored->mutation.entityType != fresh.mutation.entityType ||
      stored->mutation.entityId != fresh.mutation.entityId)
    return false;
  const auto opens = [&](const SyncEntity& entity) {
    try {
      (void)materializer_.reader().read(entity, stop);
      return true;
    } catch (const Cancelled&) {
      throw;
    } catch (...) {
      if (!holdReason(std::current_exception())) throw;
      return false;
    }
  };
  // A row never changes meaning: only a copy that opens takes the place of one that does not.
  if (opens(*stored) || !opens(fresh)) return false;
  return inbox_.replaceEntity(*stored, fresh);
}

SyncRunSummary SyncEngine::finishSummary(SyncRunSummary summary, const Deferred& deferred,
                                         const Held& held, std::stop_token stop) {
  const SyncQueue::UploadCounts counts = queue_.uploadCounts(paths_, stop);
  summary.pendingUploads = counts.pendingUploads;
  summary.unavailableAttachments = counts.unavailableAttachments;
  summary.pendingDownloads = database_.read([](Connection& c) {
    return c.selectOne<std::int64_t>("SELECT COUNT(*) FROM sync_inbox").value_or(0);
  });
  summary.waitingForUnlock = inbox_.waitingForUnlockCount();
  summary.deferredConflicts = database_.read([&](Connection& c) {
    std::int64_t count = 0;
    auto rows = c.prepare("SELECT mutationId FROM sync_outbox");
    while (rows.step())
      if (deferred.contains(rows.columnText(0))) ++count;
    return count;
  });
  // What a later version or a fresh copy did not settle meanwhile.
  std::set<SyncWaitWatch::Entity> heldHere;
  for (const auto& [sequence, entry] : held.entities)
    if (inbox_.entity(sequence) == entry.first) {
      summary.held.push_back(entry.second);
      heldHere.emplace(entry.second.entityType, entry.second.entityId);
    }
  // What waits for one another, run after run: each costs itself alone, and is told.
  const auto awaited = [&](const SyncWaitWatch::Waiting& waiting) {
    const std::optional<SyncEntity> change = inbox_.entity(waiting.sequence);
    if (!change) return SyncWaitWatch::Awaits{};
    try {
      return SyncWaitWatch::awaitedBy(*change, materializer_.reader(), database_, stop);
    } catch (const Cancelled&) {
      throw;
    } catch (const std::exception&) {
      // What cannot be read names nothing it waits for.
      throwIfCancelled(stop);
      return SyncWaitWatch::Awaits{};
    }
  };
  for (SyncHeldEntity& waits : waits_.note(held.waiting, !summary.pullLimitReached,
                                           summary.downloaded == 0, heldHere, awaited))
    summary.held.push_back(std::move(waits));
  // What an apply of the run finished meanwhile.
  UnfinishedTransitionWatch::dropFinished(summary.unfinishedTransitions, database_);
  SyncStandstillWatch::Verdict standstill =
      standstill_.note(database_, summary.uploaded > 0 || summary.downloaded > 0);
  summary.movedNothing = standstill.movedNothing;
  summary.unmoved = std::move(standstill.unmoved);
  return summary;
}

}  // namespace kivo
