/*
 * Turns one note into the entries of a .textbundle folder inside a backup. writeNoteBundle()
 * collects the note's payload, attachment rows, stray attachment files, view state and extras, and
 * then appends the entries. Attachments go in as source paths, while the JSON and Markdown go in
 * as finished text. A locked note yields no text.md, and several of its fields are left out of the
 * record. Two helpers for staging files, one that links or copies and one that removes a tree,
 * stand apart from this path.
 */
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <unordered_set>
#include <vector>

#include "attachments/attachment_files.h"
#include "backup/backup_error.h"
#include "backuppackage/backup_package.h"
#include "backuppackage/staging_file.h"
#include "export/note_export.h"
#include "foundation/batch_workers.h"
#include "foundation/durable_file.h"
#include "foundation/filename_key.h"
#include "foundation/uuid_text.h"
#include "foundation/uuid_v7.h"

namespace kivo {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

using BK = BackupError::Kind;

enum class ItemKind { missing, folder, file, other };

// Uses lstat, so a symbolic link counts as `other` and is not followed. ENOTDIR, where a parent in
// the path is no folder, means missing just as ENOENT does; other errors throw.
ItemKind itemKind(const fs::path& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return ItemKind::missing;
    throw FileError("examine", path, errno);
  }
  if (S_ISDIR(info.st_mode)) return ItemKind::folder;
  if (S_ISREG(info.st_mode)) return ItemKind::file;
  return ItemKind::other;
}

std::int64_t ms(Timestamp time) { return millisecondsSinceEpoch(time); }

std::optional<std::int64_t> ms(const std::optional<Timestamp>& time) {
  if (!time) return std::nullopt;
  return ms(*time);
}

// Reads columns by position, so the row must come from a query selecting id, takenAt, text,
// sealedText in that order. A locked note must have only the sealed text and an unlocked one only
// the plain text; both, neither or the wrong one throws.
BackupSnapshot backupSnapshot(const Statement& row, const Note& note) {
  const bool hasText = !row.isNull(2);
  const bool hasSealed = !row.isNull(3);
  BackupSnapshot snapshot{row.columnText(0), ms(row.columnTimestamp(1)), std::nullopt,
                          std::nullopt};
  if (note.isLocked && !hasText && hasSealed) {
    const Bytes sealed = row.columnBytes(3);
    snapshot.sealedText = std::string(sealed.begin(), sealed.end());
  } else if (!note.isLocked && hasText && !hasSealed) {
    snapshot.text = row.columnText(2);
  } else {
    throw BackupError(BK::inconsistentHistory);
  }
  return snapshot;
}

}  // namespace

void linkOrCopyStagingFile(const fs::path& source, const fs::path& destination) {
  // link() does not follow a link at `source`; copying would.
  if (::link(source.c_str(), destination.c_str()) == 0) return;
  // These four codes mean that a hard link cannot be made here, for example across file systems or
  // at the link limit, so a copy is tried. Others, such as EEXIST for a taken destination, are
  // thrown.
  const int error = errno;
  if (error != EXDEV && error != EPERM && error != EMLINK && error != EOPNOTSUPP)
    throw FileError("link", destination, error);
  struct stat info {};
  // copy_file follows symbolic links, so the source is first checked to be a regular file itself.
  if (::lstat(source.c_str(), &info) != 0) throw FileError("examine", source, errno);
  if (!S_ISREG(info.st_mode)) throw FileError("copy", source, EINVAL);
  fs::copy_file(source, destination);
}

// Deletes the top-level entries through the workers, then the folder with whatever is left. The
// deadline is checked before each entry, not inside one, so a large subfolder can run past it.
// Returns false when time ran out or the last removal failed; a folder that is already gone counts
// as removed.
bool removeStagingTree(const fs::path& folder,
                       std::optional<std::chrono::steady_clock::time_point> until) noexcept {
  std::error_code ignored;
  std::atomic<bool> late = false;
  try {
    std::vector<fs::path> entries;
    for (const fs::directory_entry& entry : fs::directory_iterator(folder, ignored))
      entries.push_back(entry.path());
    BatchWorkers::forEach(entries.size(), 4, [&](std::size_t i) {
      // Once one worker finds the time used up, the shared flag makes the others pass over their
      // remaining entries too.
      if (until && (late || std::chrono::steady_clock::now() >= *until)) {
        late = true;
        return;
      }
      std::error_code error;
      fs::remove_all(entries[i], error);
    });
  } catch (...) {
    // What is left after a failure goes in the removal below.
  }
  if (late) return false;
  // Sets the error code anew, so a failed listing above does not decide the result.
  fs::remove_all(folder, ignored);
  return !ignored;
}

// A missing folder is normal for a note without attachments and gives nullopt. Something else in
// its place, such as a file or a link, is an error.
std::optional<fs::path> BackupPackage::attachmentFolder(const std::string& noteId) const {
  const fs::path folder = library.paths.attachmentsURL() / noteId;
  switch (itemKind(folder)) {
    case ItemKind::missing:
      return std::nullopt;
    case ItemKind::folder:
      return folder;
    default:
      throw BackupError(BK::missingAttachment);
  }
}

