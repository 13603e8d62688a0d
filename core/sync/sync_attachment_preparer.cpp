/*
 * Turns attachments marked dirty in the database into encrypted blob files plus sealed descriptors
 * that the outbox can send. A batch walk or a single request takes a snapshot of the row and a
 * fingerprint of the file, then reuses a cached blob that still verifies or encrypts a new one.
 * File work runs between database calls, so the closing write transaction loads the snapshot and
 * fingerprint again and gives up if either moved. Attachments that cannot be sent are set aside
 * for their dirty generation, and a later pass frees those whose file stamp changed. One mutex
 * serialises the preparing entry points and guards the walk's cursor. Static helpers open cached
 * descriptors for sending and copy a blob into the download folder under its hash.
 */
#include "sync/sync_attachment_preparer.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <optional>

#include "attachments/attachment_files.h"
#include "crypto/chunked_cipher.h"
#include "crypto/crypto_error.h"
#include "crypto/digest.h"
#include "crypto/note_cipher.h"
#include "db/sync_schema.h"
#include "foundation/log.h"
#include "foundation/uuid_text.h"
#include "foundation/uuid_v7.h"
#include "sync/sync_queue_error.h"
#include "syncwire/sync_protocol.h"
#include "syncwire/sync_wire.h"

namespace kivo {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kPieceBytes = 65'536;
// Upper bound on one call's batch: prepareAll clamps what it is given to 1 through 1000, so zero
// or a negative number still tries one attachment.
constexpr int kMaxBatch = 1'000;

// Identifies a file state without reading its bytes: device, inode, size, modification time and
// change time, joined by colons. A replaced file differs by inode, and an edit that puts the
// modification time back still moves the change time. The text is stored in the cache row, so
// changing its format makes the stored rows stop matching and their files get encrypted again.
std::string fileFingerprint(int fd) {
  struct stat s {};
  if (::fstat(fd, &s) != 0) throw SyncQueueError::snapshotUnavailable();
  return std::to_string(s.st_dev) + ":" + std::to_string(s.st_ino) + ":" +
         std::to_string(s.st_size) + ":" + std::to_string(s.st_mtim.tv_sec) + ":" +
         std::to_string(s.st_mtim.tv_nsec) + ":" + std::to_string(s.st_ctim.tv_sec) + ":" +
         std::to_string(s.st_ctim.tv_nsec);
}

std::int64_t fileSize(int fd) {
  struct stat s {};
  if (::fstat(fd, &s) != 0) throw SyncQueueError::snapshotUnavailable();
  return s.st_size;
}

std::string bytesText(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }
// Notes a note that the apply side or the preparer changed so that it travels again.
void markNoteDirty(Connection& c, const std::string& noteId) {
  // A note not yet listed starts at generation 1; one already at generation 4 goes to 5, so work
  // done for 4 no longer counts as current. The false value also clears a tombstone mark left on
  // the row.
  c.execute(
      "INSERT INTO sync_dirty(entityType,localId,generation,tombstone) VALUES('note',?,1,?) ON "
      "CONFLICT(entityType,localId) DO UPDATE SET "
      "generation=generation+1,tombstone=excluded.tombstone",
      noteId, false);
}

// The attachment's dirty generation is prepared: the outbox takes it in its turn.
void markPrepared(Connection& c, const std::string& attachmentId, std::int64_t generation) {
  // The generation in the WHERE clause matters: if the attachment was marked again since the
  // snapshot, no row matches and the newer change stays unprepared. Clearing the set-aside columns
  // lets a once refused attachment back into normal order.
  c.execute(
      "UPDATE sync_dirty SET preparedGeneration=generation,setAsideGeneration=NULL,"
      "setAsideStamp=NULL WHERE entityType='attachment' AND localId=? AND generation=?",
      attachmentId, generation);
}

// Removes a blob this call wrote unless it was recorded.
class BlobFileGuard {
 public:
  // Create the guard before the file is written, so that an exception at any later step removes
  // even a half-written file. An empty path means there is nothing to remove.
  explicit BlobFileGuard(fs::path path) : path_(std::move(path)) {}
  BlobFileGuard(const BlobFileGuard&) = delete;
  BlobFileGuard& operator=(const BlobFileGuard&) = delete;
  ~BlobFileGuard() {
    if (path_.empty()) return;
    std::error_code ignored;
    // The error code overload is used because this can run while another exception unwinds, where
    // a second throw would end the process. A file that was never created is no error here.
    fs::remove(path_, ignored);
  }
  void keep() noexcept { path_.clear(); }

