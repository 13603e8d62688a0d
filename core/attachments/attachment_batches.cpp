/*
 * Carries staged attachment batches into a note's folder and cleans up after interrupted ones.
 * recordStaging stores a staging_batch row; finishStaged then retries missing copies, moves the
 * staged files in, deletes files the batch does not list and clears folder and row. recoverStaging
 * repeats these steps for rows left behind, newest first, and then sweeps folders without a row.
 * The row decides whether a batch still counts, while the batch's lock keeps a sweep away from one
 * in use. Copies and moves report failures as counts, and a count above zero keeps the batch for a
 * later attempt.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>
#include <map>
#include <set>
#include <stdexcept>
#include <unordered_set>

#include "attachments/attachment_file_steps.h"
#include "attachments/attachment_files.h"
#include "attachments/quarantine.h"
#include "db/note_indexer.h"
#include "db/note_privacy.h"
#include "foundation/collapse_whitespace.h"
#include "foundation/durable_file.h"
#include "foundation/filename_key.h"
#include "foundation/folder_handle.h"
#include "foundation/log.h"
#include "foundation/utf8.h"
#include "foundation/uuid_text.h"

namespace kivo {
namespace fs = std::filesystem;

namespace {

// A sweep waits a little for a batch's lock; null (busy or unusable) means the batch is skipped.
// The lock file is opened through the batch's folder, reached from the attachments folder down
// without following a link at any step.
std::shared_ptr<BatchLock> sweepLock(const fs::path& root, const std::string& batchID,
                                     const BatchLock::Pause& pause) {
  try {
    return BatchLock::acquire(FolderHandle::open(root).child(".staging").child(batchID), ".lock",
                              20, pause);
  } catch (...) {
    return nullptr;
  }
}

}  // namespace

// ---- finishing steps

namespace {

// The bound at 0x80 keeps the trim to ASCII, so a character such as U+00A0 at either end stays
// part of the text.
bool isAsciiSpace(char32_t c) { return c < 0x80 && isWhitespaceScalar(c); }

// Callers run this before joining an identifier to a path. The first one refused is logged, and
// the caller then does none of its work.
bool usableIdentifiers(std::initializer_list<std::string_view> ids, std::string_view step) {
  for (auto id : ids) {
    if (isSafeFileName(id)) continue;
    Log::of("store").error(std::string(step) + ": identifier '" + std::string(id) +
                           "' is not a file name; nothing done");
    return false;
  }
  return true;
}

}  // namespace

// Retries the copies that copyAttachments could not make. They go into the batch's staged folder,
// not the note's, so that installEntries later moves them along with the other files. The result
// is the number of copies that failed; an unusable source name gives 0, because no retry could
// succeed with it.
int AttachmentFiles::repairCopies(const std::string& batchID, const std::string& noteId,
                                  std::string_view copySource,
                                  const std::vector<std::string>& names) const {
  std::string source(trimmed(copySource, isAsciiSpace));
  try {
    validateFilename(source);
  } catch (const FileError&) {
    return 0;
  }
  if (!usableIdentifiers({batchID, noteId}, "attachment copy repair")) return 0;
  fs::path batch = batchFolder(batchID);
  fs::path staged = batch / noteId;
  // Refused folders count as failed copies, so that the batch stays for a later look.
  const int allFailed = std::max(1, static_cast<int>(names.size()));
  for (const fs::path& folder : {noteFolder(noteId), noteFolder(source), staged})
    if (!isLinkFree(folder, "note " + noteId + ": attachment copy repair")) return allFailed;
  // Every folder is held open from here on, so a link swapped in for one after the checks
  // above is not followed.
  std::optional<FolderHandle> batchHandle, into, from, current;
  try {
    batchHandle = FolderHandle::open(root_).child(".staging").child(batchID);
    batchHandle->makeFolder(noteId);
    into = batchHandle->child(noteId);
    from = openNoteFolder(source, /*create=*/false);
    current = openNoteFolder(noteId, /*create=*/false);
  } catch (const std::exception& e) {
    Log::of("store").error("note " + noteId + ": attachment copy repair refused: " + e.what());
    // At least 1 even for an empty name list: a plain size of 0 would read as success in
    // finishStaged, which would then clear the batch.
    return allFailed;
  }
  // Once the marker is gone, recovery no longer attempts these copies. A failure to delete it can
  // be ignored, since a repeated repair passes over names that are already present.
  const auto forgetSource = [&]() noexcept {
    try {
      batchHandle->removeFile("copy-source");
    } catch (...) {
    }
  };
  // A source without a folder has nothing left to copy.
  if (!from) {
    forgetSource();
    return 0;
  }

  // Keys of files already in the note's folder or already staged; these are left alone, so the
  // repair can be repeated without overwriting anything. Staged names are decoded first, so
  // "50%25.txt" counts as "50%.txt".
  std::unordered_set<std::string> present;
  if (current)
    for (const auto& name : current->names()) present.insert(filenameKey(name));
  for (const auto& name : into->names()) present.insert(filenameKey(filenameFromStagedName(name)));

  int failed = 0;
  for (const auto& name : names) {
    if (!isSafeFileName(name) || present.contains(filenameKey(name))) continue;
    // A file that has left the source folder in the meantime is passed over and does not count as
    // failed.
    if (!from->exists(name)) continue;
    const std::string stagedFile = stagedName(name);
    try {
      detail::copyFileKeepingAttributes(*from, name, *into, stagedFile);
    } catch (const std::exception& e) {
      ++failed;
      Log::of("store").error("note " + noteId + ": attachment copy repair failed: " + e.what());
      continue;
    }
    ensureQuarantine(into->pathThroughDescriptor(stagedFile), *clock_);
  }
  // One failed copy does not stop the others, but it keeps the marker, so a later recovery tries
  // again for the names still absent.
  if (failed == 0) forgetSource();
  return failed;
}