// Gives nullopt when the folder or the file is missing, and leaves it to the caller to decide
// whether that matters. A subfolder or link of that name throws.
std::optional<fs::path> BackupPackage::attachmentSource(const std::string& noteId,
                                                        const std::string& filename) const {
  const auto folder = attachmentFolder(noteId);
  if (!folder) return std::nullopt;
  const fs::path file = *folder / filename;
  switch (itemKind(file)) {
    case ItemKind::missing:
      return std::nullopt;
    case ItemKind::file:
      return file;
    default:
      throw BackupError(BK::missingAttachment);
  }
}

// For a locked note the last opening time and the hides are left out, while pings and snapshots
// are still read.
BackupNoteExtras BackupPackage::loadNoteExtras(const Note& note, Connection& c) const {
  BackupNoteExtras extras;
  extras.captureSource =
      c.selectOne<std::string>("SELECT captureSource FROM note WHERE id=?", note.id);
  if (!note.isLocked) {
    if (auto opened = c.selectOne<Timestamp>(
            "SELECT lastOpenedAt FROM note_ui_state WHERE noteId=?", note.id))
      extras.lastOpenedAt = ms(*opened);
  }
  std::vector<BackupPing> pings;
  // Filled before the hides are read, as they are checked against it.
  std::unordered_set<std::string> pingIds;
  auto pingRows = c.prepare("SELECT * FROM note_ping WHERE noteId=? ORDER BY id");
  pingRows.bindAll(note.id);
  while (pingRows.step()) {
    BackupPing ping{pingRows.column<std::string>("id"),
                    pingRows.column<std::optional<std::int64_t>>("anchorLine"),
                    pingRows.column<std::optional<std::string>>("anchorHash"),
                    ms(pingRows.column<Timestamp>("fireAt")),
                    ms(pingRows.column<std::optional<Timestamp>>("firedAt")),
                    ms(pingRows.column<Timestamp>("createdAt"))};
    pingIds.insert(ping.id);
    pings.push_back(std::move(ping));
  }
  std::vector<BackupHide> hides;
  if (!note.isLocked) {
    auto hideRows = c.prepare(
        "SELECT candidateKey,hiddenUntil FROM focus_hide WHERE noteId=? ORDER BY candidateKey");
    hideRows.bindAll(note.id);
    while (hideRows.step()) {
      std::string key = hideRows.columnText(0);
      // A hide on a ping is kept only if that ping was read above. The key "ping:A1" gives "A1"
      // after its first 5 characters are dropped; with no ping A1 the hide is passed over. Keys
      // without that prefix are kept.
      if (key.starts_with("ping:") && pingIds.count(key.substr(5)) == 0) continue;
      hides.push_back({std::move(key), ms(hideRows.columnTimestamp(1))});
    }
  }
  std::vector<BackupSnapshot> snapshots;
  auto snapshotRows =
      c.prepare("SELECT id,takenAt,text,sealedText FROM note_snapshot WHERE noteId=? ORDER BY id");
  snapshotRows.bindAll(note.id);
  while (snapshotRows.step()) snapshots.push_back(backupSnapshot(snapshotRows, note));
  // Empty lists stay unset in the extras instead of being stored as empty ones.
  if (!pings.empty()) extras.pings = std::move(pings);
  if (!hides.empty()) extras.hides = std::move(hides);
  if (!snapshots.empty()) extras.snapshots = std::move(snapshots);
  return extras;
}

