#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/app_test_support.h"
#include "app/notes_password.h"
#include "crypto/crypto_envelope.h"
#include "foundation/log.h"

namespace kivo::test {

// Collects what the application logs while it lives.
class LogCapture {
 public:
  LogCapture() {
    previous_ = Log::setSink([this](LogLevel, std::string_view, std::string_view message) {
      std::lock_guard lock(mutex_);
      lines_.emplace_back(message);
    });
  }
  ~LogCapture() { Log::setSink(previous_); }
  std::vector<std::string> lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  bool contains(const std::string& line) const {
    for (const auto& l : lines())
      if (l == line) return true;
    return false;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
  Log::Sink previous_;
};

// A library whose notes password is "pw" (or none), locked, with a manual main thread.
class PrivacyUITest : public EnvironmentTest {
 protected:
  void makeLibrary(bool withPassword) {
    if (withPassword) storeEnvelope();
    openEnvironment();
  }
  // The notes password "pw", written as the library stores it.
  void storeEnvelope() { storeNotesPassword(openDatabase()); }
  void openEnvironment() {
    openDatabase();
    AppEnvironment::Inputs in = inputs(false);
    in.authenticator = authenticator_;
    in.makeSyncController = makeSyncController_;
    environment_ = std::make_unique<AppEnvironment>(in);
    runUntilIdle();
  }

  AppEnvironment& env() { return *environment_; }
  // Who the application lock asks; a test may set another before the library opens.
  std::shared_ptr<AppAuthenticator> authenticator_ = std::make_shared<YesAuthenticator>();
  // The environment's sync controller; none unless a fixture gives one.
  std::function<std::unique_ptr<AppSyncController>(AppEnvironment&)> makeSyncController_;
  NoteVault& vault() { return env().vault(); }

  void unlock() {
    std::optional<std::exception_ptr> unlocked;
    vault().unlock("pw", [&](std::exception_ptr error) { unlocked = error; });
    runUntilIdle();
    ASSERT_TRUE(unlocked.has_value());
    ASSERT_EQ(*unlocked, nullptr);
  }

  std::string lockedNote(const std::string& text) {
    const std::string id = insert(text);
    const bool wasLocked = vault().access() == nullptr;
    if (wasLocked) unlock();
    vault().access()->lockNote(id);
    if (wasLocked) {
      vault().relock();
      runUntilIdle();
    }
    return id;
  }

  std::int64_t isLocked(const std::string& id) {
    return scalar<std::int64_t>(env().database(), "SELECT isLocked FROM note WHERE id=?", id)
        .value_or(-1);
  }

  LogCapture log_;
};

}  // namespace kivo::test