// Reads the batch from disk instead of using Staged::entries. That way files added by repairCopies
// are included, and files already moved by an interrupted run are not.
std::vector<AttachmentFiles::Staged::Entry> AttachmentFiles::stagedEntries(
    const std::string& batchID, const std::string& noteId) const {
  if (!usableIdentifiers({batchID, noteId}, "staged attachment listing")) return {};
  fs::path folder = batchFolder(batchID) / noteId;
  if (!isLinkFree(folder, "note " + noteId + ": staged attachment listing")) return {};
  std::vector<std::string> names;
  try {
    names = openStagedFolder(batchID, noteId).names();
  } catch (const kivo::FileError& e) {
    // A folder that does not exist is an ordinary case and is not logged: a row can outlive its
    // batch's folder.
    if (e.code() != ENOENT)
      Log::of("store").error("note " + noteId + ": staged attachment listing refused: " +
                             e.what());
    return {};
  }
  std::vector<Staged::Entry> entries;
  for (const auto& name : names)
    entries.push_back({filenameFromStagedName(name), (folder / name).string()});
  return entries;
}

// Moves each staged file to its plain name by renaming it and returns how many were not moved. If
// the note's folder cannot be used, the full entry count comes back, so callers keep the batch.
// Files moved before an interruption are no longer in staging, so a second run deals with just the
// remainder.
int AttachmentFiles::installEntries(const std::vector<Staged::Entry>& entries,
                                    const std::string& noteId) const {
  if (entries.empty()) return 0;
  if (!usableIdentifiers({noteId}, "attachment install")) return static_cast<int>(entries.size());
  fs::path folder = noteFolder(noteId);
  if (!isLinkFree(folder, "note " + noteId + ": attachment install"))
    return static_cast<int>(entries.size());
  std::optional<FolderHandle> into;
  try {
    into = openNoteFolder(noteId, /*create=*/true);
    if (!into) throw kivo::FileError("create folder", folder, ENOENT);
  } catch (const std::exception& e) {
    Log::of("store").error("note " + noteId + ": attachment directory not created: " + e.what());
    return static_cast<int>(entries.size());
  }
  // Each staged folder is opened once, down from the attachments folder when it lies in the
  // staging area, so no link on the way to it is followed.
  std::map<fs::path, FolderHandle> stagedFolders;
  // References into a std::map stay valid when more elements are added, so the handle returned
  // here survives later insertions.
  const auto stagedFolder = [&](const fs::path& parent) -> const FolderHandle& {
    if (auto found = stagedFolders.find(parent); found != stagedFolders.end()) return found->second;
    const fs::path batch = parent.parent_path();
    // For a parent of ".staging/B/N", the batch folder is "B" and its parent is the staging root,
    // so it is opened level by level. Other parents are opened directly by path.
    const bool inStaging = batch.parent_path() == stagingRoot() &&
                           isSafeFileName(batch.filename().string()) &&
                           isSafeFileName(parent.filename().string());
    FolderHandle handle = inStaging ? openStagedFolder(batch.filename().string(),
                                                       parent.filename().string())
                                    : FolderHandle::open(parent);
    return stagedFolders.emplace(parent, std::move(handle)).first->second;
  };
  int failed = 0;
  for (const auto& entry : entries) {
    fs::path target = folder / entry.filename;
    // A refused name is given EINVAL and then treated like a failed rename: counted, logged and
    // left in staging while the loop goes on.
    int code = isSafeFileName(entry.filename) ? 0 : EINVAL;
    if (code == 0) {
      try {
        const fs::path staged(entry.path);
        stagedFolder(staged.parent_path())
            .rename(staged.filename().string(), *into, entry.filename);
      } catch (const kivo::FileError& e) {
        code = e.code();
      }
    }
    if (code != 0) {
      ++failed;
      Log::of("store").error("note " + noteId + ": attachment not moved into place (errno " +
                             std::to_string(code) + "), left in staging");
      continue;
    }
    ensureQuarantine(into->pathThroughDescriptor(entry.filename), *clock_);
  }
  return failed;
}

