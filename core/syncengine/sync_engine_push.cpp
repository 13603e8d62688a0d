#include <chrono>
#include <exception>
#include <future>
#include <optional>
#include <set>
#include <utility>

#include "foundation/error.h"
#include "foundation/log.h"
#include "sync/sync_queue_error.h"
#include "syncengine/sync_engine.h"
#include "syncwire/sync_credentials.h"
#include "syncwire/sync_wire.h"

namespace kivo {

std::int64_t SyncEngine::batchCost(const SyncMutation& mutation) {
  return static_cast<std::int64_t>(mutation.wireText().size()) + 1;
}

std::vector<SyncMutation> SyncEngine::nextPushBatch(const AppDatabase& database,
                                                    const std::set<std::string>& skip) {
  return database.read([&](Connection& c) {
    std::vector<SyncMutation> batch;
    std::int64_t estimate = 32;
    auto rows = c.prepare("SELECT wireMutation,mutationId FROM sync_outbox ORDER BY ordinal");
    while (rows.step()) {
      // A row passed over is not decoded: the outbox keeps its mutation's id beside it.
      if (skip.contains(rows.columnText(1))) continue;
      const Bytes wire = rows.columnBytes(0);
      const SyncMutation mutation = SyncMutation::fromText(
          std::string_view(reinterpret_cast<const char*>(wire.data()), wire.size()));
      if (skip.contains(mutation.mutationId)) continue;
      if (batch.size() == kMaxBatchMutations) break;
      // The outbox holds each mutation as its JSON encoding: its length is the cost without
      // encoding the mutation again.
      const std::int64_t next = estimate + static_cast<std::int64_t>(wire.size()) + 1;
      if (next > kMaxBatchBytes) break;
      estimate = next;
      batch.push_back(mutation);
    }
    return batch;
  });
}

void SyncEngine::markBlobsNotUploaded(const SyncMutation& mutation) const {
  database_.write([&](Connection& c) {
    for (const std::string& hash : mutation.blobRefs)
      c.execute("UPDATE sync_blob_state SET uploaded=0 WHERE hash=?", hash);
  });
}

void SyncEngine::pushOutbox(SyncRunSummary& summary, Deferred& deferred, Held& held,
                            const std::shared_ptr<LockedNoteAccess>& access,
                            const std::optional<std::string>& password, std::stop_token stop) {
  std::set<std::string> skip;
  const auto fillOutbox = [this, &stop] {
    preparer_.prepareAll(kPrepareLimit, stop);
    queue_.enqueueUpTo(vaultKey_, kMaxEnqueueCalls);
  };
  // While the service takes a batch, the answer to the one before is settled and, beside it,
  // the outbox filled for the batches after the next. A batch is read once the one before was
  // answered and leaves that one's mutations out: they stay in the outbox until they are
  // settled, so a run cut short meanwhile sends them again, and the service accepts them again
  // under the same ids. A step that fails ends the push with the error it would have ended with
  // one step after another.
  struct Answered {
    std::vector<SyncMutation> batch;
    // Decoded as it is settled, beside the next request.
    SyncTransport::PushAnswer answer;
  };
  std::optional<Answered> unsettled;
  const auto settle = [&] {
    if (!unsettled) return;
    const Answered answered = std::move(*unsettled);
    unsettled.reset();
    handleResults(answered.batch, answered.answer(), summary, deferred, held, skip, access,
                  password, stop);
  };
  const auto nextBatch = [&] {
    std::set<std::string> passOver = skip;
    if (unsettled)
      for (const SyncMutation& mutation : unsettled->batch) passOver.insert(mutation.mutationId);
    return nextPushBatch(database_, passOver);
  };
  // The outbox is filled beside the pushes, one fill at a time, each started once the one before
  // is done and the next batch read: the outbox comes to hold the batch after the next, so that
  // a batch is not held back by the filling of the one after it. A fill's error is met where it
  // is waited for.
  std::future<void> filling;
  std::exception_ptr fillError;
  const auto waitForFill = [&] {
    if (!filling.valid()) return;
    try {
      filling.get();
    } catch (...) {
      fillError = std::current_exception();
    }
  };
  const auto fillDone = [&] {
    return filling.valid() &&
           filling.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
  };
  const auto startFill = [&] {
    if (fillDone()) waitForFill();
    if (!filling.valid() && !fillError) filling = std::async(std::launch::async, fillOutbox);
  };
  // The next batch, read while the service still took the one before, and its request made
  // ready then, so that it goes as soon as the answer before it is in.
  std::optional<std::vector<SyncMutation>> ahead;
  SyncTransport::ReadyPush aheadRequest;
  throwIfCancelled(stop);
  fillOutbox();
  for (int batches = 0; batches < kMaxBatches; ++batches) {
    if (batches > 0) {
      if (stop.stop_requested()) settle();
      throwIfCancelled(stop);
    }
    // A fill that failed meanwhile ends the push before another batch goes.
    if (fillDone()) waitForFill();
    if (fillError) {
      settle();
      std::rethrow_exception(fillError);
    }
    std::vector<SyncMutation> batch = ahead ? std::move(*ahead) : nextBatch();
    ahead.reset();
    SyncTransport::ReadyPush request = std::exchange(aheadRequest, nullptr);
    if (batch.empty() && (unsettled || filling.valid())) {
      // What settling the last answer lets in (a later change of an entity that was on its
      // way) still goes with this push.
      waitForFill();
      if (fillError) {
        settle();
        std::rethrow_exception(fillError);
      }
      settle();
      fillOutbox();
      batch = nextBatch();
      request = nullptr;
    }
    if (batch.empty()) return;
    // Every blob a mutation names must be in object storage before the service sees it.
    std::vector<std::string> hashes;
    for (const SyncMutation& mutation : batch)
      hashes.insert(hashes.end(), mutation.blobRefs.begin(), mutation.blobRefs.end());
    std::exception_ptr uploadError;
    std::exception_ptr settleError;
    try {
      blobs_->upload(hashes, stop);
    } catch (...) {
      uploadError = std::current_exception();
    }
    std::future<SyncTransport::PushAnswer> answer;
    if (!uploadError)
      answer = std::async(std::launch::async, [this, &batch, &stop, request = std::move(request)] {
        return request ? request(stop) : transport_->pushAnswer(batch, stop);
      });
    if (!uploadError && batches + 1 < kMaxBatches) startFill();
    try {
      settle();
    } catch (...) {
      settleError = std::current_exception();
    }
    if (settleError || uploadError) {
      waitForFill();
      if (answer.valid()) answer.wait();
      std::rethrow_exception(settleError ? settleError : uploadError);
    }
    if (!fillError && batches + 1 < kMaxBatches) {
      // Once this batch is answered it is the unsettled one, which the next leaves out; the
      // settling is done, and a fill still running only adds rows after those read here.
      std::set<std::string> passOver = skip;
      for (const SyncMutation& mutation : batch) passOver.insert(mutation.mutationId);
      try {
        ahead = nextPushBatch(database_, passOver);
        // A short batch while the fill still runs waits for it rather than going out short.
        if (ahead->size() < kMaxBatchMutations && filling.valid()) {
          waitForFill();
          ahead.reset();
          if (!fillError) ahead = nextPushBatch(database_, passOver);
        }
      } catch (...) {
        // Read again, and its error met, at the next batch.
        ahead.reset();
      }
      if (ahead && !ahead->empty()) {
        try {
          aheadRequest = transport_->readyPush(*ahead);
        } catch (...) {
          // Met again when the batch goes.
        }
      }
      if (batches + 2 < kMaxBatches) startFill();
    }
    SyncTransport::PushAnswer answered = answer.get();
    unsettled = Answered{std::move(batch), std::move(answered)};
  }
  waitForFill();
  settle();
  if (fillError) std::rethrow_exception(fillError);
}

void SyncEngine::storeAnswer(const SyncEntity& current, std::stop_token stop) {
  try {
    inbox_.storeEntity(current);
  } catch (const SyncInboxError& error) {
    if (error.kind() != SyncInboxError::Kind::sequenceCollision) throw;
    if (!replaceUnreadable(current, stop)) throw;
  }
}

void SyncEngine::handleResults(const std::vector<SyncMutation>& batch, const SyncPushResult& answer,
                               SyncRunSummary& summary, Deferred& deferred, Held& held,
                               std::set<std::string>& skip,
                               const std::shared_ptr<LockedNoteAccess>& access,
                               const std::optional<std::string>& password, std::stop_token stop) {
  if (answer.results.size() != batch.size()) throw SyncHTTPError::invalidResponse();
  for (const SyncMutation& mutation : batch) standstill_.sent(mutation);
  // Every acceptance is recorded before any conflict of the batch is applied, so an error
  // there leaves what the service took recorded here too.
  // In one write: the acceptances before a result that is not valid are still recorded.
  std::vector<SyncEntity> accepted;
  std::exception_ptr invalid;
  try {
    for (std::size_t i = 0; i < batch.size(); ++i) {
      const SyncMutationResult& result = answer.results[i];
      if (result.mutationId != batch[i].mutationId) throw SyncHTTPError::invalidResponse();
      if (result.status != SyncMutationResult::Status::accepted) continue;
      if (!result.entity) throw SyncHTTPError::invalidResponse();
      accepted.push_back(*result.entity);
    }
  } catch (const SyncHTTPError&) {
    invalid = std::current_exception();
  }
  queue_.recordAcceptedAll(accepted);
  summary.uploaded += static_cast<std::int64_t>(accepted.size());
  if (invalid) std::rethrow_exception(invalid);
  for (std::size_t i = 0; i < batch.size(); ++i) {
    const SyncMutation& mutation = batch[i];
    const SyncMutationResult& result = answer.results[i];
    switch (result.status) {
      case SyncMutationResult::Status::accepted:
        break;
      case SyncMutationResult::Status::conflict: {
        if (!result.current || result.current->mutation.entityType != mutation.entityType ||
            result.current->mutation.entityId != mutation.entityId ||
            result.current->revision <= mutation.parentRevision)
          throw SyncHTTPError::invalidResponse();
        storeAnswer(*result.current, stop);
        bool refreshed = false;
        const std::optional<SyncApplyResult> applied = applyOrHold(
            *result.current, mutation.mutationId, access, password, held, refreshed, stop);
        const auto found = held.entities.find(result.current->sequence);
        // Only a copy that does not read, or an older one: a version locked with another notes
        // password, or one that takes another's place, is someone's work this device cannot see.
        const bool unreadable =
            !applied && !refreshed && found != held.entities.end() &&
            found->second.first == *result.current &&
            (found->second.second.reason == SyncHeldEntity::Reason::unreadable ||
             found->second.second.reason == SyncHeldEntity::Reason::olderVersion);
        if (applied == SyncApplyResult::applied || applied == SyncApplyResult::unchanged) {
          ++summary.applied;
        } else if (unreadable && queue_.sendOver(*result.current, mutation.mutationId)) {
          // A version this device cannot take never outranks its own: this one is sealed again
          // on it and goes with this push.
          Log::of("sync").notice("a change was sent over a version that could not be read");
          summary.sentOver.push_back(found->second.second);
          held.entities.erase(found);
        } else if (applied == SyncApplyResult::waitingForDependencies &&
                   waits_.sendsOver(*result.current) &&
                   queue_.sendOver(*result.current, mutation.mutationId)) {
          // The person chose this device's version over one that waits for ever here.
          Log::of("sync").notice("a change was sent over a version that waits for another item");
          summary.sentOver.push_back({mutation.entityType, mutation.entityId,
                                      SyncHeldEntity::Reason::waitsForAnother, std::nullopt});
        } else {
          // Sent again by the next push, once its answer can be applied.
          skip.insert(mutation.mutationId);
          deferred.insert(mutation.mutationId);
        }
        break;
      }
      case SyncMutationResult::Status::missingBlob:
        markBlobsNotUploaded(mutation);
        throw SyncProtocolError::invalidPayload("the service is missing a blob of a mutation");
      case SyncMutationResult::Status::mutationReused:
        throw SyncQueueError::invalidReceipt();
    }
  }
}

}  // namespace kivo
