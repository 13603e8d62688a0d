#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "db/connection.h"

namespace kivo {

// Guards of the change-tracking triggers: the first set records while sync is enabled, the
// later one as soon as an account is bound; neither while remote changes are being applied.
extern const std::string_view kSyncEnabledGuard;
extern const std::string_view kSyncAccountGuard;

// sync_control's applying flag, raised in the caller's write while it applies pulled changes:
// the guards keep the triggers from counting those writes as this library's own. end() lowers
// it, its failure thrown as any statement's. A scope left before that (an exception, whose write
// rolls back anyway) lowers it on the way out while the write is still open, so that nothing the
// same write goes on to do passes unrecorded.
class SyncApplying {
 public:
  explicit SyncApplying(Connection& connection);
  SyncApplying(const SyncApplying&) = delete;
  SyncApplying& operator=(const SyncApplying&) = delete;
  ~SyncApplying();

  void end();

 private:
  Connection& connection_;
  bool raised_ = true;
};

// The two triggers that mark attachments and notes when a batch is staged or an attachment row
// is removed, with the given guard.
std::string stagedAttachmentTrigger(std::string_view guard);
std::string attachmentPurgeTrigger(std::string_view guard);

// The statement a change-tracking trigger runs: marks one local entity in sync_dirty, raising
// its generation when it is already marked.
std::string dirtyUpsertStatement(std::string_view entityType, std::string_view localIdExpression,
                                 bool tombstone);

// A synced local table as a SELECT of it names its rows: which rows are synced and the local id
// of a row. In the order sync marks them.
struct SyncMarkedTable {
  std::string table;
  std::string entityType;
  std::string localId;
  std::string condition;
  bool operator==(const SyncMarkedTable&) const = default;
};
// The tables the change-tracking triggers watch, with the same conditions and ids; columns are
// qualified by `rowName` (the table's alias in the statement) unless it is empty.
std::vector<SyncMarkedTable> syncMarkedTables(std::string_view rowName = {});

// Creates the sync tables with their first rows and the change-tracking triggers that record
// local changes while sync is enabled and nothing is being applied. Runs inside a migration.
void migrateSyncSchema(Connection& connection);

// The order in which dirty rows are sent, over sync_dirty's own columns: the key bundle, the
// attachments whose dirty generation is prepared (or deleted), every other type, then the
// attachments not prepared yet, and last those set aside because their file cannot be read
// for this generation (kSyncDirtySetAside). An index of it lets the outbox take the next row
// without sorting every waiting row.
extern const std::string_view kSyncDirtySendOrder;
inline constexpr int kSyncDirtySetAside = 4;

// Adds what the send order reads to sync_dirty (the prepared and the set-aside generation of an
// attachment, and what its file looked like when it was set aside) and the order's index;
// attachments already prepared for their generation count as prepared. Runs inside a migration.
void migrateSyncDirtyOrder(Connection& connection);

// The indexes the attachment preparer walks: the dirty attachments it may prepare, without those
// set aside for their generation, and the attachments their note's text let go. Runs inside a
// migration.
void migrateSyncPreparerIndexes(Connection& connection);

// Keeps the count of sync_dirty's rows and the sum of their generations in sync_dirty_total, one
// row that triggers change with every row of sync_dirty, so that reading them costs the same
// however many rows wait. Runs inside a migration.
void migrateSyncDirtyTotal(Connection& connection);

// A dirty attachment's generations count again from 1 once its row leaves sync_dirty: its
// preparation is relabelled generation 0 then, as the version the service holds, so that a
// later change whose generation meets the old number is not sent as that old preparation. Runs
// inside a migration.
void migrateSettledPreparations(Connection& connection);

// Whether the note version a shadow holds was locked, as this device read it when it took that
// version from another device: one sent out of line leaves no sealed box here to read it from
// later. NULL (this device's own versions, tombstones, and everything taken before) means the
// lock is read from the version itself. Runs inside a migration.
void migrateShadowLocks(Connection& connection);

// Drops every change-tracking trigger (each must exist) and creates them again, recording
// changes as soon as an account is bound and nothing is being applied. Runs inside a migration.
void installSyncTriggers(Connection& connection);

}  // namespace kivo
