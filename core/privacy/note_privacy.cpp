// The operations of NotePrivacy that need the note store; the guards that lower layers run are
// in db/note_privacy.cpp.
#include "db/note_privacy.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <system_error>

#include "attachments/attachment_files.h"
#include "attachments/batch_lock.h"
#include "backup/library_backup.h"
#include "crypto/note_cipher.h"
#include "db/log_scrub_mark.h"
#include "db/note_indexer.h"
#include "focus/focus_card.h"
#include "foundation/clock.h"
#include "foundation/durable_file.h"
#include "foundation/error.h"
#include "foundation/filename_key.h"
#include "foundation/folder_handle.h"
#include "foundation/log.h"
#include "foundation/uuid_text.h"
#include "parser/note_parser.h"
#include "privacy/locked_note_access.h"
#include "privacy/locked_note_payload.h"
#include "store/note_store.h"

namespace fs = std::filesystem;

namespace kivo {
namespace {

constexpr int kCleanupLockAttempts = 50;
// A fifth cleanupPending is thrown on and not waited out, so the delay comes at most four times: 4
// × 200 ms = 800 ms, besides the time each run spends on the cleanup lock.
constexpr int kFinishAttempts = 5;
constexpr std::chrono::milliseconds kFinishRetryDelay{200};

NotePrivacyError privacyError(NotePrivacyError::Kind kind) { return NotePrivacyError(kind); }

// Both folders opened without following a link; nullopt when either is missing. A link in
// either place is refused: nothing of the note is listed or removed through a link planted in
// the library, nor through one swapped in after the folder was opened.
std::optional<FolderHandle> openNoteFolder(const FolderHandle& parent, const std::string& noteId) {
  try {
    return parent.childIfExists(noteId);
  } catch (const FileError& error) {
    // ELOOP and ENOTDIR mean that something other than a real folder stands at this name. Other
    // errors, such as missing permission, are passed on unchanged, so they are not mistaken for
    // bad note data.
    if (error.code() == ELOOP || error.code() == ENOTDIR)
      throw privacyError(NotePrivacyError::Kind::invalidPayload);
    throw;
  }
}

std::optional<FolderHandle> openLibraryFolder(const fs::path& folder) {
  try {
    return FolderHandle::openIfExists(folder);
  } catch (const FileError& error) {
    if (error.code() == ELOOP || error.code() == ENOTDIR)
      throw privacyError(NotePrivacyError::Kind::invalidPayload);
    throw;
  }
}

// Both cleanup methods ask this before they remove anything and answer cleanupPending while a
// batch is recorded for the note.
bool hasStagingBatch(const AppDatabase& database, const std::string& noteId) {
  return database.read([&](Connection& c) {
    return c.selectOne<std::int64_t>("SELECT EXISTS(SELECT 1 FROM staging_batch WHERE noteId = ?)",
                                     noteId)
               .value_or(0) == 1;
  });
}

// Runs tasks where they are posted, so a clock can wake a waiting thread.
class InlineExecutor final : public MainExecutor {
 public:
  ~InlineExecutor() override { retire(); }
  void post(std::function<void()> task) override { task(); }
  // Reports that no thread is its own, although post runs the task directly on the thread that
  // calls it.
  bool isCurrent() const override { return false; }
};

// Waits `delay` on the clock's continuous time; Cancelled when `stop` is requested first.
void waitOn(Clock& clock, std::chrono::milliseconds delay, const std::stop_token& stop) {
  struct Wake {
    std::mutex mutex;
    std::condition_variable_any condition;
    bool fired = false;
  };
  // Shared with the timer's task, so the mutex and the flag outlive this call if the task is still
  // running when the wait ends.
  auto wake = std::make_shared<Wake>();
  static InlineExecutor executor;
  Timer timer = clock.schedule(delay, executor, [wake] {
    std::lock_guard lock(wake->mutex);
    wake->fired = true;
    wake->condition.notify_all();
  });
  // Declared after the timer and therefore released before the timer is destroyed, so a task
  // waiting for the mutex can finish.
  std::unique_lock lock(wake->mutex);
  // The flag covers a timer that fires before the wait begins, as well as wakeups without cause.
  // The wait returns false only when stop was requested and the timer has not fired.
  if (!wake->condition.wait(lock, stop, [&] { return wake->fired; })) throw Cancelled();
}

// Guards cleanupLockPause, which can be replaced while another thread finishes a transition.
std::mutex pauseMutex;
BatchLock::Pause cleanupLockPause = BatchLock::sleepPause;

}  // namespace

void NotePrivacy::setLockPause(std::function<void(std::chrono::milliseconds)> pause) {
  std::lock_guard lock(pauseMutex);
  // An empty function brings back the sleeping pause, so the stored one can always be called.
  cleanupLockPause = pause ? std::move(pause) : BatchLock::Pause(BatchLock::sleepPause);
}

NotePrivacy::NotePrivacy(const NoteStore& store)
    : store_(std::make_shared<const NoteStore>(store)) {}

// ---- the password

bool NotePrivacy::hasPassword() const { return envelope().has_value(); }

bool NotePrivacy::passwordArrivedBySync() const {
  return store_->db().read([](Connection& c) { return passwordArrivedBySync(c); });
}

std::optional<CryptoEnvelope> NotePrivacy::envelope() const {
  return store_->db().read([](Connection& c) { return storedEnvelope(c); });
}

std::shared_ptr<LockedNoteAccess> NotePrivacy::setPassword(const std::string& password) const {
  // The envelope is created and encoded before the write begins, so the database is not held
  // during that work.
  auto [created, key] = CryptoEnvelope::create(password);
  const std::string json = created.encode();
  store_->write([&](Connection& c) {
    // Checked in the same write as the insert: of two callers setting a password at once, the
    // second finds the first one's envelope and fails instead of replacing it.
    if (c.selectOne<std::int64_t>("SELECT EXISTS(SELECT 1 FROM crypto_envelope)").value_or(0) == 1)
      throw privacyError(NotePrivacyError::Kind::passwordAlreadySet);
    c.execute("INSERT INTO crypto_envelope(id, envelope) VALUES(1, ?)",
              Bytes(json.begin(), json.end()));
    forgetPasswordArrivedBySync(c);
  });
  return std::make_shared<LockedNoteAccess>(*store_, key, created);
}

// Wraps the same vault key under the new password. Only the envelope row changes, so sealed notes
// stay as they are and need no new encryption.
void NotePrivacy::changePassword(const std::string& oldPassword,
                                 const std::string& newPassword) const {
  auto current = envelope();
  if (!current) throw privacyError(NotePrivacyError::Kind::passwordNotSet);
  const CryptoEnvelope rewrapped = CryptoEnvelope::rewrap(*current, oldPassword, newPassword);
  const std::string json = rewrapped.encode();
  store_->write([&](Connection& c) {
    auto stored = storedEnvelope(c);
    // The envelope was read before the write. If it was replaced or removed since then, writing
    // the rewrapped one would undo that change, so the call ends with accessRevoked.
    if (!stored || *stored != *current) throw privacyError(NotePrivacyError::Kind::accessRevoked);
    c.execute("UPDATE crypto_envelope SET envelope = ? WHERE id = 1",
              Bytes(json.begin(), json.end()));
    forgetPasswordArrivedBySync(c);
  });
}

std::shared_ptr<LockedNoteAccess> NotePrivacy::unlock(const std::string& password) const {
  auto stored = envelope();
  if (!stored) throw privacyError(NotePrivacyError::Kind::passwordNotSet);
  SymmetricKey key = CryptoEnvelope::openVaultKey(*stored, password);
  if (passwordArrivedBySync()) {
    // Only the envelope the password opened becomes this device's: one sync brought meanwhile
    // keeps its mark.
    store_->write([&](Connection& c) {
      if (storedEnvelope(c) == stored) forgetPasswordArrivedBySync(c);
    });
  }
  // The access is given the envelope that the password opened, not whichever one is stored by now.
  return std::make_shared<LockedNoteAccess>(*store_, key, *stored);
}

// Returns true when the key opened a locked note and false when there was none to try it on. A
// wrong key does not give false: the exception from opening the note passes through.
bool NotePrivacy::probeKey(const SymmetricKey& key, const CryptoEnvelope& given) const {
  return store_->db().read([&](Connection& c) {
    auto stored = storedEnvelope(c);
    if (!stored || *stored != given) throw privacyError(NotePrivacyError::Kind::accessRevoked);
    // The key must open what it is said to open: one locked note, when there is one.
    auto probe = Note::fetchAll(
        c, "SELECT * FROM note WHERE isLocked = 1 AND encryptedPayload IS NOT NULL LIMIT 1");
    if (probe.empty()) return false;
    const Bytes& box = *probe.front().encryptedPayload;
    // Only the opening matters here, so the payload is neither decoded nor checked. The plaintext
    // is wiped at once because nobody needs it.
    std::string plaintext =
        NoteCipher::open(std::string_view(reinterpret_cast<const char*>(box.data()), box.size()),
                         key, probe.front().id);
    wipe(plaintext);
    return true;
  });
}

std::shared_ptr<LockedNoteAccess> NotePrivacy::unlockWithKey(const SymmetricKey& key,
                                                             const CryptoEnvelope& given) const {
  // The result is ignored on purpose: with no locked note to try, the key is accepted unproven.
  // Callers that need proof use unlockWithProvenKey, which returns null in that case.
  probeKey(key, given);
  return std::make_shared<LockedNoteAccess>(*store_, key, given);
}

std::shared_ptr<LockedNoteAccess> NotePrivacy::unlockWithProvenKey(
    const SymmetricKey& key, const CryptoEnvelope& given) const {
  if (!probeKey(key, given)) return nullptr;
  return std::make_shared<LockedNoteAccess>(*store_, key, given);
}

// ---- transitions

void NotePrivacy::finishTransition(const std::string& noteId) const {
  // Finishes the file side of a lock or unlock that the database has already recorded. The steps
  // can be repeated, and the transition row is deleted last, so a throw at any point before that
  // leaves the row for another run.
  const AppPaths& paths = store_->paths();
  BatchLock::Pause pause;
  {
    // The pause is copied under the mutex and used after its release, so waiting for the cleanup
    // lock does not block setLockPause.
    std::lock_guard lock(pauseMutex);
    pause = cleanupLockPause;
  }
  // Held until the method returns, so the row is read and the files are removed by one holder of
  // the lock at a time.
  auto cleanupLock = BatchLock::acquire(paths.root / cleanupLockName, kCleanupLockAttempts, pause);
  if (!cleanupLock) throw NotePrivacyError::cleanupPending();

  struct Row {
    bool targetLocked;
    std::string filenames;
  };
  auto row = store_->db().read([&](Connection& c) -> std::optional<Row> {
    auto s = c.prepare("SELECT * FROM privacy_transition WHERE noteId = ?");
    s.bindAll(noteId);
    if (!s.step()) return std::nullopt;
    return Row{s.column<bool>("targetLocked"), s.column<std::string>("filenames")};
  });
  // No row means the transition was already finished, perhaps by the previous holder of the lock.
  if (!row) return;

  // Restore and sync write these rows too: the id becomes folder and file names below.
  try {
    AttachmentFiles::validateFilename(noteId);
  } catch (const AttachmentFiles::FileError&) {
    Log::of("app").error("privacy transition of note \"" + noteId +
                         "\": the note id is not a plain file name; the transition is kept");
    throw privacyError(NotePrivacyError::Kind::invalidPayload);
  }
  if (hasStagingBatch(store_->db(), noteId)) throw NotePrivacyError::cleanupPending();

  // Parsed before anything is removed, so a list that is not a JSON array of strings throws while
  // the files are still untouched. Names are compared by key on both sides, so a file spelled
  // differently from the list but with the same key is kept.
  std::set<std::string> keep;
  for (const auto& name : nlohmann::json::parse(row->filenames).get<std::vector<std::string>>())
    keep.insert(FilenameKey::make(name));

  if (const auto attachments = openLibraryFolder(paths.attachmentsURL())) {
    if (const auto folder = openNoteFolder(*attachments, noteId)) {
      for (const std::string& name : folder->names())
        if (!keep.contains(FilenameKey::make(name))) folder->removeTree(name);
    }
  }

  if (row->targetLocked) {
    // The files go first and the log last, so the log is emptied only after the other remnants
    // have been dealt with.
    purgeLockedRemnants(noteId);
    truncateLog();
  } else {
    if (const auto journal = openLibraryFolder(paths.journalURL())) {
      // After an unlock, a journal that still has content holds edits not yet in the note. It is
      // kept and the transition stays open; only an empty or missing one lets the removal go on.
      if (auto content = journal->readFileIfExists(noteId + ".jsonl"); content && !content->empty())
        throw privacyError(NotePrivacyError::Kind::pendingEdits);
      journal->removeTree(noteId + ".jsonl");
      journal->removeTree(noteId + ".base");
    }
  }

  runStepHook("beforeDelete", noteId);
  store_->write(
      [&](Connection& c) { c.execute("DELETE FROM privacy_transition WHERE noteId = ?", noteId); });
}

void NotePrivacy::truncateLog() const {
  // A log that cannot be emptied now is reported as cleanupPending, the one error the retrying
  // methods try again.
  if (!LogScrubMark::emptyLog(*store_->db().pool())) throw NotePrivacyError::cleanupPending();
}

void NotePrivacy::purgeLockedRemnants(const std::string& noteId) const {
  const AppPaths& paths = store_->paths();
  // Asked again here because the method can also be called without finishTransition.
  if (hasStagingBatch(store_->db(), noteId)) throw NotePrivacyError::cleanupPending();

  if (const auto thumbnails = openLibraryFolder(paths.thumbnailsURL())) {
    // The folder is opened only to learn that it is there and is not a link; it is then removed
    // through its parent.
    if (openNoteFolder(*thumbnails, noteId)) thumbnails->removeTree(noteId);
  }

  // The dot keeps the note's files apart from those of another note whose id merely begins with
  // the same characters.
  const std::string prefix = noteId + ".";
  if (const auto journal = openLibraryFolder(paths.journalURL())) {
    for (const std::string& name : journal->names()) {
      if (!name.starts_with(prefix)) continue;
      const std::string bytes = journal->readFileIfExists(name).value_or("");
      // Files that begin with one of these marks stay, whatever their name.
      if (bytes.starts_with("MJE1:") || bytes.starts_with("MJB1:")) continue;
      // A journal without the mark that still has content may hold edits, so it stops the cleanup
      // instead of being deleted. Other unmarked files of the note, and empty journals, are
      // removed.
      if (name.find(".jsonl") != std::string::npos && !bytes.empty())
        throw privacyError(NotePrivacyError::Kind::pendingEdits);
      journal->removeTree(name);
    }
  }

  // Only encrypted files may remain; a plain one that arrived after the folder was cleaned
  // waits for the next run.
  std::optional<FolderHandle> attachmentsFolder;
  if (const auto attachments = openLibraryFolder(paths.attachmentsURL()))
    attachmentsFolder = openNoteFolder(*attachments, noteId);
  for (const std::string& name :
       attachmentsFolder ? attachmentsFolder->names() : std::vector<std::string>{}) {
    // photo.png fails on its ending, and photo.mch fails because "photo" is no UUID. The ending is
    // tested first, so the subtraction below cannot go under zero for short names.
    const std::string_view suffix = LockedNotePayload::storedNameSuffix;
    if (!name.ends_with(suffix) ||
        !isUUIDText(std::string_view(name).substr(0, name.size() - suffix.size())))
      throw NotePrivacyError::cleanupPending();
  }

  // Comes after the check above, so the backups are not handled while a plain attachment still
  // lies in the folder.
  LibraryBackup{store_->db(), paths}.purgeNotePlaintext(noteId);
}

void NotePrivacy::finishPendingTransitions() const {
  // The ids are collected first so that the read is over before finishTransition starts its own
  // reads and writes.
  auto ids = store_->db().read([](Connection& c) {
    std::vector<std::string> ids;
    auto s = c.prepare("SELECT noteId FROM privacy_transition");
    while (s.step()) ids.push_back(s.columnText(0));
    return ids;
  });
  // The first failure ends the loop and leaves the later transitions for another run. The list is
  // read anew each time, so with A finished and B pending, a retry starts at B.
  for (const auto& id : ids) finishTransition(id);
}

namespace {

// Runs `finish` up to kFinishAttempts times, waiting after each cleanupPending.
template <class Finish>
void retryingWhilePending(Clock& clock, const std::stop_token& stop, const Finish& finish) {
  for (int attempt = 1;; ++attempt) {
    throwIfCancelled(stop);
    try {
      finish();
      return;
    } catch (const NotePrivacyError& error) {
      // Only cleanupPending is worth another run. Pending edits or an invalid payload would not go
      // away by waiting and are thrown at once.
      if (error.kind() != NotePrivacyError::Kind::cleanupPending || attempt == kFinishAttempts)
        throw;
    }
    waitOn(clock, kFinishRetryDelay, stop);
  }
}

}  // namespace

void NotePrivacy::finishPendingTransitionsRetrying(Clock& clock, std::stop_token stop) const {
  retryingWhilePending(clock, stop, [&] { finishPendingTransitions(); });
}

void NotePrivacy::finishTransitionRetrying(const std::string& noteId, Clock& clock,
                                           std::stop_token stop) const {
  retryingWhilePending(clock, stop, [&] { finishTransition(noteId); });
}

// ---- shared steps

void NotePrivacy::requireNoPendingJournal(const std::optional<std::string>& noteId) const {
  // A journal that still holds edits, or a pair set aside unreplayed, needs the key to be read.
  const std::string prefix = noteId ? *noteId + "." : "";
  const fs::path path = store_->paths().journalURL();
  const std::optional<FolderHandle> folder = openLibraryFolder(path);
  // A missing journal folder is an error, not proof that there are no edits.
  if (!folder) throw FileError("list", path, ENOENT);
  for (const std::string& name : folder->names()) {
    if (!name.starts_with(prefix)) continue;
    // Tested before the extension and without regard to size: "<id>.jsonl.unreplayed" counts as
    // pending even when empty, while an empty "<id>.jsonl" passes.
    if (name.find(".unreplayed") != std::string::npos)
      throw privacyError(NotePrivacyError::Kind::pendingEdits);
    if (fs::path(name).extension() != ".jsonl") continue;
    struct stat info {};
    // A link is measured itself and not followed. Its size is the length of its target, so a link
    // named like a journal counts as pending.
    if (::fstatat(folder->fd(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0)
      throw FileError("read", folder->pathOf(name), errno);
    if (!S_ISDIR(info.st_mode) && info.st_size > 0)
      throw privacyError(NotePrivacyError::Kind::pendingEdits);
  }
}

bool NotePrivacy::holdsBytes(const fs::path& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) throw FileError("read", path, errno);
  return !S_ISDIR(info.st_mode) && info.st_size > 0;
}

// The id becomes a folder name, so it is checked before a path is built from it. A note without an
// attachment folder gives an empty result, not an error.
NoteAttachmentFiles NotePrivacy::attachmentFiles(const std::string& noteId) const {
  AttachmentFiles::validateFilename(noteId);
  NoteAttachmentFiles result;
  const std::optional<FolderHandle> attachments =
      openLibraryFolder(store_->paths().attachmentsURL());
  std::optional<FolderHandle> folder =
      attachments ? openNoteFolder(*attachments, noteId) : std::nullopt;
  if (!folder) return result;
  auto held = std::make_shared<const FolderHandle>(std::move(*folder));
  for (const std::string& name : held->names()) {
    struct stat info {};
    // One entry that is not a regular file, such as a link or a subfolder, makes the whole listing
    // fail.
    if (::fstatat(held->fd(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISREG(info.st_mode))
      throw privacyError(NotePrivacyError::Kind::invalidPayload);
    result.files.emplace(name, held->pathThroughDescriptor(name));
  }
  // The paths in the result go through the open folder's descriptor, so the result keeps the
  // folder open as long as the paths may be used.
  result.folder = std::move(held);
  return result;
}

// Only reads. Each returned pair is a row whose deletion mark disagrees with the text, with true
// when the text links it and the mark must go, and false when it must be set.
std::vector<std::pair<std::string, bool>> NotePrivacy::lockedRowMarksToChange(
    const std::string& text, const std::map<std::string, std::string>& attachmentIDs,
    const std::string& noteId, Connection& connection) {
  const std::set<std::string> linked = linkedAttachmentKeys(text);
  std::vector<std::pair<std::string, bool>> changes;
  for (const auto& [filename, id] : attachmentIDs) {
    const bool isLinked = linked.contains(FilenameKey::make(filename));
    // The query asks whether the row is in the opposite state. For a linked name it compares
    // (deletedAt IS NULL) with 0, which is true only for a row marked deleted. A missing row, or
    // one of another note, counts as no change.
    if (connection
            .selectOne<bool>("SELECT (deletedAt IS NULL) = ? FROM attachment WHERE id=? AND "
                             "noteId=?",
                             !isLinked, id, noteId)
            .value_or(false))
      changes.emplace_back(id, isLinked);
  }
  return changes;
}

bool NotePrivacy::markUnlinkedLockedRows(const std::string& text,
                                         const std::map<std::string, std::string>& attachmentIDs,
                                         const std::string& noteId, Connection& connection) {
  const auto changes = lockedRowMarksToChange(text, attachmentIDs, noteId, connection);
  // One time for all rows marked in this call.
  const Timestamp now = NoteIndexer::currentTime();
  for (const auto& [id, isLinked] : changes)
    connection.execute("UPDATE attachment SET deletedAt=? WHERE id=?",
                       isLinked ? std::nullopt : std::optional<Timestamp>(now), id);
  return !changes.empty();
}

std::set<std::string> NotePrivacy::linkedAttachmentKeys(const std::string& text) {
  return NoteIndexer::linkedAttachmentKeys(NoteParser::tagsAndAttachments(text).second);
}

bool NotePrivacy::keepsLockedName(const std::set<std::string>& linked, const std::string& filename,
                                  const std::string& id, bool fileHere, Connection& connection) {
  // A row is enough even when it is marked deleted, because only its existence is tested. The
  // database is asked last, when neither a file nor a link has settled the question.
  return fileHere || linked.contains(FilenameKey::make(filename)) ||
         connection.selectOne<bool>("SELECT 1 FROM attachment WHERE id=?", id);
}

// Brings the attachment rows of a locked note in line with its text. Names that have no file here,
// no link and no row are skipped, so the payload may know more names than the table has rows.
void NotePrivacy::reconcileLockedAttachmentRows(
    const std::string& text, const std::map<std::string, std::string>& attachmentIDs,
    const std::string& noteId, Connection& connection, const std::set<std::string>& filesHere) {
  const std::set<std::string> linked = linkedAttachmentKeys(text);
  const Timestamp now = NoteIndexer::currentTime();
  for (const auto& [filename, id] : attachmentIDs) {
    // The row gets the stored name in place of the file name, so the table does not show what the
    // attachment is called.
    const std::string stored = id + std::string(LockedNotePayload::storedNameSuffix);
    if (!keepsLockedName(linked, filename, id, filesHere.contains(filename), connection)) continue;
    std::optional<Timestamp> deletedAt;
    if (!linked.contains(FilenameKey::make(filename))) deletedAt = now;
    // An existing row keeps its creation date but loses its recognized text, type, dimensions,
    // size and hash, which would describe the content in the clear. The last condition limits the
    // update to rows of this note.
    int changed = connection.execute(
        "INSERT INTO attachment(id, noteId, filename, filenameKey, createdAt, updatedAt, "
        "deletedAt, ocrState)\n"
        "VALUES(?, ?, ?, ?, ?, ?, ?, 'locked')\n"
        "ON CONFLICT(id) DO UPDATE SET filename = excluded.filename, filenameKey = "
        "excluded.filenameKey,\n"
        "    updatedAt = excluded.updatedAt, deletedAt = excluded.deletedAt, ocrState = 'locked',\n"
        "    ocrText = NULL, ocrAt = NULL, ocrVersion = NULL, uti = NULL, width = NULL, height = "
        "NULL,\n"
        "    byteSize = NULL, fileModifiedAt = NULL, sha256 = NULL\n"
        "WHERE attachment.noteId = excluded.noteId",
        id, noteId, stored, FilenameKey::make(stored), now, now, deletedAt);
    // An identifier that already belongs to another note matches no row to update, so the count is
    // 0 and the payload is refused instead of taking over the other note's attachment.
    if (changed != 1) throw privacyError(NotePrivacyError::Kind::invalidPayload);
  }
}

// Removes what search and display derived from the note's text. It runs on the caller's
// connection, so the deletions belong to the caller's write.
void NotePrivacy::purgeSearchData(const std::string& noteId, Connection& connection) {
  connection.execute("DELETE FROM note_search_content WHERE noteId = ?", noteId);
  connection.execute("DELETE FROM heading WHERE noteId = ?", noteId);
  connection.execute("DELETE FROM wiki_link WHERE sourceNoteId = ?", noteId);
  connection.execute("DELETE FROM note_stats WHERE noteId = ?", noteId);
  connection.execute("DELETE FROM note_ui_state WHERE noteId = ?", noteId);
  FocusCard::prepareForLock(noteId, connection);
  // The rebuild command makes an FTS5 index anew from its content instead of removing single
  // entries, so it must follow the deletion of the note's search content. Its cost grows with all
  // indexed notes, not just this one.
  connection.execute("INSERT INTO note_fts(note_fts) VALUES('rebuild')");
  connection.execute("INSERT INTO note_fts_trigram(note_fts_trigram) VALUES('rebuild')");
}

}  // namespace kivo
