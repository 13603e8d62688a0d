#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "syncwire/sync_wire.h"

namespace kivo {

class SyncQueue;

// A pulled entity this device did not take, nothing of it written, and why. It stays in the
// inbox, and every run tries it again and asks the service for it anew, until a readable
// version of it arrives.
struct SyncHeldEntity {
  enum class Reason {
    unreadable,    // it did not open or broke the rules of its kind
    olderVersion,  // an older version of it came as the newest
    collision,     // it is linked to another item here than the one it names
    otherNotesKey,  // a notes password whose key this library's locked notes cannot take
    unmoved,  // a change of this device's sent run after run over the same version, not taken
    // It waits run after run for another item that does not come, or that waits for it in turn
    waitsForAnother,
    // It needs a picture whose version this computer took and no longer has, which no computer
    // sends again
    waitsForPictureGone,
    // A locked version sealed under a notes password other than this library's: it waits until
    // it opens here (the account's password typed, or a version sealed under it)
    otherNotesPassword,
  };
  SyncEntityType entityType = SyncEntityType::note;
  std::string entityId;
  Reason reason = Reason::unreadable;
  // The title of a held note whose own payload opened (an attachment of it failed); never of a
  // locked one.
  std::optional<std::string> title;
  bool operator==(const SyncHeldEntity&) const = default;
};

// A lock or unlock of a note here that an earlier run could not finish either, and why. The
// note's own changes wait meanwhile, in both directions; every run tries it again.
struct SyncUnfinishedTransition {
  enum class Cause {
    unsavedEdits,  // edits not yet written keep it, or the backup holding its text, waiting
    workInProgress,  // files of it, or the library, still in use by other work here
    diskFull,        // the disk has no room for what it writes
    backupsUnwritable,  // the Backups folder, where it replaces a backup of its text, refuses
  };
  std::string noteId;
  bool locking = false;
  Cause cause = Cause::workInProgress;
  bool operator==(const SyncUnfinishedTransition&) const = default;
};

// What one sync run did and what it left waiting.
struct SyncRunSummary {
  std::int64_t uploaded = 0;
  std::int64_t downloaded = 0;
  std::int64_t applied = 0;
  std::int64_t pendingUploads = 0;
  std::int64_t unavailableAttachments = 0;
  std::int64_t pendingDownloads = 0;
  std::int64_t waitingForUnlock = 0;
  std::int64_t waitingForUploads = 0;
  std::int64_t deferredConflicts = 0;
  bool passwordRefreshRequired = false;
  // Inbox entities the last apply pass left waiting for another entity (an attachment whose
  // note has not arrived, or a tombstone whose note still names it).
  std::int64_t waitingForDependencies = 0;
  // The run stopped pulling at its page limit while the service still had more.
  bool pullLimitReached = false;
  // Pulled entities still held at the end of the run, in inbox order.
  std::vector<SyncHeldEntity> held;
  // Entities whose newest version on the service this device could not take (unreadable, or an
  // older one given as the newest), and whose own version this run sent over it.
  std::vector<SyncHeldEntity> sentOver;
  // Locks and unlocks still unfinished at the end of the run that waited at the last one too.
  std::vector<SyncUnfinishedTransition> unfinishedTransitions;
  // The run sent changes that wait still, while it took in nothing new and the service took
  // none of them: syncing again at once changes nothing.
  bool movedNothing = false;
  // Changes of this device sent over the same version of the service at this run and the one
  // before, which wait still.
  std::vector<SyncHeldEntity> unmoved;
  bool operator==(const SyncRunSummary&) const = default;

  // The run made progress and left work behind.
  bool hasMoreWork() const noexcept {
    return pullLimitReached || ((pendingUploads > 0 || pendingDownloads > 0) &&
                                (uploaded > 0 || downloaded > 0 || applied > 0));
  }
  // Whether the downloads left wait only for attachments this device still has to upload, so
  // that syncing again settles them. Reads the library when that is not plain from the counts.
  bool canSettleBySyncing(const SyncQueue& queue) const;
};

}  // namespace kivo
