#pragma once

#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "db/note_privacy.h"
#include "db/observation_token.h"
#include "foundation/background_worker.h"
#include "foundation/clock.h"
#include "foundation/main_executor.h"
#include "privacy/locked_note_access.h"
#include "store/note_store.h"
#include "store/settings.h"
#include "vault/handler_list.h"
#include "vault/vault_key_cache.h"
#include "vault/vault_lifecycle.h"

namespace kivo {

// The keyring account of a library: "library-" and the first 12 bytes of the SHA-256 of the
// folder's absolute, normalised path, in lower-case hexadecimal.
std::string noteVaultAccount(const std::filesystem::path& libraryFolder);

// The one holder of the unlocked notes key in a process. It unlocks with the notes password or
// the cached key, relocks after the idle delay, when the session locks or sleeps and on "lock
// now", runs the privacy cleanup after each relock, and tells the rest of the program through
// ordered handler lists. Confined to the main thread: key work runs on the worker and comes
// back through the main executor; a relock meanwhile (the generation moved) makes its result
// harmless.
class NoteVault {
 public:
  enum class TouchIDOutcome {
    unlocked,
    cancelled,
    unavailable,     // the cached key cannot be offered
    unavailableNow,  // the keyring would not ask now
    noStoredKey,
    keyMismatch,  // the cached key no longer opens the notes and was removed
  };

  struct CleanupState {
    enum class Kind { failed, cleaning, clean, pending };
    Kind kind = Kind::clean;
    std::string code;  // failed only: the error's log code

    static CleanupState failed(std::string code) { return {Kind::failed, std::move(code)}; }
    bool operator==(const CleanupState&) const = default;
  };

  // Null on success.
  using Completion = std::function<void(std::exception_ptr)>;
  using TouchIDCompletion = std::function<void(TouchIDOutcome, std::exception_ptr)>;
  using Handler = std::function<void()>;
  // Calls its argument once it is done.
  using Barrier = std::function<void(std::function<void()> done)>;

  static constexpr const char* touchIDPrompt = "Unlock your protected notes";

  // `cleanup` finishes pending privacy transitions (blocking; run on the worker). `source` may be
  // null: then nothing observes the system.
  NoteVault(const NoteStore& store, Settings settings, std::shared_ptr<VaultKeyCache> cache,
            std::string account, Clock& clock, std::function<void()> cleanup, MainExecutor& main,
            BackgroundWorker& worker, VaultLifecycleSource* source = nullptr);
  NoteVault(const NoteVault&) = delete;
  NoteVault& operator=(const NoteVault&) = delete;
  ~NoteVault();

  // ---- observable state
  const std::shared_ptr<LockedNoteAccess>& access() const noexcept { return access_; }
  bool hasPassword() const noexcept { return hasPassword_; }
  const CleanupState& cleanupState() const noexcept { return cleanupState_; }
  // Told after access, hasPassword or cleanupState took a new value.
  ObservationToken observe(std::function<void()> onChange) { return observers_.observe(onChange); }

  // ---- unlocking
  void unlock(std::string password, Completion done);
  void unlockWithTouchID(TouchIDCompletion done);
  bool canUseTouchID();
  void createPassword(std::string password, Completion done);
  void changePassword(std::string current, std::string replacement, Completion done);
  void setUsesTouchID(bool enabled);
  // Whether a keyring answers, so that the key could be kept in it.
  bool canKeepKey() const { return cache_->isAvailable(); }

  // ---- relocking
  void relock();
  // Relocks, then waits for every barrier in order and for the cleanup.
  void lockNow(std::function<void()> done);
  // Finishes the transitions an earlier run left; called once at launch. Never throws.
  void launchCleanup();
  // Runs `cleanup` on the worker again when the last one left transitions unfinished.
  void retryCleanup();
  // The stored envelope changed elsewhere: relock and forget the cached key (whose error is
  // thrown).
  void refreshAfterEnvelopeChange();
  // Reads again whether the library has a notes password; none when that read fails.
  void reloadHasPassword();
  // Relocks and waits for the cleanup; then forgets the cached key, or refuses with
  // cleanupPending while the cleanup is unfinished.
  void prepareForPasswordReset(Completion done);
  void handleLifecycleEvent(VaultLifecycleEvent event);

  HandlerToken addWillRelockHandler(Handler handler);
  HandlerToken addDidRelockHandler(Handler handler);
  HandlerToken addDidUnlockHandler(Handler handler);
  void addRelockBarrier(Barrier barrier);
  // A password prompt is showing: no idle relock starts meanwhile. Scopes nest.
  void beginAuthentication();
  void endAuthentication();
  std::int64_t authenticationDepth() const noexcept { return authenticationDepth_; }

  std::int64_t generation() const noexcept { return generation_; }

 private:
  template <class T>
  struct Result {
    std::optional<T> value;
    std::exception_ptr error;
  };
  template <class T>
  void offMain(std::function<T()> work, std::function<void(Result<T>)> done);

  void setAccess(std::shared_ptr<LockedNoteAccess> access);
  void setHasPassword(bool value);
  void setCleanupState(CleanupState state);
  void installAccess(std::shared_ptr<LockedNoteAccess> fresh);
  bool keyCachingWanted() const;
  void cacheKeyIfEnabled(const std::shared_ptr<LockedNoteAccess>& access);
  void storeCachedKey(const LockedNoteAccess& access);
  void requestCleanup();
  void runCleanupPass();
  void whenCleanupEnds(std::function<void()> done);
  void finishTouchID(const std::optional<CachedVaultKey>& cached, std::int64_t seen,
                     TouchIDCompletion done);
  HandlerToken nextToken() { return HandlerToken{++nextHandlerId_}; }

  std::shared_ptr<LockedNoteAccess> access_;
  bool hasPassword_ = false;
  CleanupState cleanupState_;
  NoteStore store_;
  NotePrivacy privacy_;
  Settings settings_;
  std::shared_ptr<VaultKeyCache> cache_;
  std::string account_;
  Clock& clock_;
  std::function<void()> cleanup_;
  MainExecutor& main_;
  BackgroundWorker& worker_;
  std::unique_ptr<VaultLifecycleObservation> lifecycleObservation_;
  HandlerList<> willRelock_;
  HandlerList<> didRelock_;
  HandlerList<> didUnlock_;
  std::vector<Barrier> relockBarriers_;
  std::int64_t nextHandlerId_ = 0;
  std::int64_t authenticationDepth_ = 0;
  std::int64_t generation_ = 0;
  Timer idleTask_;
  bool cleanupRunning_ = false;
  std::int64_t cleanupRequests_ = 0;
  std::vector<std::function<void()>> cleanupWaiters_;
  ChangeObservers observers_;
  // Work that comes back after the vault is gone finds this expired.
  std::shared_ptr<int> life_ = std::make_shared<int>(0);
};

}  // namespace kivo
