#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/error.h"

namespace kivo {

// Thrown by an armed crash point. Code that catches errors to undo, retry or translate them
// passes this one on unchanged, as it does cancellation, so that the durable state stays as a
// process that died there would leave it.
class CrashInjected : public Error {
 public:
  explicit CrashInjected(std::string boundary)
      : Error("Stopped at the crash point " + boundary + "."), boundary_(std::move(boundary)) {}
  const std::string& boundary() const noexcept { return boundary_; }
  friend bool operator==(const CrashInjected& a, const CrashInjected& b) noexcept {
    return a.boundary_ == b.boundary_;
  }

 private:
  std::string boundary_;
};

// Named points ("cycle.afterFetch") between the durable steps of the sync and key flows, one
// object shared by every component of a session. A harness arms a label so that the flow stops
// exactly there. The application passes the inert `disabled()` point, whose hits cost one test.
class CrashPoint {
 public:
  enum class Mode {
    // The hit throws CrashInjected.
    throwing,
    // The hit ends this process with SIGKILL, as a real crash would.
    kill
  };

  // The environment variable a test run sets to kill its process at a label:
  // "<label>:<count>:kill". Read once per process, only when KIVONOTES_TEST_RUN=1; it acts on
  // every crash point of the process, the inert one included.
  static constexpr const char* environmentVariable = "KIVONOTES_CRASH_POINT";

  // Active: nothing armed, nothing recorded.
  CrashPoint();
  // The one process-wide inert point: its hits record nothing and never throw, even after arm.
  static const std::shared_ptr<CrashPoint>& disabled();

  // Lets `count` more hits of `label` pass and fires at the next one (0 or less: the next hit);
  // replaces an earlier arming of the label. A point fires once per arming.
  void arm(const std::string& label, std::int64_t count, Mode mode = Mode::throwing);
  // Records the hit and fires when the label is due.
  void hit(std::string_view label);
  // Every hit so far, in order, the one that fired included.
  std::vector<std::string> recordedLabels() const;
  bool isInert() const noexcept { return inert_; }

  CrashPoint(const CrashPoint&) = delete;
  CrashPoint& operator=(const CrashPoint&) = delete;

  struct Arming {
    std::int64_t remaining = 0;
    Mode mode = Mode::throwing;
  };
  // The arming a variable's text asks for, as (label, arming); nullopt when it is not
  // "<label>:<count>:kill".
  static std::optional<std::pair<std::string, Arming>> parseEnvironment(std::string_view text);

 private:
  struct Inert {};
  explicit CrashPoint(Inert);

  const bool inert_;
  // The environment's arming, shared by every point of the process; null when none.
  struct ProcessArming;
  ProcessArming* const processArming_;
  mutable std::mutex mutex_;
  std::map<std::string, Arming, std::less<>> armed_;
  std::vector<std::string> recorded_;
};

}  // namespace kivo