 private:
  fs::path path_;
};

// Fills the part of the payload that comes from the database row; the hashes and byte counts are
// left to the caller. Both the fresh path and the cache check build through here, which is what
// lets the cache check compare encoded JSON byte for byte.
SyncAttachmentPayload payloadOf(std::string_view id, std::string_view noteId,
                                std::string_view filename, bool isLocked, std::int64_t createdAt,
                                std::int64_t updatedAt, const std::optional<std::string>& uti,
                                std::optional<std::int64_t> width,
                                std::optional<std::int64_t> height,
                                const std::optional<std::string>& ocrText) {
  SyncAttachmentPayload p;
  p.id = std::string(id);
  p.noteId = std::string(noteId);
  p.filename = std::string(filename);
  p.isLocked = isLocked;
  p.createdAt = createdAt;
  p.updatedAt = updatedAt;
  // For a locked note the type, the dimensions and the recognised text are left out of the
  // payload, even when the row has them.
  if (!isLocked) {
    p.uti = uti;
    p.width = width;
    p.height = height;
    p.ocrText = ocrText;
  }
  return p;
}

// The walk's statements, past the last one tried (?1) when `after`, at most ?2 rows each: the
// dirty attachments not set aside for their generation, and those set aside that their note's
// text let go.
const std::vector<std::string>& walkSQL(bool after) {
  // Each part reads an index that holds only the rows it may pick: the set-aside attachments,
  // however many, are not walked on every call.
  static const auto make = [](bool bounded) {
    // An attachment with a row in the outbox is skipped until that row is gone, whatever its dirty
    // generation.
    const std::string outbox =
        "  AND NOT EXISTS(SELECT 1 FROM sync_outbox o WHERE o.entityType='attachment' AND "
        "o.localId=d.localId)\n";
    // IS NOT treats NULL as a plain value, so a row never set aside (NULL against generation 3) is
    // picked, one set aside at 3 is not, and a later mark to 4 makes it eligible again. INDEXED BY
    // makes the statement fail to prepare if the named index is missing or unusable, so these
    // queries and the schema must change together.
    return std::vector<std::string>{
        "SELECT d.localId FROM sync_dirty d INDEXED BY sync_dirty_to_prepare\n"
        "WHERE d.entityType='attachment' AND d.tombstone=0\n"
        "  AND d.setAsideGeneration IS NOT d.generation" +
            std::string(bounded ? " AND d.localId>?1\n" : "\n") + outbox +
            "ORDER BY d.localId LIMIT ?2",
        // Set aside, yet its note's text let it go: tried again, as it may be gone by now.
        "SELECT d.localId FROM attachment a INDEXED BY attachment_let_go\n"
        "CROSS JOIN sync_dirty d ON d.entityType='attachment' AND d.localId=a.id\n"
        "WHERE a.deletedAt IS NOT NULL AND d.tombstone=0\n"
        "  AND d.setAsideGeneration IS d.generation" +
            std::string(bounded ? " AND a.id>?1\n" : "\n") + outbox + "ORDER BY a.id LIMIT ?2"};
  };
  // The unbounded texts leave out ?1 but keep the limit as ?2, so the caller binds the limit at
  // the same position in both forms.
  static const std::vector<std::string> bounded = make(true), unbounded = make(false);
  return after ? bounded : unbounded;
}

}  // namespace

SyncAttachmentPreparer::SyncAttachmentPreparer(AppDatabase database, AppPaths paths,
                                               std::string accountID, SymmetricKey vaultKey)
    : database_(std::move(database)),
      paths_(std::move(paths)),
      accountID_(std::move(accountID)),
      vaultKey_(std::move(vaultKey)) {
  // The account id becomes part of the associated data of every blob and descriptor sealed here,
  // so a malformed one is refused at construction.
  SyncWire::validateIdentifier(accountID_);
}

// Blob and descriptor are sealed under the same key, and the suffix gives the descriptor its own
// context. One can therefore not be opened in place of the other, and sealing and opening must
// both go through this function.
std::string SyncAttachmentPreparer::descriptorContext(std::string_view associatedData) {
  std::string context(associatedData);
  context.append(descriptorSuffix);
  return context;
}

// Judges by names and size alone, without touching the disk or the database. A size of exactly
// maxFileBytes passes.
bool SyncAttachmentPreparer::canBePrepared(std::string_view attachmentID, std::string_view noteID,
                                           std::string_view filename, bool isLocked,
                                           std::int64_t fileBytes) noexcept {
  if (fileBytes > maxFileBytes) return false;
  if (!SyncWire::isValidIdentifier(attachmentID) || !SyncWire::isValidIdentifier(noteID))
    return false;
  if (!AttachmentFiles::isValidFilename(filename) || filename.starts_with('.')) return false;
  // In a locked note the file must be named after its attachment: id "abc" is accepted as
  // "abc.mch" and refused as "photo.png".
  return !isLocked || filename == std::string(attachmentID) + ".mch";
}

