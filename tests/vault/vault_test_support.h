#pragma once

#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "crypto/crypto_envelope.h"
#include "crypto/note_cipher.h"
#include "db/statement.h"
#include "foundation/background_worker.h"
#include "foundation/clock.h"
#include "foundation/main_executor.h"
#include "store/settings.h"
#include "test_support/store_fixture.h"
#include "vault/note_vault.h"
#include "vault/vault_key_cache.h"

namespace kivo::test {

// A worker whose tasks wait until the test runs them, on the test's thread.
class ManualWorker final : public BackgroundWorker {
 public:
  void run(std::function<void()> task) override { tasks_.push_back(std::move(task)); }
  std::size_t pendingCount() const { return tasks_.size(); }
  // Runs what is queued now; returns how many ran.
  std::size_t runPending() {
    auto tasks = std::exchange(tasks_, {});
    for (auto& task : tasks) task();
    return tasks.size();
  }

 private:
  std::deque<std::function<void()>> tasks_;
};

// Hands every lifecycle event to the observers alive now.
class ManualLifecycleSource final : public VaultLifecycleSource {
 public:
  std::unique_ptr<VaultLifecycleObservation> observe(
      std::function<void(VaultLifecycleEvent)> handler) override {
    auto observation = std::make_unique<Observation>(*this, nextId_++);
    handlers_[observation->id] = std::move(handler);
    return observation;
  }
  void post(VaultLifecycleEvent event) {
    auto handlers = handlers_;
    for (auto& [id, handler] : handlers) handler(event);
  }
  std::size_t observerCount() const { return handlers_.size(); }

 private:
  struct Observation final : VaultLifecycleObservation {
    Observation(ManualLifecycleSource& s, int i) : source(s), id(i) {}
    ~Observation() override { source.handlers_.erase(id); }
    ManualLifecycleSource& source;
    int id;
  };
  int nextId_ = 1;
  std::map<int, std::function<void(VaultLifecycleEvent)>> handlers_;
};

// A library with a note vault over an in-memory key cache, a manual clock, a manual main
// executor and a manual worker. settle() runs worker and main tasks until both are idle.
class VaultTest : public StoreTest {
 protected:
  static constexpr const char* kAccount = "library-000102030405060708090a0b";

  VaultTest() : settings_(db_) {}

  NoteVault& vault() {
    if (!vault_) {
      vault_ = std::make_unique<NoteVault>(
          store_, settings_, cache_, kAccount, clock_,
          [this] {
            ++cleanupRuns_;
            if (cleanupError_) std::rethrow_exception(cleanupError_);
          },
          main_, worker_, &source_);
    }
    return *vault_;
  }

  void settle() {
    while (worker_.runPending() + main_.runUntilIdle() > 0) {
    }
  }

  // A notes password with a cheap envelope, stored as setting it would; returns its key.
  SymmetricKey storePassword(const std::string& password) {
    auto [envelope, key] = CryptoEnvelope::create(password, CryptoEnvelope::minimumIterations);
    writeEnvelope(envelope);
    envelope_ = envelope;
    return key;
  }
  void writeEnvelope(const CryptoEnvelope& envelope) {
    const std::string json = envelope.encode();
    exec("INSERT OR REPLACE INTO crypto_envelope(id, envelope) VALUES(1, ?)",
         Bytes(json.begin(), json.end()));
  }
  // A locked note whose payload opens with `key`.
  void insertLockedNote(const std::string& id, const SymmetricKey& key) {
    insert(id, "");
    const std::string box = NoteCipher::seal("{}", key, id);
    exec("UPDATE note SET isLocked = 1, encryptedPayload = ? WHERE id = ?",
         Bytes(box.begin(), box.end()), id);
  }
  void cacheKey(const SymmetricKey& key, const CryptoEnvelope& envelope) {
    cache_->store(CachedVaultKey{envelope, std::make_shared<SecretBytes>(key)}, kAccount);
  }

  // The outcome of a Touch ID unlock, run to its end.
  std::pair<NoteVault::TouchIDOutcome, std::exception_ptr> touchID() {
    std::optional<std::pair<NoteVault::TouchIDOutcome, std::exception_ptr>> result;
    vault().unlockWithTouchID([&](NoteVault::TouchIDOutcome outcome, std::exception_ptr error) {
      result.emplace(outcome, error);
    });
    settle();
    EXPECT_TRUE(result.has_value());
    return result.value_or(std::make_pair(NoteVault::TouchIDOutcome::unavailable, nullptr));
  }

  ManualClock clock_;
  ManualMainExecutor main_;
  ManualWorker worker_;
  ManualLifecycleSource source_;
  std::shared_ptr<InMemoryVaultKeyCache> cache_ = std::make_shared<InMemoryVaultKeyCache>();
  Settings settings_;
  CryptoEnvelope envelope_;
  int cleanupRuns_ = 0;
  std::exception_ptr cleanupError_;
  std::unique_ptr<NoteVault> vault_;
};

}  // namespace kivo::test