// Deletes everything in the note's folder that is not in names, subfolders included, so an empty
// list empties the folder. The caller must therefore pass the batch's complete list, not just the
// files that were moved.
void AttachmentFiles::removeStale(const std::string& noteId,
                                  const std::vector<std::string>& names) const {
  if (!usableIdentifiers({noteId}, "stale attachment removal")) return;
  fs::path folder = noteFolder(noteId);
  if (!isLinkFree(folder, "note " + noteId + ": stale attachment removal")) return;
  std::optional<FolderHandle> opened;
  try {
    opened = openNoteFolder(noteId, /*create=*/false);
  } catch (const std::exception& e) {
    Log::of("store").error("note " + noteId + ": stale attachment not removed: " + e.what());
    return;
  }
  if (!opened) return;
  auto listed = detail::listFolder(folder);
  if (!listed) return;
  std::unordered_set<std::string> keep;
  // Names are compared by key, so a file whose spelling on disk differs from the listed one is
  // kept as long as both have the same key.
  for (const auto& name : names) keep.insert(filenameKey(name));
  for (const auto& name : *listed) {
    if (keep.contains(filenameKey(name))) continue;
    try {
      // A failed removal is logged but not returned, so it does not stop the caller from clearing
      // the batch.
      opened->removeTree(name);
    } catch (const std::exception& e) {
      Log::of("store").error("note " + noteId + ": stale attachment not removed: " + e.what());
    }
  }
}

// ---- recording, finishing and recovery