// Covers live attachments of a locked note that is about to be sent, where the last known wire
// entity is a tombstone and no dirty row exists. Without a new dirty row the walk would never pick
// them, and the note would go out while its attachments stay deleted remotely.
void SyncAttachmentPreparer::resendRemovedOfLockedNotes() const {
  const std::vector<std::string> removed = database_.read([&](Connection& c) {
    std::vector<std::string> ids;
    auto rows = c.prepare(
        "SELECT a.id, s.wireEntity FROM sync_dirty d JOIN note n ON n.id=d.localId AND n.isLocked\n"
        "JOIN attachment a ON a.noteId=n.id AND a.deletedAt IS NULL\n"
        "JOIN sync_shadow s ON s.entityType='attachment' AND s.entityId=a.id\n"
        "WHERE d.entityType='note' AND d.tombstone=0 AND NOT EXISTS(SELECT 1 FROM sync_dirty o\n"
        "  WHERE o.entityType='attachment' AND o.localId=a.id)");
    // The tombstone flag sits inside the encoded wire entity, out of reach of SQL, so each
    // candidate is decoded here.
    while (rows.step())
      if (SyncEntity::fromWire(rows.columnBytes(1)).mutation.tombstone)
        ids.push_back(rows.columnText(0));
    return ids;
  });
  if (removed.empty()) return;
  // This is a separate transaction from the read, so the statement checks again that the
  // attachment is live. DO NOTHING keeps the generation of a row that was marked in between.
  database_.write([&](Connection& c) {
    for (const std::string& id : removed)
      c.execute(
          "INSERT INTO sync_dirty(entityType,localId,generation,tombstone) SELECT "
          "'attachment',id,1,0 FROM attachment WHERE id=? AND deletedAt IS NULL "
          "ON CONFLICT(entityType,localId) DO NOTHING",
          id);
  });
}

// Returns how many attachments were prepared, not how many were tried. Successive calls move
// through the dirty list by way of scanAfter_, so a batch full of failures does not keep later ids
// from their turn.
int SyncAttachmentPreparer::prepareAll(int batchSize, std::stop_token stop) {
  std::lock_guard lock(mutex_);
  resendRemovedOfLockedNotes();
  const int limit = std::clamp(batchSize, 1, kMaxBatch);
  auto fetch = [&] {
    return database_.read([&](Connection& c) {
      // Both parts in id order past the last one tried; the first `limit` of the two together.
      std::vector<std::string> ids;
      for (const std::string& sql : walkSQL(scanAfter_.has_value())) {
        auto rows = c.prepare(sql);
        if (scanAfter_) rows.bind(1, *scanAfter_);
        rows.bind(2, static_cast<std::int64_t>(limit));
        while (rows.step()) ids.push_back(rows.columnText(0));
      }
      // Each part may return up to the limit, so the two are merged and cut. With a limit of 2,
      // parts {a, d} and {b, c} give {a, b}. Without the cut the cursor could move to d and pass
      // over an id between c and d that the second part's limit had held back.
      std::sort(ids.begin(), ids.end());
      if (ids.size() > static_cast<std::size_t>(limit)) ids.resize(limit);
      return ids;
    });
  };
  std::vector<std::string> ids = fetch();
  // Nothing is left past the cursor, so the walk starts over from the lowest id within the same
  // call. With no cursor set, an empty result already means there is no work.
  if (ids.empty() && scanAfter_) {
    scanAfter_.reset();
    ids = fetch();
  }
  int prepared = 0;
  // Recorded together at the end: a thousand missing files cost one commit, not one each.
  std::vector<std::pair<std::string, SetAside>> asides;
  const auto recordAsides = [&] {
    if (asides.empty()) return;
    database_.write([&](Connection& c) {
      for (const auto& [id, aside] : asides) {
        if (aside.gone)
          removeGone(c, id, aside);
        else
          setAsideIn(c, id, aside);
      }
    });
  };
  try {
    for (const std::string& id : ids) {
      throwIfCancelled(stop);
      // Moved before the attempt, so an attachment that throws is still passed and the next call
      // goes on after it.
      scanAfter_ = id;
      SetAside aside;
      try {
        if (prepareLocked(id, {}, {}, stop, &aside)) ++prepared;
      } catch (const SyncQueueError& error) {
        // Other kinds, such as sync not being enabled for this account, concern the whole run and
        // end it.
        if (error.kind() != SyncQueueError::Kind::snapshotUnavailable) throw;
        // A file that is not there is not looked for again on every step; one that was busy
        // is.
        if (aside.unreadable) asides.emplace_back(id, aside);
      } catch (const SyncProtocolError& error) {
        // Refused for good (too large, or the payload's rules): one such attachment must not
        // hold back every other one, run after run. It stays dirty and counts as unavailable.
        Log::of("sync").error("attachment " + id + " cannot be sent: " + error.what());
        asides.emplace_back(id, aside);
      } catch (const AttachmentFiles::FileError& error) {
        Log::of("sync").error("attachment " + id + " cannot be sent: " + error.what());
        asides.emplace_back(id, aside);
      }
    }
  } catch (...) {
    // What was found before the stop is not looked at again either.
    try {
      // A failure to record is swallowed so that the caller receives the exception that stopped
      // the run. The attachments concerned then merely get tried again.
      recordAsides();
    } catch (...) {
    }
    throw;
  }
  recordAsides();
  return prepared;
}

