#pragma once

#include <cstdint>
#include <string>

#include "foundation/error.h"
#include "sync/sync_account_detach.h"

namespace kivo {

// Why the iCloud sync store refused a write. Errors compare by case and payload.
class CloudSyncStoreError : public Error {
 public:
  enum class Kind {
    entityFenced,
    entityPaused,
    staleAccountGeneration,
    inflightExists,
    unknownAttempt,
    noBasePair,
    wouldRegressPair,
    backendConflict,
    invalidRecordName,
    incarnationReused,
    quarantineChanged,
    pinnedPathReused,
    entityMergePending,
    pairAdvanced,
    accountConflict,
    accountFenced,
    accountMismatch
  };

  // The cases whose payload is one text: a record name, an attempt id, an incarnation id or a
  // file path.
  static CloudSyncStoreError of(Kind kind, std::string text);
  // `expected` is the stored generation, `actual` the one the caller or the row carries.
  static CloudSyncStoreError staleAccountGeneration(std::int64_t expected, std::int64_t actual);
  static CloudSyncStoreError backendConflict(SyncBackend backend);
  static CloudSyncStoreError accountConflict();
  static CloudSyncStoreError accountFenced();
  static CloudSyncStoreError accountMismatch();

  Kind kind() const noexcept { return kind_; }
  const std::string& text() const noexcept { return text_; }
  std::int64_t expected() const noexcept { return expected_; }
  std::int64_t actual() const noexcept { return actual_; }
  SyncBackend backend() const noexcept { return backend_; }

  friend bool operator==(const CloudSyncStoreError& a, const CloudSyncStoreError& b) noexcept {
    return a.kind_ == b.kind_ && a.text_ == b.text_ && a.expected_ == b.expected_ &&
           a.actual_ == b.actual_ && a.backend_ == b.backend_;
  }

 private:
  CloudSyncStoreError(Kind kind, std::string text, std::int64_t expected, std::int64_t actual,
                      SyncBackend backend);
  Kind kind_;
  std::string text_;
  std::int64_t expected_ = 0;
  std::int64_t actual_ = 0;
  SyncBackend backend_ = SyncBackend::none;
};

}  // namespace kivo
