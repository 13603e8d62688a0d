#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "clouddb/cloud_asset_pinner.h"
#include "clouddb/cloud_payload_sealer.h"
#include "clouddb/cloud_sync_store.h"
#include "clouddb/crash_point.h"
#include "crypto/symmetric_key.h"
#include "db/app_database.h"
#include "db/connection.h"
#include "foundation/app_paths.h"
#include "foundation/timestamp.h"

namespace kivo {

// A note of this computer whose record in the shared folder could not be used, so that its
// changes are held here.
struct CloudHeldNote {
  std::string recordName;
  CloudEntityRef entity;
  std::string noteId;
  // The note's title here; empty when it has none or is gone.
  std::string title;
  bool operator==(const CloudHeldNote&) const = default;
};

// What a person's choice for a held note came to.
enum class CloudHeldChoice {
  done,
  // No held note of that record (it was read meanwhile, or set aside already).
  notHeld,
  // This computer has no version of it to send or keep: never synced here, or gone.
  nothingHere,
  // The note cannot be read yet (a locked note while the notes are locked).
  unavailable,
};

// The two ways out of a held note. A record that could not be used is never read or applied;
// the person either sends this computer's version over it, or keeps this computer's text as a
// note of its own and sets the record aside. Holds no state that changes.
class CloudHeldNotes {
 public:
  using Clock = std::function<Timestamp()>;

  CloudHeldNotes(AppDatabase database, AppPaths paths, CloudSyncStore store, std::string accountID,
                 SymmetricKey vaultKey, Clock clock,
                 std::shared_ptr<CrashPoint> crash = CrashPoint::disabled());

  // The held notes, by record name. A read.
  static std::vector<CloudHeldNote> list(const AppDatabase& database);

  // Prepares this computer's version as the record's next version: the folder's record is the
  // base only by its system fields and version number, its content is never read. The record is
  // set aside until the send lands; automatic sends of other held records stay held.
  CloudHeldChoice sendLocalVersion(const std::string& recordName) const;
  // After a send the person chose met a record changed again and that record is held: once
  // more on the newly met record, then it stays held. False when nothing was prepared.
  bool resendAfterChange(const CloudEntityRef& entity) const;

  // Copies this computer's note into a new note, which syncs as any other, and moves the held
  // note to the trash, sent over the record as sendLocalVersion sends, so that every computer
  // reads the note's fate and holds nothing. Where there is nothing to send over (the note
  // never synced here) the record stays in the folder untouched, set aside for good.
  CloudHeldChoice keepAsSeparateNote(const std::string& recordName,
                                     std::string* copyId = nullptr) const;

 private:
  CloudHeldChoice prepareOver(Connection& connection, const CloudQuarantineRow& row,
                              std::string_view marker, std::vector<std::string>& freed) const;
  // The held original's part of keepAsSeparateNote, in the copy's write.
  void setOriginalAside(Connection& connection, const std::string& recordName,
                        const CloudEntityRef& entity, const std::string& noteId, Timestamp now,
                        std::vector<std::string>& freed) const;

  AppDatabase database_;
  AppPaths paths_;
  CloudSyncStore store_;
  std::string accountID_;
  SymmetricKey vaultKey_;
  CloudPayloadSealer sealer_;
  CloudAssetPinner pinner_;
  Clock clock_;
  std::shared_ptr<CrashPoint> crash_;
};

}  // namespace kivo
