#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "attachments/batch_lock.h"
#include "crypto/crypto_error.h"
#include "crypto/digest.h"
#include "foundation/log.h"
#include "test_support/error_of.h"
#include "vault/privacy_error_code.h"
#include "vault/vault_test_support.h"

namespace kivo::test {
namespace {

using Outcome = NoteVault::TouchIDOutcome;
using State = NoteVault::CleanupState;

constexpr const char* kLockedNote = "0190a8c0-0000-7000-8000-0000000000a1";

std::string codeOf(const std::exception_ptr& error) {
  return error ? privacyErrorCode(error) : "none";
}

class NoteVaultTest : public VaultTest {
 protected:
  // Unlocked through the cached key, which a locked note vouches for.
  void unlockWithCachedKey() {
    key_ = storePassword("pw");
    insertLockedNote(kLockedNote, *key_);
    cacheKey(*key_, envelope_);
    settings_.setUseTouchIDForNotes(true);
    auto [outcome, error] = touchID();
    ASSERT_EQ(codeOf(error), "none");
    ASSERT_EQ(outcome, Outcome::unlocked);
    ASSERT_NE(vault().access(), nullptr);
  }
  // Runs a password unlock to its end and returns its error code ("none" on success).
  std::string unlockWithPassword(const std::string& password) {
    std::optional<std::exception_ptr> result;
    vault().unlock(password, [&](std::exception_ptr error) { result = error; });
    settle();
    EXPECT_TRUE(result.has_value());
    return codeOf(result.value_or(nullptr));
  }