namespace {

// EXISTS produces one row holding 0 or 1, so an absent batch reads as 0. Callers treat a missing
// value as "unknown", not as "gone".
constexpr std::string_view kBatchExists =
    "SELECT EXISTS (SELECT 1 FROM staging_batch WHERE id = ?)";

// The names of a row; nullopt unless the value is a JSON array of strings.
std::optional<std::vector<std::string>> decodeNames(std::string_view text) {
  // The false argument turns parse exceptions off; malformed text comes back as a discarded value.
  // An empty list and nullopt must stay distinct: "[]" on a replacing row removes all of the
  // note's files, while unreadable text makes recovery skip the row.
  auto value = nlohmann::json::parse(text, nullptr, false);
  if (value.is_discarded() || !value.is_array()) return std::nullopt;
  std::vector<std::string> names;
  for (const auto& item : value) {
    if (!item.is_string()) return std::nullopt;
    names.push_back(item.get<std::string>());
  }
  return names;
}

// Read through the batch folder opened down from the attachments folder, never through a link.
std::optional<std::string> readCopySource(const fs::path& root, const std::string& batchID) noexcept {
  try {
    if (!isSafeFileName(batchID)) return std::nullopt;
    // A marker that is absent, unreadable or not valid UTF-8 gives nullopt, and recovery then goes
    // on without copying.
    auto text = FolderHandle::open(root).child(".staging").child(batchID).readFileIfExists(
        "copy-source", 4096);
    if (text && detail::isValidUtf8(*text)) return text;
  } catch (...) {
  }
  return std::nullopt;
}

}  // namespace

// recordStaging deletes a note's other rows, so for a recorded batch a missing row means that a
// newer batch has taken over.
bool AttachmentFiles::isBatchCurrent(const std::string& batchID) const noexcept {
  try {
    auto exists = database_.read(
        [&](Connection& c) { return c.selectOne<std::int64_t>(kBatchExists, batchID); });
    return !exists || *exists != 0;
  } catch (...) {
    // Unsure is current: the row alone may decide that a batch is gone.
    return true;
  }
}

// The folder goes before the row. If the process stops in between, the row is still there, and
// recovery can handle a row without a folder. If the folder cannot be removed, the row is deleted
// all the same, which leaves the folder to the sweep for folders without a row.
void AttachmentFiles::clearBatch(const std::string& batchID, bool removeFolder) const noexcept {
  if (removeFolder && isSafeFileName(batchID) &&
      isLinkFree(batchFolder(batchID), "staging batch " + batchID + ": removal")) {
    try {
      if (auto root = FolderHandle::openIfExists(root_))
        if (auto staging = root->childIfExists(".staging")) staging->removeTree(batchID);
    } catch (const std::exception& e) {
      Log::of("store").error("staging batch " + batchID + ": folder not removed: " + e.what());
    }
  }
  try {
    database_.write(
        [&](Connection& c) { c.execute("DELETE FROM staging_batch WHERE id = ?", batchID); });
  } catch (const std::exception& e) {
    Log::of("store").error("staging batch " + batchID + ": row not deleted: " + e.what());
  }
}

// Works on the caller's connection, so the row can be committed together with the note change it
// belongs to. Files are not touched here; that is left to finishStaged.
void AttachmentFiles::recordStaging(const Staged& staged, std::optional<bool> replacingOverride,
                                    Connection& connection) const {
  NotePrivacy::requireNoPendingTransition(staged.noteId, connection);
  bool replacing = replacingOverride.value_or(staged.replacing);
  std::vector<std::string> names = staged.names();
  // A replacing batch without names is still recorded, because finishing it removes all of the
  // note's files. Without replacing, an empty batch has nothing to do.
  if (!replacing && names.empty()) return;
  std::string filenames = nlohmann::json(names).dump();

  // A note keeps one row, that of its latest batch. An earlier batch that is yet to be finished
  // then finds its row gone and is discarded.
  connection.execute("DELETE FROM staging_batch WHERE noteId = ? AND id <> ?", staged.noteId,
                     staged.batchID);
  connection.execute(
      "INSERT INTO staging_batch (id, noteId, replacing, filenames, createdAt) VALUES (?, ?, ?, "
      "?, ?)",
      staged.batchID, staged.noteId, replacing, filenames, clock_->now());
  Timestamp now = clock_->now();
  bool reset = false;
  // The stored text, hash, size and times describe the file that had this name before, so they are
  // reset. The |= operator runs the update for each name, where || would stop after the first
  // match. Rows in state 'locked' are left as they are.
  for (const auto& name : names) {
    reset |= 0 < connection.execute(
                     "UPDATE attachment SET ocrState = 'pending', ocrText = NULL, ocrAt = NULL, "
                     "ocrVersion = "
                     "NULL,\n    sha256 = NULL, byteSize = NULL, fileModifiedAt = NULL, updatedAt "
                     "= ?\nWHERE "
                     "noteId = ? AND filenameKey = ? AND ocrState != 'locked'",
                     now, staged.noteId, filenameKey(name));
  }
  if (!reset) return;
  // The note's search text must forget what was recognised in the replaced files.
  if (auto text = connection.selectOne<std::string>(
          "SELECT text FROM note WHERE id = ? AND isLocked = 0", staged.noteId))
    NoteIndexer::updateOCRText(staged.noteId, *text, connection);
}

