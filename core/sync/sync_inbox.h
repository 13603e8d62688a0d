#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "db/app_database.h"
#include "foundation/error.h"
#include "syncwire/sync_protocol.h"

namespace kivo {

// Why a pulled page or entity was not stored.
class SyncInboxError : public Error {
 public:
  enum class Kind { cursorChanged, invalidPage, sequenceCollision };
  // Another run stored pages since this pull began.
  static SyncInboxError cursorChanged();
  static SyncInboxError invalidPage();
  // Two different entities claim one server sequence (or one revision of one entity).
  static SyncInboxError sequenceCollision();
  Kind kind() const noexcept { return kind_; }
  friend bool operator==(const SyncInboxError& a, const SyncInboxError& b) noexcept {
    return a.kind_ == b.kind_;
  }

 private:
  SyncInboxError(Kind kind, std::string message) : Error(std::move(message)), kind_(kind) {}
  Kind kind_;
};

// Pulled entities kept durably, one sync_inbox row per server sequence, until an apply deletes
// them. The cursor moves only together with the rows of the page that moved it, so a run cut
// short anywhere pulls again from what is really stored.
class SyncInbox {
 public:
  static constexpr std::size_t kMaxPageEntities = 500;

  explicit SyncInbox(AppDatabase database) : database_(std::move(database)) {}

  // The highest sequence stored; 0 without a cursor row.
  std::int64_t cursor() const;
  // Checks the page (invalidPage) before any database work, then in one write: notEnabled
  // without an account, cursorChanged unless the stored cursor is still `after`,
  // sequenceCollision for a stored sequence holding another entity; nothing is kept then.
  void storePage(const std::vector<SyncEntity>& entities, std::int64_t pageCursor, bool hasMore,
                 std::int64_t after) const;
  // One entity by its sequence (a push result's), leaving the cursor alone.
  void storeEntity(const SyncEntity& entity) const;
  // Puts a fresh copy of a stored entity (the same entity, revision and sequence) in place of
  // the stored one, which could not be read; sequenceCollision for a copy of anything else.
  // False, nothing written, when the row no longer holds `stored`.
  bool replaceEntity(const SyncEntity& stored, const SyncEntity& fresh) const;
  // The entity stored under `sequence`, if any.
  std::optional<SyncEntity> entity(std::int64_t sequence) const;
  // Up to `limit` (clamped to 1...500) rows in sequence order; rows waiting for the notes
  // password only with `includeWaiting`.
  std::vector<SyncEntity> pending(bool includeWaiting, std::int64_t limit) const;
  std::int64_t waitingForUnlockCount() const;
  // The row under `sequence` no longer waits for the notes password (it was typed, and the row
  // waits for something else); nothing for a row that is not there.
  void stopWaitingForUnlock(std::int64_t sequence) const;

  // The entity's wire JSON and the entity that JSON decodes to, checked by the decoder.
  static std::pair<std::string, SyncEntity> roundTrip(const SyncEntity& entity);

 private:
  static void requireAccount(Connection& c);
  // The wire JSON the shadow holds of the entity at its revision or a newer one, if any.
  static std::optional<std::string> shadowText(Connection& c, const SyncEntity& entity);
  // Whether the shadow holds the entity or a newer revision of it, as the apply side settles it.
  static bool settledByShadow(Connection& c, const std::string& wire, const SyncEntity& entity);
  static void storeRow(Connection& c, const std::string& wire, const SyncEntity& entity);

  AppDatabase database_;
};

}  // namespace kivo