  std::optional<SymmetricKey> key_;
};

TEST_F(NoteVaultTest, IdleRelockArmsOnceAndRunsTheRelockHandlersInOrder) {
  settings_.setNoteRelockDelay(300);
  unlockWithCachedKey();
  std::vector<std::string> calls;
  vault().addWillRelockHandler([&] { calls.push_back(vault().access() ? "will+" : "will-"); });
  vault().addDidRelockHandler([&] { calls.push_back(vault().access() ? "did+" : "did-"); });
  vault().addWillRelockHandler([&] { calls.push_back("will2"); });

  source_.post(VaultLifecycleEvent::appResigned);
  EXPECT_EQ(clock_.scheduledCount(), 1u);
  source_.post(VaultLifecycleEvent::appResigned);
  EXPECT_EQ(clock_.scheduledCount(), 1u);
  source_.post(VaultLifecycleEvent::appBecameActive);
  EXPECT_EQ(clock_.scheduledCount(), 0u);
  clock_.advance(std::chrono::seconds(600));
  settle();
  EXPECT_NE(vault().access(), nullptr);

  source_.post(VaultLifecycleEvent::appResigned);
  clock_.advance(std::chrono::seconds(299));
  settle();
  EXPECT_NE(vault().access(), nullptr);
  clock_.advance(std::chrono::seconds(1));
  main_.runUntilIdle();
  EXPECT_EQ(vault().access(), nullptr);
  EXPECT_EQ(calls, (std::vector<std::string>{"will+", "will2", "did-"}));
  settle();
  EXPECT_EQ(vault().cleanupState(), State{});
  EXPECT_EQ(cleanupRuns_, 1);
}

TEST_F(NoteVaultTest, DelayZeroRelocksAtOnceAndAnOpenPromptHoldsOnlyTheIdleRelock) {
  unlockWithCachedKey();
  auto access = vault().access();
  source_.post(VaultLifecycleEvent::appResigned);
  EXPECT_EQ(vault().access(), nullptr);
  EXPECT_TRUE(access->isRevoked());

  auto [outcome, error] = touchID();
  ASSERT_EQ(outcome, Outcome::unlocked);
  vault().beginAuthentication();
  source_.post(VaultLifecycleEvent::appResigned);
  EXPECT_NE(vault().access(), nullptr);
  EXPECT_EQ(clock_.scheduledCount(), 0u);
  source_.post(VaultLifecycleEvent::deviceLocked);
  EXPECT_EQ(vault().access(), nullptr);
}

TEST_F(NoteVaultTest, ARelockWhileThePasswordIsCheckedDropsTheFreshAccess) {
  storePassword("pw");
  int unlocked = 0;
  vault().addDidUnlockHandler([&] { ++unlocked; });
  std::optional<std::exception_ptr> result;
  vault().unlock("pw", [&](std::exception_ptr error) { result = error; });
  ASSERT_EQ(worker_.pendingCount(), 1u);
  vault().relock();
  settle();
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(codeOf(*result), "accessRevoked");
  EXPECT_EQ(vault().access(), nullptr);
  EXPECT_EQ(unlocked, 0);

  EXPECT_EQ(unlockWithPassword("wrong"), "wrongPassword");
  EXPECT_EQ(unlockWithPassword("pw"), "none");
  EXPECT_EQ(unlocked, 1);
}

TEST_F(NoteVaultTest, RelocksDuringACleanupGetOneMorePassAndSettleOnce) {
  unlockWithCachedKey();
  std::vector<State> states{vault().cleanupState()};
  auto token = vault().observe([&] {
    if (states.back() != vault().cleanupState()) states.push_back(vault().cleanupState());
  });
  vault().relock();
  ASSERT_EQ(worker_.pendingCount(), 1u);
  for (int i = 0; i < 3; ++i) vault().relock();
  settle();
  EXPECT_EQ(cleanupRuns_, 2);
  EXPECT_EQ(states, (std::vector<State>{State{}, State{State::Kind::cleaning, {}}, State{}}));

  // A failure lands in the state and the log, and the next relock retries.
  ScopedLogCapture log;
  cleanupError_ = std::make_exception_ptr(CryptoError(CryptoError::Kind::tampered));
  auto [outcome, error] = touchID();
  ASSERT_EQ(outcome, Outcome::unlocked);
  vault().relock();
  settle();
  EXPECT_EQ(vault().cleanupState(), State::failed("tampered"));
  EXPECT_EQ(log.count(LogLevel::notice, "privacy cleanup after relock: failed(\"tampered\")"), 1u);
  cleanupError_ = std::make_exception_ptr(NotePrivacyError::cleanupPending());
  vault().relock();
  settle();
  EXPECT_EQ(vault().cleanupState(), (State{State::Kind::pending, {}}));
  EXPECT_EQ(cleanupRuns_, 4);
}

TEST_F(NoteVaultTest, LockNowReturnsAfterTheBarriersAndTheCleanup) {
  unlockWithCachedKey();
  std::vector<std::string> calls;
  std::function<void()> heldBarrier;
  vault().addRelockBarrier([&](std::function<void()> done) {
    calls.push_back("first");
    heldBarrier = done;
  });
  vault().addRelockBarrier([&](std::function<void()> done) {
    calls.push_back("second");
    done();
  });
  bool finished = false;
  vault().lockNow([&] { finished = true; });
  settle();
  EXPECT_EQ(calls, std::vector<std::string>{"first"});
  EXPECT_FALSE(finished);
  heldBarrier();
  heldBarrier();  // a second call changes nothing
  main_.runUntilIdle();
  EXPECT_EQ(calls, (std::vector<std::string>{"first", "second"}));
  EXPECT_EQ(cleanupRuns_, 1);
  EXPECT_TRUE(finished);
}

TEST_F(NoteVaultTest, AKeyOfAChangedEnvelopeIsRemovedAsAMismatch) {
  unlockWithCachedKey();
  vault().relock();
  settle();
  // The password was changed on another device: the stored envelope is not the cached one.
  auto [changed, sameKey] = CryptoEnvelope::create("other", CryptoEnvelope::minimumIterations);
  writeEnvelope(changed);
  EXPECT_TRUE(vault().canUseTouchID());
  auto [outcome, error] = touchID();
  EXPECT_EQ(codeOf(error), "none");
  EXPECT_EQ(outcome, Outcome::keyMismatch);
  EXPECT_FALSE(cache_->blob(kAccount).has_value());
  EXPECT_FALSE(vault().canUseTouchID());
  EXPECT_EQ(vault().access(), nullptr);
}

TEST_F(NoteVaultTest, AKeyNoLockedNoteVouchesForIsNotAdopted) {
  // Without locked notes a planted key with the right envelope would open nothing and seal
  // every note locked afterwards.
  storePassword("pw");
  cacheKey(SymmetricKey::random(), envelope_);
  settings_.setUseTouchIDForNotes(true);
  auto [outcome, error] = touchID();
  EXPECT_EQ(codeOf(error), "none");
  EXPECT_EQ(outcome, Outcome::unavailable);
  EXPECT_EQ(vault().access(), nullptr);
  EXPECT_TRUE(cache_->blob(kAccount).has_value());

  // With a locked note, a key that does not open it is a mismatch.
  insertLockedNote(kLockedNote, SymmetricKey::random());
  std::tie(outcome, error) = touchID();
  EXPECT_EQ(outcome, Outcome::keyMismatch);
  EXPECT_FALSE(cache_->blob(kAccount).has_value());
}

TEST_F(NoteVaultTest, DamagedItemsAreRemovedAsAMismatch) {
  const SymmetricKey key = storePassword("pw");
  insertLockedNote(kLockedNote, key);
  settings_.setUseTouchIDForNotes(true);
  cacheKey(key, envelope_);
  const std::string good = *cache_->blob(kAccount);
  std::string shortLength = good;
  shortLength[4] = 31;
  const std::vector<std::pair<const char*, std::string>> cases{
      {"no JSON byte", good.substr(0, 37)},
      {"length byte 31", shortLength},
      {"JSON that does not decode", good.substr(0, 37) + "{\"version\":1}"},
      {"bad magic", "MVK2" + good.substr(4)},
  };
  for (const auto& [name, blob] : cases) {
    SCOPED_TRACE(name);
    cache_->setBlob(kAccount, blob);
    auto [outcome, error] = touchID();
    EXPECT_EQ(codeOf(error), "none");
    EXPECT_EQ(outcome, Outcome::keyMismatch);
    EXPECT_FALSE(cache_->blob(kAccount).has_value());
    EXPECT_EQ(vault().access(), nullptr);
  }
}

TEST_F(NoteVaultTest, TouchIDAnswersWithoutTheKeyringWhenItCannotHelp) {
  struct Case {
    const char* name;
    bool password, setting, available, item;
    Outcome expected;
  };
  const std::vector<Case> cases{
      {"no password", false, true, true, true, Outcome::unavailable},
      {"setting off", true, false, true, true, Outcome::unavailable},
      {"no keyring", true, true, false, true, Outcome::unavailable},
      {"no item", true, true, true, false, Outcome::noStoredKey},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    exec("DELETE FROM crypto_envelope");
    cache_->remove(kAccount);
    vault_.reset();
    SymmetricKey key = SymmetricKey::random();
    if (c.password) key = storePassword("pw");
    if (c.item) cacheKey(key, envelope_);
    settings_.setUseTouchIDForNotes(c.setting);
    cache_->setAvailable(c.available);
    const int reads = cache_->readCount();
    auto [outcome, error] = touchID();
    EXPECT_EQ(outcome, c.expected);
    EXPECT_EQ(cache_->readCount(), reads);
  }
}

TEST_F(NoteVaultTest, ReadFailuresOfTheKeyringMapToOutcomes) {
  const SymmetricKey key = storePassword("pw");
  cacheKey(key, envelope_);
  settings_.setUseTouchIDForNotes(true);
  using K = VaultKeyCacheError::Kind;
  struct Case {
    VaultKeyCacheError error;
    Outcome outcome;
    const char* code;
  };
  const std::vector<Case> cases{
      {VaultKeyCacheError(K::cancelled), Outcome::cancelled, "none"},
      {VaultKeyCacheError(K::unavailableNow), Outcome::unavailableNow, "none"},
      {VaultKeyCacheError::failed(-2), Outcome::unavailable, "cacheStatus-2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    cache_->failReads(c.error);
    auto [outcome, error] = touchID();
    EXPECT_EQ(codeOf(error), c.code);
    if (!error) {
      EXPECT_EQ(outcome, c.outcome);
    }
    EXPECT_TRUE(cache_->blob(kAccount).has_value());
  }
  // Every way out closed its authentication scope: the idle relock can be armed again.
  cache_->failReads(std::nullopt);
  insertLockedNote(kLockedNote, key);
  ASSERT_EQ(touchID().first, Outcome::unlocked);
  settings_.setNoteRelockDelay(60);
  source_.post(VaultLifecycleEvent::appResigned);
  EXPECT_EQ(clock_.scheduledCount(), 1u);
}

TEST_F(NoteVaultTest, AFailingKeyStoreIsLoggedAndTheNotesStayUnlocked) {
  storePassword("pw");
  settings_.setUseTouchIDForNotes(true);
  cache_->failStores(VaultKeyCacheError::failed(-2));
  ScopedLogCapture log;
  EXPECT_EQ(unlockWithPassword("pw"), "none");
  EXPECT_NE(vault().access(), nullptr);
  EXPECT_EQ(log.count(LogLevel::error, "note key cache not stored: cacheStatus-2"), 1u);

  // Without the failure the key lands in the keyring, with the envelope it was unlocked under.
  cache_->failStores(std::nullopt);
  vault().relock();
  EXPECT_EQ(unlockWithPassword("pw"), "none");
  auto blob = cache_->blob(kAccount);
  ASSERT_TRUE(blob.has_value());
  EXPECT_EQ(VaultKeyBlob::decode(*blob).envelope, envelope_);
}

TEST_F(NoteVaultTest, TurningTouchIDOffKeepsTheSettingWhenTheItemStays) {
  unlockWithCachedKey();
  cache_->failRemovals(VaultKeyCacheError(VaultKeyCacheError::Kind::notRemoved));
  EXPECT_EQ(errorOf<VaultKeyCacheError>([&] { vault().setUsesTouchID(false); })->kind(),
            VaultKeyCacheError::Kind::notRemoved);
  EXPECT_TRUE(settings_.useTouchIDForNotes());

  // Turning on while unlocked caches the key; a failing store turns the setting back off.
  cache_->failRemovals(std::nullopt);
  vault().setUsesTouchID(false);
  EXPECT_FALSE(cache_->blob(kAccount).has_value());
  cache_->failStores(VaultKeyCacheError::failed(-5));
  EXPECT_EQ(errorOf<VaultKeyCacheError>([&] { vault().setUsesTouchID(true); })->status(), -5);
  EXPECT_FALSE(settings_.useTouchIDForNotes());
  cache_->failStores(std::nullopt);
  vault().setUsesTouchID(true);
  EXPECT_TRUE(cache_->blob(kAccount).has_value());
}

TEST_F(NoteVaultTest, LaunchCleanupReportsWhatIsLeft) {
  insert(kLockedNote, "text");
  db_.write([&](Connection& c) { NotePrivacy::recordTransition(kLockedNote, true, {}, c); });
  NotePrivacy::setLockPause([](std::chrono::milliseconds) {});
  auto held = BatchLock::acquire(paths_.root / NotePrivacy::cleanupLockName, 1);
  ASSERT_NE(held, nullptr);
  ScopedLogCapture log;
  vault().launchCleanup();
  NotePrivacy::setLockPause({});
  EXPECT_EQ(vault().cleanupState(), (State{State::Kind::pending, {}}));
  EXPECT_EQ(log.count(LogLevel::notice, "privacy cleanup still pending at launch"), 1u);
  // A relock while locked and not clean retries.
  vault().relock();
  settle();
  EXPECT_EQ(cleanupRuns_, 1);
  EXPECT_EQ(vault().cleanupState(), State{});
  held.reset();
  vault().launchCleanup();
  EXPECT_EQ(scalar<std::int64_t>("SELECT COUNT(*) FROM privacy_transition"), 0);
}

TEST_F(NoteVaultTest, PasswordResetWaitsForTheCleanupAndForgetsTheKey) {
  unlockWithCachedKey();
  std::optional<std::exception_ptr> result;
  vault().prepareForPasswordReset([&](std::exception_ptr error) { result = error; });
  EXPECT_FALSE(result.has_value());
  settle();
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(codeOf(*result), "none");
  EXPECT_FALSE(cache_->blob(kAccount).has_value());

  cacheKey(*key_, envelope_);
  cleanupError_ = std::make_exception_ptr(NotePrivacyError::cleanupPending());
  ASSERT_EQ(touchID().first, Outcome::unlocked);
  result.reset();
  vault().prepareForPasswordReset([&](std::exception_ptr error) { result = error; });
  settle();
  EXPECT_EQ(codeOf(*result), "cleanupPending");
  EXPECT_TRUE(cache_->blob(kAccount).has_value());
}

TEST(NoteVaultAccountTest, NamesTheLibraryByItsNormalisedPath) {
  const std::string account = noteVaultAccount("/home/u/Notes/Library");
  EXPECT_EQ(account.size(), std::string("library-").size() + 24);
  EXPECT_EQ(account.rfind("library-", 0), 0u);
  EXPECT_EQ(account.substr(8), hexDigest(sha256("/home/u/Notes/Library")).substr(0, 24));
  EXPECT_EQ(noteVaultAccount("/home/u/Notes/./x/../Library/"), account);
  EXPECT_NE(noteVaultAccount("/home/u/Notes/Other"), account);
}

}  // namespace
}  // namespace kivo::test