// The order matters. Repaired copies must be in staging before it is listed, and the batch is
// cleared last, after the moves and removals. If a copy or move failed, row and folder stay, so
// that recoverStaging can try again.
void AttachmentFiles::finishStaged(const Staged& staged) const noexcept {
  auto release = [&] {
    if (staged.lock) staged.lock->release();
  };
  std::vector<std::string> names = staged.names();
  if (!staged.replacing && names.empty()) return release();
  if (!isBatchCurrent(staged.batchID)) {
    Log::of("store").notice("staging batch " + staged.batchID +
                            " superseded by a newer one; discarded");
    // discard releases the lock itself, so this path returns without calling release.
    discard(staged);
    return;
  }
  const std::string refused = "note " + staged.noteId + ": attachment install";
  if (!isLinkFree(noteFolder(staged.noteId), refused) ||
      !isLinkFree(batchFolder(staged.batchID) / staged.noteId, refused)) {
    // Row and folder stay; nothing is moved, copied or removed through the link.
    return release();
  }
  bool copyFailed = false;
  if (staged.copySource)
    copyFailed = repairCopies(staged.batchID, staged.noteId, *staged.copySource, names) > 0;
  int movesFailed = installEntries(stagedEntries(staged.batchID, staged.noteId), staged.noteId);
  if (staged.replacing) removeStale(staged.noteId, names);
  // makeBatch gives each batch that has a folder a lock, so without a lock just the row is
  // deleted.
  if (movesFailed == 0 && !copyFailed) clearBatch(staged.batchID, staged.lock != nullptr);
  release();
}

