#pragma once

#include <string>

#include "foundation/error.h"

namespace kivo {

// The sync outbox's error. Only the case that local code raises today is here: content the
// sync path needs is not (or no longer) available locally.
class SyncQueueError : public Error {
 public:
  enum class Kind { snapshotUnavailable };

  static SyncQueueError snapshotUnavailable();

  Kind kind() const noexcept { return kind_; }
  friend bool operator==(const SyncQueueError& a, const SyncQueueError& b) noexcept {
    return a.kind_ == b.kind_;
  }

 private:
  SyncQueueError(Kind kind, std::string message) : Error(std::move(message)), kind_(kind) {}
  Kind kind_;
};

}  // namespace kivo