// Nothing is added to `entries` until the database rows and the attachment folder have been read,
// so a failure in those steps leaves the list as it was.
void BackupPackage::writeNoteBundle(const Note& note, Connection& c, const SyncJSONEncoder& encoder,
                                    std::vector<PackageEntry>& entries) const {
  SyncWire::validateIdentifier(note.id);
  std::optional<SyncNotePayload> payload = SyncNotePayload::load(note.id, false, c);
  if (!payload) throw BackupError(BK::invalidManifest);
  SyncNotePayload::validate(*payload);
  const std::string bundle = note.id + ".textbundle/";
  // The attachment files by name, as the archive holds a folder's items.
  std::vector<std::pair<std::string, fs::path>> files;

  BackupNoteRecord record;
  record.note = std::move(*payload);
  // Names whose file was found through a row, in FilenameKey form. The folder pass below uses the
  // same form, so the two spellings are compared alike.
  std::unordered_set<std::string> copied;
  auto rows = c.prepare("SELECT * FROM attachment WHERE noteId=? ORDER BY id");
  rows.bindAll(note.id);
  while (rows.step()) {
    const std::string filename = rows.column<std::string>("filename");
    const std::string id = rows.column<std::string>("id");
    const auto deletedAt = rows.column<std::optional<Timestamp>>("deletedAt");
    SyncWire::validateIdentifier(id);
    AttachmentFiles::validateFilename(filename);
    // In a locked note the file name must follow from the attachment's id: id X has to be stored
    // as X.mch.
    if (note.isLocked && filename != id + ".mch") throw BackupError(BK::invalidManifest);
    const auto source = attachmentSource(note.id, filename);
    if (source) {
      files.emplace_back(filename, *source);
      copied.insert(FilenameKey::make(filename));
    }
    // Values are given by position, so this list has to match the field order of BackupAttachment.
    // A row without a file still gets a record, with the last field set to true, but no entry
    // under assets/.
    BackupAttachment attachment{id,
                                filename,
                                ms(rows.column<Timestamp>("createdAt")),
                                ms(rows.column<Timestamp>("updatedAt")),
                                std::nullopt,
                                std::nullopt,
                                std::nullopt,
                                std::nullopt,
                                ms(deletedAt),
                                source ? std::nullopt : std::optional(true)};
    // Type, size and recognized text go into the record only for an unlocked note.
    if (!note.isLocked) {
      attachment.uti = rows.column<std::optional<std::string>>("uti");
      attachment.width = rows.column<std::optional<std::int64_t>>("width");
      attachment.height = rows.column<std::optional<std::int64_t>>("height");
      attachment.ocrText = rows.column<std::optional<std::string>>("ocrText");
    }
    record.attachments.push_back(std::move(attachment));
  }

  // Second pass, for files in the folder that no row accounted for. They are backed up as well,
  // but with a deletion time equal to their creation time, so the record shows them as deleted.
  if (const auto folder = attachmentFolder(note.id)) {
    std::vector<std::string> names;
    for (const fs::directory_entry& entry : fs::directory_iterator(*folder))
      names.push_back(entry.path().filename().string());
    for (const std::string& name : names) {
      if (copied.count(FilenameKey::make(name))) continue;
      AttachmentFiles::validateFilename(name);
      std::string id;
      if (note.isLocked) {
        // The suffix is tested first, so taking 4 off the length cannot wrap around on a shorter
        // name. What stands before it must be a UUID, as it becomes the attachment's id.
        if (!name.ends_with(".mch") ||
            !isUUIDText(std::string_view(name).substr(0, name.size() - 4)))
          throw BackupError(BK::invalidManifest);
        id = name.substr(0, name.size() - 4);
      } else {
        // An unlocked note's file name need not hold an id, so a new one is made, different on
        // each run.
        id = newUUIDv7(now());
      }
      const auto source = attachmentSource(note.id, name);
      // Reached when the file vanished between the listing and this check.
      if (!source) throw BackupError(BK::missingAttachment);
      files.emplace_back(name, *source);
      const std::int64_t at = ms(now());
      BackupAttachment attachment;
      attachment.id = std::move(id);
      attachment.filename = name;
      attachment.createdAt = attachment.updatedAt = at;
      attachment.deletedAt = at;
      record.attachments.push_back(std::move(attachment));
    }
  }

  if (!note.isLocked) {
    auto state =
        c.prepare("SELECT selection,foldState,scrollTop FROM note_ui_state WHERE noteId=?");
    state.bindAll(note.id);
    if (state.step()) {
      record.selection = state.column<std::optional<std::string>>(0);
      record.foldState = state.column<std::optional<std::string>>(1);
      record.scrollTop = state.column<std::optional<double>>(2);
    }
  }
  BackupNoteExtras extras = loadNoteExtras(note, c);
  record.captureSource = std::move(extras.captureSource);
  record.lastOpenedAt = extras.lastOpenedAt;
  record.pings = std::move(extras.pings);
  record.hides = std::move(extras.hides);
  record.snapshots = std::move(extras.snapshots);

  // Folders are entries too, with a trailing slash and no source, and come before the items inside
  // them.
  entries.push_back({bundle, {}, std::nullopt});
  entries.push_back({bundle + "assets/", {}, std::nullopt});
  // Rows come by id and stray files in whatever order the folder lists them, so sorting gives one
  // fixed order. It compares bytes, which puts "B.png" before "a.png".
  std::sort(files.begin(), files.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  for (auto& [name, source] : files)
    entries.push_back({bundle + "assets/" + name, {}, std::move(source)});
  // The exporter's info is parsed again so that one key can be dropped and the lock state added
  // before it is written.
  json info = json::parse(NoteExport::infoJSON(note));
  info.erase("transient");
  info["morvelinLocked"] = note.isLocked;
  entries.push_back({bundle + "info.json", info.dump(), std::nullopt});
  entries.push_back({bundle + "record.json", encoder.encode(toJSON(record)), std::nullopt});
  // A locked note's bundle therefore ends with record.json.
  if (!note.isLocked)
    entries.push_back(
        {bundle + "text.md", NoteExport::textBundleMarkdown(note.text), std::nullopt});
}

}  // namespace kivo