void SyncAttachmentPreparer::removeGone(Connection& c, const std::string& attachmentID,
                                        const SetAside& aside) {
  // No generation means the attempt ended before a snapshot existed, so there is no state to
  // compare with.
  if (!aside.generation) return;
  // The attachment may have been linked again or marked anew since the file was found missing.
  // Requiring deletedAt and the same generation in the deleting statement itself leaves such a row
  // in place.
  c.execute(
      "DELETE FROM attachment WHERE id=?1 AND deletedAt IS NOT NULL AND EXISTS(SELECT 1 FROM "
      "sync_dirty WHERE entityType='attachment' AND localId=?1 AND generation=?2 AND tombstone=0)",
      attachmentID, *aside.generation);
}

void SyncAttachmentPreparer::setAsideIn(Connection& c, const std::string& attachmentID,
                                        const SetAside& aside) {
  if (!aside.generation) return;
  // The mark holds for one generation only: if the row has moved on, nothing is updated and the
  // walk picks the newer change up.
  c.execute(
      "UPDATE sync_dirty SET setAsideGeneration=?,setAsideStamp=? WHERE "
      "entityType='attachment' AND localId=? AND generation=?",
      *aside.generation, aside.stamp, attachmentID, *aside.generation);
}

// Frees set-aside attachments whose file looks different from when they were refused, and returns
// how many were found. It prepares nothing itself; the next prepareAll does that.
int SyncAttachmentPreparer::reconsiderSetAside(std::stop_token stop) {
  std::lock_guard lock(mutex_);
  struct Row {
    std::string id;
    std::int64_t generation;
  };
  // IS NOT keeps rows whose stamp is NULL, which a plain inequality would drop. The LEFT JOIN
  // keeps dirty rows whose attachment row no longer exists.
  static const std::string kSetAside =
      "SELECT d.localId,d.generation,d.setAsideStamp,a.noteId,a.filename FROM sync_dirty d\n"
      "LEFT JOIN attachment a ON a.id=d.localId\n"
      "WHERE " +
      std::string(kSyncDirtySendOrder) + "=" + std::to_string(kSyncDirtySetAside) +
      " AND d.setAsideStamp IS NOT ?";
  AttachmentFileStamps stamps(paths_);
  const std::vector<Row> changed = database_.read([&](Connection& c) {
    std::vector<Row> rows;
    auto statement = c.prepare(kSetAside);
    // Those whose note's folder is still missing are unchanged without a look at each.
    statement.bindAll(stamps.missingFolderStamp());
    while (statement.step()) {
      throwIfCancelled(stop);
      // A NULL stamp counts as changed. With no attachment row there is no file to look at, so
      // only the stored word "gone" counts as unchanged; otherwise the note id and filename are
      // used to compare the stamp with the disk.
      const bool unchanged =
          !statement.isNull(2) &&
          (statement.isNull(3) ? statement.columnText(2) == "gone"
                               : stamps.unchanged(statement.columnText(3), statement.columnText(4),
                                                  statement.columnText(2)));
      if (!unchanged) rows.push_back({statement.columnText(0), statement.columnInt64(1)});
    }
    return rows;
  });
  if (changed.empty()) return 0;
  database_.write([&](Connection& c) {
    // Rows marked again since the read have another generation and are left alone; the count
    // returned still includes them.
    for (const Row& row : changed)
      c.execute(
          "UPDATE sync_dirty SET setAsideGeneration=NULL,setAsideStamp=NULL WHERE "
          "entityType='attachment' AND localId=? AND generation=?",
          row.id, row.generation);
  });
  return static_cast<int>(changed.size());
}

// Prepares one attachment and passes failures on to the caller without setting it aside. False
// means there was no live dirty row to prepare.
bool SyncAttachmentPreparer::prepareAttachment(const std::string& attachmentID,
                                               const PreWriteStep& preWrite,
                                               const BlobVerifier& verifier, std::stop_token stop) {
  std::lock_guard lock(mutex_);
  return prepareLocked(attachmentID, preWrite, verifier, stop);
}

bool SyncAttachmentPreparer::prepareOrRemoveGone(const std::string& attachmentID,
                                                 std::stop_token stop) {
  std::lock_guard lock(mutex_);
  SetAside aside;
  try {
    return prepareLocked(attachmentID, {}, {}, stop, &aside);
  } catch (const SyncQueueError& error) {
    // Only a missing file that the text of an unlocked note let go leads to removal; a busy note
    // or any other error goes to the caller.
    if (error.kind() != SyncQueueError::Kind::snapshotUnavailable || !aside.gone) throw;
  }
  database_.write([&](Connection& c) { removeGone(c, attachmentID, aside); });
  return true;
}