// Works in two passes: first the recorded batches, then folders that no row names. A batch whose
// lock is busy is counted as skipped and left as it is, so this can run while another process is
// staging.
AttachmentFiles::Recovery AttachmentFiles::recoverStaging() const {
  struct Row {
    std::string id;
    std::string noteId;
    bool replacing;
    std::string filenames;
    bool noteExists;
  };
  // The rows are collected in full first, so this read is over before the loop starts its own
  // reads and writes.
  auto rows = database_.read([](Connection& c) {
    std::vector<Row> rows;
    auto statement = c.prepare(
        "SELECT b.id, b.noteId, b.replacing, b.filenames, EXISTS (SELECT 1 FROM note WHERE "
        "note.id = b.noteId)\nFROM staging_batch b ORDER BY b.rowid DESC");
    while (statement.step())
      rows.push_back({statement.columnText(0), statement.columnText(1), statement.columnBool(2),
                      statement.columnText(3), statement.columnBool(4)});
    return rows;
  });

  Recovery counts;
  std::set<std::string> seenBatches;
  std::set<std::string> seenNotes;
  for (const auto& row : rows) {
    // Entered before any check, so the folder sweep below also leaves the folders of skipped rows
    // alone.
    seenBatches.insert(row.id);
    // Rows arrive newest first: with rowids 7 and 5 for one note, 7 is the first and may be
    // installed, while 5 is discarded. The note is entered before the checks, so an older batch is
    // not installed in place of a newest one that was skipped.
    bool first = seenNotes.insert(row.noteId).second;
    // A row that cannot be trusted is kept with its folder for inspection: an unreadable name
    // list would make a replacing batch delete every file of the note, and an identifier that
    // is not a plain name would point outside the attachments folder.
    auto names = decodeNames(row.filenames);
    if (!isSafeFileName(row.id) || !isSafeFileName(row.noteId)) {
      Log::of("store").error("staging batch " + row.id +
                             ": identifiers are not file names; skipped");
      ++counts.skipped;
      continue;
    }
    if (!names) {
      Log::of("store").error("staging batch " + row.id + ": filenames not readable; skipped");
      ++counts.skipped;
      continue;
    }

    fs::path folder = batchFolder(row.id);
    const std::string refused = "staging batch " + row.id + ": recovery";
    if (!isLinkFree(noteFolder(row.noteId), refused) || !isLinkFree(folder / row.noteId, refused)) {
      ++counts.skipped;
      continue;
    }
    std::error_code ec;
    // symlink_status examines the entry itself, not a link's target. Without a folder there is
    // nothing to lock, but the row is still processed: a stop between the two halves of clearBatch
    // leaves this state.
    bool folderExists = fs::exists(fs::symlink_status(folder, ec));
    std::shared_ptr<BatchLock> lock;
    if (folderExists) {
      lock = sweepLock(root_, row.id, pause_);
      if (!lock) {
        ++counts.skipped;
        continue;
      }
    }
    // A batch whose note is gone, or which a newer batch of the same note has replaced, is thrown
    // away instead.
    if (row.noteExists && first) {
      int copiesFailed = 0;
      if (auto source = readCopySource(root_, row.id))
        copiesFailed = repairCopies(row.id, row.noteId, *source, *names);
      counts.failedCopies += copiesFailed;
      int movesFailed = installEntries(stagedEntries(row.id, row.noteId), row.noteId);
      counts.failedRenames += movesFailed;
      if (row.replacing) removeStale(row.noteId, *names);
      if (copiesFailed == 0 && movesFailed == 0) clearBatch(row.id, folderExists);
      // Counts the batch even if some files failed; failedCopies and failedRenames carry those
      // numbers.
      ++counts.installed;
    } else {
      clearBatch(row.id, folderExists);
      ++counts.discarded;
    }
    if (lock) lock->release();
  }

  std::optional<std::vector<std::string>> listed;
  if (isLinkFree(stagingRoot(), "staging folder sweep")) listed = detail::listFolder(stagingRoot());
  for (const auto& name : listed.value_or(std::vector<std::string>{})) {
    // What remains are folders without a row, such as a batch whose process ended before
    // recordStaging. makeBatch names its folders with UUID text, so other entries are not taken
    // for batches.
    if (seenBatches.contains(name) || !isUUIDText(name)) continue;
    fs::path folder = batchFolder(name);
    std::error_code ec;
    if (!fs::is_directory(fs::symlink_status(folder, ec))) continue;
    // A batch still being staged holds its lock, so the sweep gets null for it and passes it by.
    std::shared_ptr<BatchLock> lock = sweepLock(root_, name, pause_);
    if (!lock) {
      ++counts.skipped;
      continue;
    }
    // Checked again under the lock: a batch recorded since the rows were read is not ours.
    std::optional<std::int64_t> exists;
    try {
      exists = database_.read(
          [&](Connection& c) { return c.selectOne<std::int64_t>(kBatchExists, name); });
    } catch (...) {
      exists = std::nullopt;
    }
    // Deleting needs a definite 0. If the read failed, exists is empty and the folder stays.
    if (exists && *exists == 0) {
      try {
        FolderHandle::open(root_).child(".staging").removeTree(name);
      } catch (const std::exception& e) {
        Log::of("store").error("staging batch " + name + ": folder not removed: " + e.what());
      }
      ++counts.discarded;
    }
    lock->release();
  }
  return counts;
}

