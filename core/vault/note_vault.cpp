/*
 * Carries out unlocking, relocking and the cleanup that follows for one library's notes key.
 * Password and keyring work goes through offMain to the worker, and its result comes back on the
 * main executor, where installAccess adopts it. Each unlocking request remembers generation_ at
 * its start; relock moves that number, so a key that arrives late is revoked instead of installed.
 * relock also revokes the current access between two handler lists and asks for a cleanup, whose
 * passes never overlap. The cached key is stored after password unlocks and removed when it stops
 * matching.
 */
#include "vault/note_vault.h"

#include <utility>

#include "crypto/crypto_error.h"
#include "crypto/digest.h"
#include "crypto/symmetric_key.h"
#include "foundation/log.h"
#include "vault/privacy_error_code.h"

namespace kivo {

namespace {

const Log& appLog() { return Log::of("app"); }

// The kind of a key cache error; none for any other error.
std::optional<VaultKeyCacheError::Kind> keyCacheErrorKind(const std::exception_ptr& error) {
  // The type of a stored exception can only be examined by throwing it again. `error` must not be
  // null; unlockWithTouchID checks that before it asks.
  try {
    std::rethrow_exception(error);
  } catch (const VaultKeyCacheError& e) {
    return e.kind();
  } catch (...) {
    return std::nullopt;
  }
}

std::exception_ptr accessRevoked() {
  return std::make_exception_ptr(NotePrivacyError(NotePrivacyError::Kind::accessRevoked));
}

// The key no longer opens the notes: its envelope is not the stored one, or it fails the probe.
bool isKeyMismatch(const std::exception_ptr& error) {
  // These strings must match what privacyErrorCode returns: if one changed only there,
  // finishTouchID would report unavailable and leave the useless key in the keyring.
  const std::string code = privacyErrorCode(error);
  return code == "accessRevoked" || code == "tampered" || code == "malformed";
}

std::string caseName(const NoteVault::CleanupState& state) {
  using Kind = NoteVault::CleanupState::Kind;
  switch (state.kind) {
    case Kind::failed:
      return "failed(\"" + state.code + "\")";
    case Kind::cleaning:
      return "cleaning";
    case Kind::clean:
      return "clean";
    case Kind::pending:
      return "pending";
  }
  return "clean";
}

// What a failed cleanup leaves: pending while it only has to wait, failed otherwise.
NoteVault::CleanupState cleanupOutcome(const std::string& code) {
  // An interrupted cleanup ("cancelled") counts as waiting, while "revisionConflict", for
  // instance, becomes failed("revisionConflict"). Neither is clean, so the next relock tries again
  // in both cases.
  if (code == "cleanupPending" || code == "cancelled")
    return {NoteVault::CleanupState::Kind::pending, {}};
  return NoteVault::CleanupState::failed(code);
}

// The password leaves memory once the worker is done with it.
struct Secret {
  std::string text;
  explicit Secret(std::string t) : text(std::move(t)) {}
  // std::function needs closures that can be copied, so they share one Secret through a
  // shared_ptr; the text is wiped when the last of them goes.
  Secret(const Secret&) = delete;
  Secret& operator=(const Secret&) = delete;
  ~Secret() { wipe(text); }
};

}  // namespace

std::string noteVaultAccount(const std::filesystem::path& libraryFolder) {
  std::filesystem::path path = std::filesystem::absolute(libraryFolder).lexically_normal();
  // A trailing slash leaves an empty file name; without this step "/home/a/Notes/" and
  // "/home/a/Notes" would get different accounts. The root "/" has no relative part and stays as
  // it is.
  if (!path.has_filename() && path.has_relative_path()) path = path.parent_path();
  // Twelve bytes make 24 hexadecimal digits, so an account has 32 characters. A change to this
  // rule would leave keys already stored under accounts nobody asks for.
  return "library-" + hexDigest(sha256(path.string()).substr(0, 12));
}

NoteVault::NoteVault(const NoteStore& store, Settings settings,
                     std::shared_ptr<VaultKeyCache> cache, std::string account, Clock& clock,
                     std::function<void()> cleanup, MainExecutor& main, BackgroundWorker& worker,
                     VaultLifecycleSource* source)
    : store_(store),
      privacy_(store),
      settings_(std::move(settings)),
      cache_(std::move(cache)),
      account_(std::move(account)),
      clock_(clock),
      cleanup_(std::move(cleanup)),
      main_(main),
      worker_(worker) {
  try {
    hasPassword_ = privacy_.hasPassword();
  } catch (const std::exception& error) {
    // Counts as no password, but never silently: setting one still refuses a stored envelope.
    hasPassword_ = false;
    appLog().error("could not read whether a notes password is set: " + privacyErrorCode(error));
  }
  if (source) {
    // life_ is the last member and so the first destroyed: an event that comes while the other
    // members are torn down already finds it expired.
    lifecycleObservation_ =
        source->observe([this, alive = std::weak_ptr<int>(life_)](VaultLifecycleEvent event) {
          if (alive.lock()) handleLifecycleEvent(event);
        });
  }
}

NoteVault::~NoteVault() {
  // Holders of the access must not keep using the key of a vault that is gone.
  if (access_) access_->revoke();
}

// Runs `work` on the worker, then `done` on the main executor with either the value or the
// exception `work` threw. `work` may outlive the vault, so callers give it copies and shared
// pointers, never `this`. `done` may use `this`, because life_ is checked first; once the vault is
// gone, `done` is not called at all.
template <class T>
void NoteVault::offMain(std::function<T()> work, std::function<void(Result<T>)> done) {
  // Taken out here because main_ cannot be read through a vault that is gone; the executor itself
  // has to outlive the queued work.
  MainExecutor* main = &main_;
  worker_.run(
      [work = std::move(work), done = std::move(done), alive = std::weak_ptr<int>(life_), main] {
        auto result = std::make_shared<Result<T>>();
        try {
          result->value.emplace(work());
        } catch (...) {
          result->error = std::current_exception();
        }
        main->post([alive, result, done] {
          if (alive.lock()) done(std::move(*result));
        });
      });
}

// ---- observable state

void NoteVault::setAccess(std::shared_ptr<LockedNoteAccess> access) {
  if (access_ == access) return;
  access_ = std::move(access);
  observers_.notify();
}

void NoteVault::setHasPassword(bool value) {
  if (hasPassword_ == value) return;
  hasPassword_ = value;
  observers_.notify();
}

void NoteVault::setCleanupState(CleanupState state) {
  if (cleanupState_ == state) return;
  cleanupState_ = std::move(state);
  observers_.notify();
}

// ---- unlocking

void NoteVault::installAccess(std::shared_ptr<LockedNoteAccess> fresh) {
  // Two unlocks can be in flight together. The first to arrive is kept and the later one revoked,
  // so pointers already handed out stay in use and the unlock handlers run once.
  if (access_) {
    fresh->revoke();
    return;
  }
  setAccess(std::move(fresh));
  didUnlock_.run();
}

bool NoteVault::keyCachingWanted() const {
  return cache_->isAvailable() && settings_.useTouchIDForNotes();
}

void NoteVault::cacheKeyIfEnabled(const std::shared_ptr<LockedNoteAccess>& access) {
  if (!keyCachingWanted()) return;
  try {
    // By now the notes are unlocked, so a key that cannot be cached is logged and does not fail
    // the unlock.
    storeCachedKey(*access);
  } catch (const std::exception& e) {
    appLog().error("note key cache not stored: " + privacyErrorCode(e));
  }
}

void NoteVault::storeCachedKey(const LockedNoteAccess& access) {
  // The envelope is stored beside the key so that finishTouchID can present both later and notice
  // that the stored envelope has changed. Without an envelope nothing is cached and no error is
  // raised.
  auto envelope = privacy_.envelope();
  if (!envelope) return;
  auto bytes = std::make_shared<SecretBytes>(access.requireKey());
  // The copy of the key is wiped on both ways out, so the cache must have finished with `bytes`
  // when store returns or throws.
  try {
    cache_->store(CachedVaultKey{*envelope, bytes}, account_);
  } catch (...) {
    bytes->wipe();
    throw;
  }
  bytes->wipe();
}

void NoteVault::unlock(std::string password, Completion done) {
  // Read before the work is queued: a relock while the worker is busy moves generation_, and the
  // comparison below then turns the new key away.
  const std::int64_t seen = generation_;
  auto secret = std::make_shared<Secret>(std::move(password));
  offMain<std::shared_ptr<LockedNoteAccess>>(
      [privacy = privacy_, secret] { return privacy.unlock(secret->text); },
      [this, seen, done](Result<std::shared_ptr<LockedNoteAccess>> result) {
        if (result.error) return done(result.error);
        auto fresh = *result.value;
        if (generation_ != seen) {
          fresh->revoke();
          return done(accessRevoked());
        }
        installAccess(fresh);
        // Uses access_ and not `fresh`: `fresh` was revoked if another unlock came first, and an
        // unlock handler may have relocked, which leaves no access at all.
        if (access_) cacheKeyIfEnabled(access_);
        done(nullptr);
      });
}

void NoteVault::createPassword(std::string password, Completion done) {
  const std::int64_t seen = generation_;
  auto secret = std::make_shared<Secret>(std::move(password));
  offMain<std::shared_ptr<LockedNoteAccess>>(
      [privacy = privacy_, secret] { return privacy.setPassword(secret->text); },
      [this, seen, done](Result<std::shared_ptr<LockedNoteAccess>> result) {
        if (result.error) return done(result.error);
        auto fresh = *result.value;
        // Comes before the generation check because the password is stored by now, even if a
        // relock means that its key is not kept.
        setHasPassword(true);
        if (generation_ != seen) {
          fresh->revoke();
          return done(accessRevoked());
        }
        installAccess(fresh);
        cacheKeyIfEnabled(fresh);
        done(nullptr);
      });
}

void NoteVault::changePassword(std::string current, std::string replacement, Completion done) {
  try {
    // The cached key goes first. If it cannot be removed, the password stays unchanged, so no item
    // with the old envelope outlives a successful change.
    cache_->remove(account_);
  } catch (...) {
    return done(std::current_exception());
  }
  auto oldSecret = std::make_shared<Secret>(std::move(current));
  auto newSecret = std::make_shared<Secret>(std::move(replacement));
  offMain<bool>(
      [privacy = privacy_, oldSecret, newSecret] {
        privacy.changePassword(oldSecret->text, newSecret->text);
        return true;
      },
      [this, newSecret, done](Result<bool> changed) {
        if (changed.error) {
          // The unchanged envelope and key go back into the cache.
          if (access_) cacheKeyIfEnabled(access_);
          return done(changed.error);
        }
        // While the notes are locked there is no access to refresh; a later password unlock caches
        // the key with the new envelope.
        if (!access_) return done(nullptr);
        offMain<bool>(
            [access = access_, newSecret] {
              access->refreshEnvelope(newSecret->text);
              return true;
            },
            [this, done](Result<bool> refreshed) {
              // An error at this point reaches the caller although the stored password has already
              // changed.
              if (refreshed.error) return done(refreshed.error);
              if (access_) cacheKeyIfEnabled(access_);
              done(nullptr);
            });
      });
}

bool NoteVault::canUseTouchID() {
  return hasPassword_ && keyCachingWanted() && cache_->contains(account_);
}

void NoteVault::unlockWithTouchID(TouchIDCompletion done) {
  if (!hasPassword_ || !keyCachingWanted()) return done(TouchIDOutcome::unavailable, nullptr);
  if (!cache_->contains(account_)) return done(TouchIDOutcome::noStoredKey, nullptr);
  const std::int64_t seen = generation_;
  // A keyring prompt can take the focus from the app; the raised depth keeps appResigned from
  // relocking under it. `finish` lowers the depth again, so each path below has to end in exactly
  // one call of it.
  beginAuthentication();
  TouchIDCompletion finish = [this, done](TouchIDOutcome outcome, std::exception_ptr error) {
    endAuthentication();
    done(outcome, error);
  };
  offMain<std::optional<CachedVaultKey>>(
      [cache = cache_, account = account_] { return cache->read(account, touchIDPrompt); },
      [this, seen, finish](Result<std::optional<CachedVaultKey>> read) {
        if (read.error) {
          // An error of another type is treated as failed: it is logged and handed on with the
          // outcome unavailable.
          switch (keyCacheErrorKind(read.error).value_or(VaultKeyCacheError::Kind::failed)) {
            case VaultKeyCacheError::Kind::cancelled:
              return finish(TouchIDOutcome::cancelled, nullptr);
            case VaultKeyCacheError::Kind::unavailableNow:
              return finish(TouchIDOutcome::unavailableNow, nullptr);
            case VaultKeyCacheError::Kind::corrupt:
              // An item that cannot be decoded is dropped, so that later tries do not meet it
              // again.
              try {
                cache_->remove(account_);
              } catch (...) {
                return finish(TouchIDOutcome::unavailable, std::current_exception());
              }
              return finish(TouchIDOutcome::keyMismatch, nullptr);
            default:
              appLog().error("note key cache not read: " + privacyErrorCode(read.error));
              return finish(TouchIDOutcome::unavailable, read.error);
          }
        }
        finishTouchID(*read.value, seen, finish);
      });
}

void NoteVault::finishTouchID(const std::optional<CachedVaultKey>& cached, std::int64_t seen,
                              TouchIDCompletion done) {
  if (!cached) return done(TouchIDOutcome::noStoredKey, nullptr);
  if (generation_ != seen) {
    // A relock came during the read. The key is wiped here because the worker step that would
    // otherwise wipe it is not reached.
    cached->key->wipe();
    return done(TouchIDOutcome::unavailable, accessRevoked());
  }
  using Fresh = std::shared_ptr<LockedNoteAccess>;
  offMain<Fresh>(
      [privacy = privacy_, cached = *cached] {
        // Wipes the cached bytes both when the key is accepted and when the check throws.
        struct WipeOnExit {
          SecretBytes& bytes;
          ~WipeOnExit() { bytes.wipe(); }
        } wipeOnExit{*cached.key};
        SymmetricKey key =
            cached.key->withBytes([](std::string_view b) { return SymmetricKey(b); });
        // The keyring item can be written by any process of the user: a key nothing vouches for
        // is not adopted, or notes locked later would be sealed under a planted key.
        return privacy.unlockWithProvenKey(key, cached.envelope);
      },
      [this, seen, done](Result<Fresh> result) {
        if (result.error) {
          // Only a mismatch shows that the item is useless. After any other error it stays in the
          // keyring for another try.
          if (!isKeyMismatch(result.error)) return done(TouchIDOutcome::unavailable, result.error);
          try {
            cache_->remove(account_);
          } catch (...) {
            return done(TouchIDOutcome::unavailable, std::current_exception());
          }
          return done(TouchIDOutcome::keyMismatch, nullptr);
        }
        Fresh fresh = *result.value;
        // No access and no error: nothing is installed, and the cached item is kept.
        if (!fresh) return done(TouchIDOutcome::unavailable, nullptr);
        // Compared a second time, since a relock can also come while the worker checks the key.
        // The key came from the cache, so it is not stored again afterwards.
        if (generation_ != seen) {
          fresh->revoke();
          return done(TouchIDOutcome::unavailable, accessRevoked());
        }
        installAccess(fresh);
        done(TouchIDOutcome::unlocked, nullptr);
      });
}

void NoteVault::setUsesTouchID(bool enabled) {
  // Removal comes before the setting: if it throws, the setting stays on and still agrees with a
  // keyring that may hold the key.
  if (!enabled) cache_->remove(account_);
  settings_.setUseTouchIDForNotes(enabled);
  // When this is switched on while the notes are locked, there is no key to store yet; the next
  // password unlock does it through cacheKeyIfEnabled.
  if (!enabled || !access_) return;
  try {
    storeCachedKey(*access_);
  } catch (...) {
    // Without a stored key the setting goes back to off. An error from that step is swallowed, so
    // the caller gets the one that says why the key was not kept.
    try {
      settings_.setUseTouchIDForNotes(false);
    } catch (...) {
    }
    throw;
  }
}

// ---- relocking

void NoteVault::relock() {
  // Moves even when nothing is unlocked, which also voids an unlock still on its way. The unsigned
  // addition wraps where signed overflow would be undefined, and the number is only compared for
  // equality.
  generation_ = static_cast<std::int64_t>(static_cast<std::uint64_t>(generation_) + 1);
  idleTask_.cancel();
  cache_->cancelPendingReads();
  if (access_) {
    // These handlers run while the access still works, their last chance to use the key; the
    // didRelock_ handlers find access_ null.
    willRelock_.run();
    auto revoked = access_;
    // Dropping the pointer would not be enough, because other holders share the same access
    // object.
    revoked->revoke();
    setAccess(nullptr);
    didRelock_.run();
    requestCleanup();
  } else {
    // A relock doubles as a retry of an unfinished cleanup.
    retryCleanup();
  }
}

void NoteVault::requestCleanup() {
  ++cleanupRequests_;
  // One pass at a time: a request during a pass only raises the counter, which the running pass
  // compares when it ends.
  if (cleanupRunning_) return;
  cleanupRunning_ = true;
  setCleanupState({CleanupState::Kind::cleaning, {}});
  runCleanupPass();
}

void NoteVault::runCleanupPass() {
  // If a pass starts at request 1 and two more arrive, it ends at 3, not 1, and a single further
  // pass covers both.
  const std::int64_t seen = cleanupRequests_;
  offMain<bool>(
      [cleanup = cleanup_] {
        cleanup();
        return true;
      },
      [this, seen](Result<bool> result) {
        // Requests that came meanwhile get a pass of their own before the state settles.
        if (cleanupRequests_ != seen) return runCleanupPass();
        CleanupState outcome;
        if (result.error) outcome = cleanupOutcome(privacyErrorCode(result.error));
        // Cleared before observers and waiters are told, so that any of them can ask for a new
        // cleanup.
        cleanupRunning_ = false;
        setCleanupState(outcome);
        if (result.error) appLog().notice("privacy cleanup after relock: " + caseName(outcome));
        // The list is emptied before the calls, so a waiter that waits again joins a new list and
        // does not alter the one being walked.
        auto waiters = std::exchange(cleanupWaiters_, {});
        for (auto& waiter : waiters) waiter();
      });
}

void NoteVault::whenCleanupEnds(std::function<void()> done) {
  // Waiters are called after a failed pass too; whoever needs a clean result has to look at
  // cleanupState_.
  if (cleanupRunning_)
    cleanupWaiters_.push_back(std::move(done));
  else
    done();
}

void NoteVault::lockNow(std::function<void()> done) {
  relock();
  // A copy, so a barrier added during the wait neither joins this round nor disturbs it.
  auto barriers = std::make_shared<std::vector<Barrier>>(relockBarriers_);
  auto next = std::make_shared<std::function<void(std::size_t)>>();
  // The step function keeps only a weak pointer to itself; a strong one would form a cycle that is
  // never freed.
  std::weak_ptr<std::function<void(std::size_t)>> weakNext = next;
  *next = [this, barriers, weakNext, done, alive = std::weak_ptr<int>(life_)](std::size_t index) {
    if (!alive.lock()) return;
    // With two barriers, steps 0 and 1 run them and step 2 waits for the cleanup; with none, step
    // 0 does so directly.
    if (index == barriers->size()) return whenCleanupEnds(done);
    auto self = weakNext.lock();
    auto called = std::make_shared<bool>(false);
    (*barriers)[index]([this, self, index, called] {
      // A barrier that reports twice still moves the chain on by one step.
      if (std::exchange(*called, true)) return;
      main_.post([self, index] { (*self)(index + 1); });
    });
  };
  // The chain keeps itself alive through the barriers' continuations.
  (*next)(0);
}

void NoteVault::launchCleanup() {
  try {
    // Runs on the calling thread, unlike the later passes on the worker.
    privacy_.finishPendingTransitions();
    setCleanupState({});
  } catch (const std::exception& e) {
    const std::string code = privacyErrorCode(e);
    if (code == "cleanupPending") {
      setCleanupState({CleanupState::Kind::pending, {}});
      appLog().notice("privacy cleanup still pending at launch");
    } else {
      setCleanupState(CleanupState::failed(code));
      appLog().error("privacy cleanup failed at launch: " + code);
    }
  }
}

void NoteVault::retryCleanup() {
  // Lets "cleaning" through as well: requestCleanup then only counts a further pass.
  if (cleanupState_.kind != CleanupState::Kind::clean) requestCleanup();
}

void NoteVault::reloadHasPassword() {
  bool stored = false;
  try {
    stored = privacy_.hasPassword();
  } catch (const std::exception&) {
  }
  setHasPassword(stored);
}

void NoteVault::refreshAfterEnvelopeChange() {
  bool stored = false;
  try {
    stored = privacy_.hasPassword();
  } catch (const std::exception&) {
  }
  setHasPassword(stored);
  // Comes before the removal, which may throw; the unlocked key is gone by then either way.
  relock();
  cache_->remove(account_);
}

void NoteVault::prepareForPasswordReset(Completion done) {
  relock();
  whenCleanupEnds([this, done] {
    if (cleanupState_.kind != CleanupState::Kind::clean)
      return done(std::make_exception_ptr(NotePrivacyError::cleanupPending()));
    try {
      cache_->remove(account_);
    } catch (...) {
      return done(std::current_exception());
    }
    done(nullptr);
  });
}

void NoteVault::handleLifecycleEvent(VaultLifecycleEvent event) {
  switch (event) {
    case VaultLifecycleEvent::appResigned: {
      // A countdown that is already running keeps its first deadline.
      if (!access_ || authenticationDepth_ > 0 || idleTask_.isActive()) return;
      const std::int64_t delay = settings_.noteRelockDelay();
      // A delay of 0 or less relocks at once; 1 waits one second.
      if (delay < 1) return relock();
      idleTask_ = clock_.schedule(std::chrono::seconds(delay), main_, [this] {
        // relock cancels idleTask_, which is the very task running now, so it is let go first.
        idleTask_.detach();
        relock();
      });
      return;
    }
    case VaultLifecycleEvent::appBecameActive:
      idleTask_.cancel();
      return;
    case VaultLifecycleEvent::deviceLocked:
      // Unlike the idle relock, this is not held off by an open password prompt.
      relock();
      return;
  }
}

HandlerToken NoteVault::addWillRelockHandler(Handler handler) {
  // The three lists draw on one counter, so no two handlers of a vault share a token.
  auto token = nextToken();
  willRelock_.add(token, std::move(handler));
  return token;
}

HandlerToken NoteVault::addDidRelockHandler(Handler handler) {
  auto token = nextToken();
  didRelock_.add(token, std::move(handler));
  return token;
}

HandlerToken NoteVault::addDidUnlockHandler(Handler handler) {
  auto token = nextToken();
  didUnlock_.add(token, std::move(handler));
  return token;
}

void NoteVault::addRelockBarrier(Barrier barrier) { relockBarriers_.push_back(std::move(barrier)); }

void NoteVault::beginAuthentication() { ++authenticationDepth_; }

void NoteVault::endAuthentication() {
  // An end without a begin is ignored; a negative depth would cancel out the next begin and let an
  // idle relock start under a prompt.
  if (authenticationDepth_ > 0) --authenticationDepth_;
}

}  // namespace kivo