// Reads everything the payload depends on in one transaction. Nullopt means nothing to send: the
// row, its note or its dirty mark is missing, or the mark is a tombstone. It also runs inside the
// final write, so its account and busy checks apply again there.
std::optional<SyncAttachmentPreparer::Snapshot> SyncAttachmentPreparer::loadSnapshot(
    const std::string& attachmentID, Connection& c) const {
  auto account = c.prepare("SELECT accountId FROM sync_control WHERE enabled=1");
  // A library that sync has left, or that now belongs to another account, must not receive data
  // sealed for this one.
  if (!account.step() || account.isNull(0) || account.columnText(0) != accountID_)
    throw SyncQueueError::notEnabled();
  auto row = c.prepare(
      "SELECT a.*,n.isLocked,d.generation FROM attachment a JOIN note n ON n.id=a.noteId\n"
      "JOIN sync_dirty d ON d.entityType='attachment' AND d.localId=a.id\n"
      "WHERE a.id=? AND d.tombstone=0");
  row.bindAll(attachmentID);
  if (!row.step()) return std::nullopt;
  Snapshot s;
  s.id = row.column<std::string>("id");
  s.noteId = row.column<std::string>("noteId");
  s.filename = row.column<std::string>("filename");
  s.generation = row.column<std::int64_t>("generation");
  s.createdAt = millisecondsSinceEpoch(row.column<Timestamp>("createdAt"));
  s.updatedAt = millisecondsSinceEpoch(row.column<Timestamp>("updatedAt"));
  s.isLocked = row.column<bool>("isLocked");
  s.uti = row.column<std::optional<std::string>>("uti");
  s.width = row.column<std::optional<std::int64_t>>("width");
  s.height = row.column<std::optional<std::int64_t>>("height");
  s.ocrText = row.column<std::optional<std::string>>("ocrText");
  s.letGo = row.column<std::optional<std::string>>("deletedAt").has_value();
  const std::optional<bool> busy = c.selectOne<bool>(
      "SELECT EXISTS(SELECT 1 FROM privacy_transition WHERE noteId=?) OR EXISTS(SELECT 1 FROM "
      "staging_batch WHERE noteId=?)",
      s.noteId, s.noteId);
  // During a lock or unlock, or while a batch is staged for the note, file and row may not belong
  // together. No answer from the query counts as busy.
  if (busy.value_or(true)) throw SyncQueueError::snapshotUnavailable();
  return s;
}

// Offers an earlier blob if the file fingerprint and every payload field still agree. It does not
// look at the blob file itself; prepareLocked verifies that afterwards.
std::optional<SyncAttachmentPreparer::CachedBlob> SyncAttachmentPreparer::reusableCachedBlob(
    const Snapshot& snapshot, const std::string& fingerprint, Connection& c) const {
  auto row = c.prepare(
      "SELECT c.generation,c.fingerprint,c.encryptedDescriptor,b.localPath,c.blobHash,b.byteSize "
      "FROM sync_attachment_cache c\n"
      "JOIN sync_blob_state b ON b.hash=c.blobHash WHERE c.attachmentId=?");
  row.bindAll(snapshot.id);
  if (!row.step()) return std::nullopt;
  // Generation 0 is the version the service holds: the unchanged file of a settled picture
  // marked again (another picture staged in its note) goes out without a second upload.
  const std::int64_t generation = row.columnInt64(0);
  // A row prepared at generation 4 is no use to a snapshot at 5, while a row at 0 passes if the
  // fingerprint matches. A NULL localPath means there is no local blob file to send.
  if ((generation != snapshot.generation && generation != 0) || row.columnText(1) != fingerprint ||
      row.isNull(3))
    return std::nullopt;
  CachedBlob cached{row.columnText(3), row.columnText(4), row.columnInt64(5),
                    bytesText(row.columnBytes(2))};
  std::pair<std::string, SyncAttachmentPayload> opened;
  try {
    opened = openDescriptor(
        cached.encryptedDescriptor, vaultKey_,
        SyncWire::associatedData(accountID_, SyncEntityType::attachment, snapshot.id));
  } catch (const SyncQueueError&) {
    // A descriptor that cannot be opened, for instance under a changed key, is a cache miss and
    // leads to a fresh encryption.
    return std::nullopt;
  } catch (const SyncProtocolError&) {
    return std::nullopt;
  }
  SyncAttachmentPayload rebuilt = payloadOf(
      snapshot.id, snapshot.noteId, snapshot.filename, snapshot.isLocked, snapshot.createdAt,
      snapshot.updatedAt, snapshot.uti, snapshot.width, snapshot.height, snapshot.ocrText);
  rebuilt.blobHash = cached.blobHash;
  rebuilt.cipherBytes = cached.byteSize;
  // File size and hash are taken from the old descriptor, since the matching fingerprint stands
  // for unchanged content.
  rebuilt.fileBytes = opened.second.fileBytes;
  rebuilt.fileHash = opened.second.fileHash;
  // Comparing the encoded text catches any changed field, for example a new filename or recognised
  // text over the same file. It relies on the encoder giving the same bytes for the same payload.
  if (makeSyncJSONEncoder().encode(toJSON(rebuilt)) != opened.first) return std::nullopt;
  return cached;
}