// Looks for an entry named noteId in the batch folders, whether or not a batch has a row. An error
// in one batch passes over that batch; an error on the staging folder itself gives false.
bool AttachmentFiles::hasStagingEntries(const std::string& noteId) const noexcept {
  try {
    // Each batch is looked into through the staging folder held open; a linked batch is none.
    auto staging = FolderHandle::openIfExists(root_);
    if (staging) staging = staging->childIfExists(".staging");
    if (!staging) return false;
    for (const auto& name : staging->names()) {
      if (!isUUIDText(name)) continue;
      try {
        if (auto batch = staging->childIfExists(name); batch && batch->exists(noteId)) return true;
      } catch (const kivo::FileError&) {
      }
    }
  } catch (...) {
  }
  return false;
}

// Tells whether a batch still names this note in its copy-source marker, meaning that repairCopies
// may yet read from the note's folder. The text is trimmed as it is there, so both see the same
// name.
bool AttachmentFiles::hasForeignStaging(const std::string& noteId) const noexcept {
  auto listed = detail::listFolder(stagingRoot());
  if (!listed) return false;
  for (const auto& name : *listed) {
    if (!isUUIDText(name)) continue;
    if (auto source = readCopySource(root_, name);
        source && trimmed(*source, isAsciiSpace) == noteId)
      return true;
  }
  return false;
}

// Writes the bytes to a staging batch first and then renames the finished file, so a half-written
// one does not appear in the note's folder. The batch gets no row and is discarded on success and
// on failure alike. Returns the name used, which may carry a number.
std::string AttachmentFiles::addImported(std::string_view bytes, const std::string& filename,
                                         const std::string& noteId,
                                         const std::optional<fs::path>& source,
                                         Connection& connection) const {
  NotePrivacy::requireNoPendingTransition(noteId, connection);
  Staged staged = stageContents(noteId, {{filename, bytes, &source}});
  try {
    fs::path folder = noteFolder(noteId);
    if (!isLinkFree(folder, "note " + noteId + ": attachment import"))
      throw kivo::FileError("create folder", folder, ELOOP);
    const std::optional<FolderHandle> into = openNoteFolder(noteId, /*create=*/true);
    if (!into) throw kivo::FileError("create folder", folder, ENOENT);
    const fs::path stagedFile(staged.entries.front().path);
    const FolderHandle from = FolderHandle::open(stagedFile.parent_path());
    // Names count as taken by key, as they would on a case-insensitive file system.
    std::unordered_set<std::string> taken;
    for (const auto& name : detail::listFolder(folder).value_or(std::vector<std::string>{}))
      taken.insert(filenameKey(name));
    // With "scan.pdf" taken, n = 1 tries "scan.pdf" itself and n = 2 tries "scan 2.pdf". The
    // length is checked for each candidate, since the number makes the name longer.
    for (int n = 1;; ++n) {
      std::string candidate = numberedName(filename, n);
      if (stagedName(candidate).size() > detail::kMaxAttachmentNameBytes)
        throw FileError::invalidFilename(filename);
      if (taken.contains(filenameKey(candidate))) continue;
      fs::path target = folder / candidate;
      bool renamed;
      try {
        // The rename refuses to overwrite. A file that appeared after the listing gives false, and
        // the loop goes on to the next number.
        renamed = from.renameExclusive(stagedFile.filename().string(), *into, candidate);
      } catch (const kivo::FileError& e) {
        throw kivo::FileError("rename", folder, e.code());
      }
      if (!renamed) continue;
      ensureQuarantine(target, *clock_);
      // The file has already left staging, so this removes just the batch's remaining folders and
      // its lock.
      discard(staged);
      return candidate;
    }
  } catch (...) {
    discard(staged);
    throw;
  }
}

std::string AttachmentFiles::addImported(std::string_view bytes, const std::string& filename,
                                         const std::string& noteId,
                                         const std::optional<fs::path>& source) const {
  return database_.write(
      [&](Connection& c) { return addImported(bytes, filename, noteId, source, c); });
}

}  // namespace kivo