// Call this inside the write transaction, before any row is changed: throwing there rolls the
// write back.
void SyncAttachmentPreparer::checkUnchanged(const Snapshot& snapshot, int fd,
                                            const std::string& fingerprint, Connection& c) const {
  std::optional<Snapshot> again = loadSnapshot(snapshot.id, c);
  if (!again || *again != snapshot) throw SyncQueueError::snapshotUnavailable();
  if (fileFingerprint(fd) != fingerprint) throw SyncQueueError::snapshotUnavailable();
  // The open descriptor follows the old inode, so it would not notice that another file has taken
  // the name. Opening by name again does.
  UniqueFd byName = openAttachmentFile(paths_, snapshot.noteId, snapshot.filename);
  if (fileFingerprint(byName.get()) != fingerprint) throw SyncQueueError::snapshotUnavailable();
}

// The caller must hold mutex_. Returns false if there is nothing to prepare, true once the
// generation is marked prepared, and throws otherwise.
bool SyncAttachmentPreparer::prepareLocked(const std::string& attachmentID,
                                           const PreWriteStep& preWrite,
                                           const BlobVerifier& verifier, std::stop_token stop,
                                           SetAside* setAside) {
  // If this throws because the note is busy, setAside is still blank, so prepareAll records
  // nothing and the attachment is tried again later.
  const std::optional<Snapshot> snapshot =
      database_.read([&](Connection& c) { return loadSnapshot(attachmentID, c); });
  if (!snapshot) return false;
  // Taken before the file is opened: a file put back after a failed open changes it.
  if (setAside) {
    setAside->generation = snapshot->generation;
    setAside->stamp = AttachmentFileStamps(paths_).of(snapshot->noteId, snapshot->filename);
  }
  UniqueFd file;
  std::string fingerprint;
  try {
    file = openAttachmentFile(paths_, snapshot->noteId, snapshot->filename);
    fingerprint = fileFingerprint(file.get());
  } catch (const SyncQueueError&) {
    if (setAside) {
      setAside->unreadable = true;
      // A locked note's text cannot be read here to tell whether it links the file again.
      setAside->gone = snapshot->letGo && !snapshot->isLocked;
    }
    throw;
  }

  const std::optional<CachedBlob> cached =
      database_.read([&](Connection& c) { return reusableCachedBlob(*snapshot, fingerprint, c); });
  if (cached) {
    std::optional<SyncVerifiedBlob> verified;
    try {
      verified = verifier
                     ? verifier(paths_.root, cached->localPath, cached->blobHash, cached->byteSize)
                     : openVerifiedBlobFile(paths_.root, cached->localPath, cached->blobHash,
                                            cached->byteSize, stop);
    } catch (const Cancelled&) {
      // Caught ahead of the general handler, which would otherwise take a cancellation for a bad
      // blob and start encrypting.
      throw;
    } catch (const std::exception&) {
      // Any other failure means the cached blob is missing or damaged, and the code falls through
      // to encrypt anew.
      throwIfCancelled(stop);
    }
    if (verified) {
      // Runs after the slow work and before the transaction, so changes it makes are seen by
      // checkUnchanged.
      if (preWrite) preWrite();
      database_.write([&](Connection& c) {
        checkUnchanged(*snapshot, file.get(), fingerprint, c);
        // The cache row was read in an earlier transaction. Comparing the sealed descriptor again
        // ensures that the row being moved to this generation is the one whose blob was verified.
        const std::optional<Bytes> descriptor = c.selectOne<Bytes>(
            "SELECT encryptedDescriptor FROM sync_attachment_cache WHERE attachmentId=? AND "
            "generation IN (0,?) AND fingerprint=?",
            snapshot->id, snapshot->generation, fingerprint);
        if (!descriptor || bytesText(*descriptor) != cached->encryptedDescriptor)
          throw SyncQueueError::snapshotUnavailable();
        // A row at generation 0 takes the snapshot's generation here, because cachedPayload looks
        // the descriptor up by exact generation.
        c.execute("UPDATE sync_attachment_cache SET generation=? WHERE attachmentId=?",
                  snapshot->generation, snapshot->id);
        // Stores the path at which verification found the blob, unless the row's path has changed
        // since it was read.
        c.execute("UPDATE sync_blob_state SET localPath=? WHERE hash=? AND localPath=?",
                  verified->relativePath, cached->blobHash, cached->localPath);
        markPrepared(c, snapshot->id, snapshot->generation);
      });
      return true;
    }
  }

  // Refused before a byte is encrypted; the reader below enforces the same bound should the
  // file grow meanwhile.
  if (fileSize(file.get()) > maxFileBytes)
    throw SyncProtocolError::invalidPayload("the attachment is too large to sync");
  const fs::path folder = createSyncCacheFolder(paths_.root, kSyncBlobsFolder);
  // Each attempt writes under a fresh name, so it never overwrites a blob that a database row
  // still refers to.
  const std::string blobName = newUUIDv7(std::chrono::system_clock::now()) + ".mch";
  const fs::path destination = folder / blobName;
  BlobFileGuard guard(destination);
  const std::string associatedData =
      SyncWire::associatedData(accountID_, SyncEntityType::attachment, snapshot->id);

  Sha256 plaintextDigest;
  std::int64_t plaintextBytes = 0;
  // The file is read once, and the same pieces feed the cipher, the digest and the byte count, so
  // the payload describes exactly the bytes that were encrypted.
  ChunkedCipher::encrypt(destination, vaultKey_, associatedData, [&]() -> std::string {
    throwIfCancelled(stop);
    std::string piece = ChunkedCipher::readChunk(file.get(), destination);
    plaintextBytes += static_cast<std::int64_t>(piece.size());
    if (plaintextBytes > maxFileBytes)
      throw SyncProtocolError::invalidPayload("the attachment is too large to sync");
    plaintextDigest.update(piece);
    return piece;
  });
  // Writes made to the file during the read could leave a mix of old and new content in the blob;
  // a changed fingerprint discards it through the guard.
  if (fileFingerprint(file.get()) != fingerprint) throw SyncQueueError::snapshotUnavailable();
  // This hash covers the encrypted file and names the blob, unlike fileHash below, which covers
  // the plain content.
  const auto [blobHash, cipherBytes] = sha256OfFile(destination, stop);

  SyncAttachmentPayload payload = payloadOf(
      snapshot->id, snapshot->noteId, snapshot->filename, snapshot->isLocked, snapshot->createdAt,
      snapshot->updatedAt, snapshot->uti, snapshot->width, snapshot->height, snapshot->ocrText);
  payload.blobHash = blobHash;
  payload.cipherBytes = static_cast<std::int64_t>(cipherBytes);
  payload.fileBytes = plaintextBytes;
  payload.fileHash = hexDigest(plaintextDigest.digest());
  // Checked before any row is written, so a payload that breaks the rules leaves no trace in the
  // database and its blob file is removed.
  SyncAttachmentPayload::validate(payload);
  const std::string descriptor = NoteCipher::seal(makeSyncJSONEncoder().encode(toJSON(payload)),
                                                  vaultKey_, descriptorContext(associatedData));

  if (preWrite) preWrite();
  database_.write([&](Connection& c) {
    checkUnchanged(*snapshot, file.get(), fingerprint, c);
    // Recorded before the cache row that refers to this hash. The path is stored relative to the
    // library root.
    c.execute("INSERT INTO sync_blob_state(hash,localPath,byteSize) VALUES(?,?,?)",
              payload.blobHash, std::string(kSyncBlobsFolder) + "/" + blobName,
              payload.cipherBytes);
    // There is one cache row per attachment, so a new blob replaces the reference to the former
    // one; the former blob's own row is not touched here.
    c.execute(
        "INSERT INTO "
        "sync_attachment_cache(attachmentId,generation,fingerprint,encryptedDescriptor,blobHash) "
        "VALUES(?,?,?,?,?)\n"
        "ON CONFLICT(attachmentId) DO UPDATE SET "
        "generation=excluded.generation,fingerprint=excluded.fingerprint,\n"
        "  encryptedDescriptor=excluded.encryptedDescriptor,blobHash=excluded.blobHash",
        snapshot->id, snapshot->generation, fingerprint, bytesOf(descriptor), payload.blobHash);
    markPrepared(c, snapshot->id, snapshot->generation);
    // The attachment now has a new blob, so its note is marked to travel again in the same
    // transaction.
    markNoteDirty(c, snapshot->noteId);
  });
  // Reached only if the write did not throw; before this point the file has no committed row and
  // must go.
  guard.keep();
  return true;
}

// Returns the exact JSON that was sealed along with the decoded payload, since callers compare or
// send that text. Bad encryption, bad JSON and broken payload rules all end as
// snapshotUnavailable.
std::pair<std::string, SyncAttachmentPayload> SyncAttachmentPreparer::openDescriptor(
    std::string_view descriptor, const SymmetricKey& vaultKey, std::string_view associatedData) {
  try {
    std::string json = NoteCipher::open(descriptor, vaultKey, descriptorContext(associatedData));
    SyncAttachmentPayload payload = syncPayloadFromJSON<SyncAttachmentPayload>(parseSyncJSON(json));
    SyncAttachmentPayload::validate(payload);
    return {std::move(json), std::move(payload)};
  } catch (const CryptoError&) {
  } catch (const SyncDecodingError&) {
  } catch (const SyncProtocolError&) {
  } catch (const AttachmentFiles::FileError&) {
  }
  throw SyncQueueError::snapshotUnavailable();
}

// Nullopt says the attachment row no longer exists; a missing or unreadable cache entry throws
// instead. Asking for a generation that was not prepared is therefore an error, not an empty
// answer.
std::optional<SyncLoadedPayload> SyncAttachmentPreparer::cachedPayload(
    const std::string& attachmentID, Connection& c, std::string_view accountID,
    const SymmetricKey& vaultKey, std::int64_t generation) {
  const std::optional<bool> exists =
      c.selectOne<bool>("SELECT EXISTS(SELECT 1 FROM attachment WHERE id=?)", attachmentID);
  if (!exists.value_or(false)) return std::nullopt;
  auto row = c.prepare("SELECT * FROM sync_attachment_cache WHERE attachmentId=? AND generation=?");
  row.bindAll(attachmentID, generation);
  if (!row.step()) throw SyncQueueError::snapshotUnavailable();
  const std::string blobHash = row.column<std::string>("blobHash");
  auto [json, payload] =
      openDescriptor(bytesText(row.column<Bytes>("encryptedDescriptor")), vaultKey,
                     SyncWire::associatedData(accountID, SyncEntityType::attachment, attachmentID));
  // The sealed payload must name the same attachment and blob as the row around it, or the
  // descriptor would be sent with another blob's hash.
  if (payload.id != attachmentID || payload.blobHash != blobHash)
    throw SyncQueueError::snapshotUnavailable();
  return SyncLoadedPayload{std::move(json), {blobHash}};
}

// Copies a blob into the download folder under its hash and returns it verified. The content first
// goes to a partial file, so the final name appears only once the hash and size have matched.
SyncVerifiedBlob SyncAttachmentPreparer::cacheBlobFile(const fs::path& source, const fs::path& root,
                                                       std::string_view expectedHash,
                                                       std::int64_t expectedSize,
                                                       std::stop_token stop) {
  // The hash becomes a file name below, so its form is checked before any path is built from it.
  SyncWire::validateHash(expectedHash);
  const fs::path resolvedRoot = fs::canonical(root);
  const fs::path folder = resolvedRoot / std::string(kSyncDownloadsFolder);
  std::error_code missing;
  // The root is already resolved, so a real folder resolves to itself, while a link resolves
  // elsewhere and is refused. The folder may not exist yet, which weakly_canonical accepts.
  const fs::path resolvedFolder = fs::weakly_canonical(folder, missing);
  if (!missing && resolvedFolder != folder)
    throw SyncProtocolError::invalidPayload("the download folder is a link");
  createSyncCacheFolder(resolvedRoot, kSyncDownloadsFolder);
  const std::string name(expectedHash);
  const fs::path destination = folder / name;
  // A blob already present is not copied again, but it still goes through the verification at the
  // end.
  if (!pathExistsNoFollow(destination)) {
    const std::string partialName = newUUIDText() + ".partial";
    const fs::path partial = folder / partialName;
    BlobFileGuard guard(partial);
    {
      UniqueFd from(openRegularFile(source, false));
      if (from.get() < 0) throw FileError("open", source, ENOENT);
      // O_EXCL and O_NOFOLLOW make the open fail rather than reuse an existing file or follow a
      // link, and mode 0600 keeps the copy to its owner.
      UniqueFd to(
          ::open(partial.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
      if (to.get() < 0) throw FileError("create", partial, errno);
      for (;;) {
        throwIfCancelled(stop);
        const std::string piece = ChunkedCipher::readChunk(from.get(), source);
        if (piece.empty()) break;
        writeAllBytes(to.get(), piece, partial);
      }
      // A crash after the rename must not leave a short file under the hash.
      if (::fsync(to.get()) != 0) throw FileError("sync", partial, errno);
      if (to.close() != 0) throw FileError("close", partial, errno);
    }
    // Hashes what was written, read back from the partial file, so an error in the copy is caught
    // as well as a wrong source.
    const auto [hash, size] = sha256OfFile(partial, stop);
    if (hash != expectedHash || static_cast<std::int64_t>(size) != expectedSize)
      throw SyncProtocolError::invalidPayload("the copied blob does not match its hash");
    // Losing the race to another copy of the same hash is fine: the destination exists, and the
    // guard removes this partial. After a successful rename the partial name is free, so the guard
    // finds nothing to remove.
    if (!renameExclusive(partial, destination) && !pathExistsNoFollow(destination))
      throw FileError("rename", partial, EEXIST);
    // Syncing the file does not cover its directory entry; this makes the new name last through a
    // crash.
    fsyncDirectory(folder);
  }
  return openVerifiedBlobFile(resolvedRoot, std::string(kSyncDownloadsFolder) + "/" + name,
                              expectedHash, expectedSize, stop);
}

}  // namespace kivo
