/*
 * Manages attachment names and builds staging batches, laid out as .staging/<batch>/<note>/<staged
 * name> under the attachments folder. The staging methods check names, let makeBatch create and
 * lock a folder, write the files there and return a Staged that describes them. The returned
 * Staged carries the lock, so it must later be finished or discarded. If staging fails after
 * makeBatch, the batch is discarded before the error leaves. Folders are opened one level at a
 * time through handles, which backs up the isLinkFree check made beforehand.
 */
#include "attachments/attachment_files.h"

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
#include <set>
#include <stdexcept>
#include <unordered_set>

#include "attachments/attachment_file_steps.h"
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
using detail::copyFileKeepingAttributes;
using detail::createFolders;
using detail::listFolder;
using detail::removeIgnoringErrors;

namespace {}  // namespace

// ---- errors

AttachmentFiles::FileError::FileError(Kind kind, std::string name, std::string message)
    : Error(std::move(message)), kind_(kind), name_(std::move(name)) {}

// The message is built before name is moved into the error; the other order would quote an emptied
// string.
AttachmentFiles::FileError AttachmentFiles::FileError::invalidFilename(std::string name) {
  std::string message = "invalid attachment filename '" + name + "'";
  return FileError(Kind::invalidFilename, std::move(name), std::move(message));
}

AttachmentFiles::FileError AttachmentFiles::FileError::duplicateFilename(std::string name) {
  std::string message = "duplicate attachment filename '" + name + "'";
  return FileError(Kind::duplicateFilename, std::move(name), std::move(message));
}

AttachmentFiles::FileError AttachmentFiles::FileError::batchLocked() {
  return FileError(Kind::batchLocked, {}, "attachment batch locked by another process");
}

// ---- names

std::vector<std::string> AttachmentFiles::Staged::names() const {
  // A copied batch can list files that could not be staged. The recorded list then wins over the
  // entries, so that finishing keeps those names and retries their copies.
  if (recordedNames) return *recordedNames;
  std::vector<std::string> out;
  out.reserve(entries.size());
  for (const auto& entry : entries) out.push_back(entry.filename);
  return out;
}

AttachmentFiles::AttachmentFiles(const AppPaths& paths, AppDatabase database)
    : root_(paths.attachmentsURL()),
      database_(std::move(database)),
      clock_(&SystemClock::shared()) {}

fs::path AttachmentFiles::noteFolder(const std::string& noteId) const { return root_ / noteId; }

fs::path AttachmentFiles::stagingRoot() const { return root_ / ".staging"; }

fs::path AttachmentFiles::batchFolder(const std::string& batchID) const {
  return stagingRoot() / batchID;
}

// Returns nullopt when the attachments folder or the note's folder does not exist and create is
// false. With create, the result of makeFolder is ignored, because a folder that is already there
// serves as well.
std::optional<FolderHandle> AttachmentFiles::openNoteFolder(const std::string& noteId,
                                                            bool create) const {
  std::optional<FolderHandle> attachments =
      create ? std::optional(FolderHandle::create(root_)) : FolderHandle::openIfExists(root_);
  if (!attachments) return std::nullopt;
  if (create) attachments->makeFolder(noteId);
  return attachments->childIfExists(noteId);
}

FolderHandle AttachmentFiles::openStagedFolder(const std::string& batchID,
                                               const std::string& noteId) const {
  return FolderHandle::open(root_).child(".staging").child(batchID).child(noteId);
}

// The walk starts from the parent of root_, not from root_ itself. If the check throws, the answer
// is false, so an unclear result counts as refused; just a link that was found is logged.
bool AttachmentFiles::isLinkFree(const fs::path& folder, std::string_view refused) const noexcept {
  try {
    auto link = firstSymbolicLink(root_.parent_path(), folder);
    if (!link) return true;
    Log::of("store").error(std::string(refused) + " refused: " + link->string() +
                           " is a symbolic link");
  } catch (...) {
  }
  return false;
}

std::string AttachmentFiles::filenameKey(std::string_view name) { return FilenameKey::make(name); }

void AttachmentFiles::validateFilename(std::string_view name) {
  if (!isValidFilename(name)) throw FileError::invalidFilename(std::string(name));
}

bool AttachmentFiles::isValidFilename(std::string_view name) noexcept {
  return FilenameKey::isValidName(name);
}

// The dot must have text on both sides within the last path part. "a.tar.gz" gives "a.tar" and
// "gz", while ".env", "name." and "a.b/c" come back whole with an empty extension.
std::pair<std::string, std::string> AttachmentFiles::splitExtension(std::string_view name) {
  const std::size_t slash = name.rfind('/');
  const std::size_t lastStart = slash == std::string_view::npos ? 0 : slash + 1;
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot <= lastStart || dot + 1 == name.size())
    return {std::string(name), {}};
  return {std::string(name.substr(0, dot)), std::string(name.substr(dot + 1))};
}

// For "scan.pdf", n = 1 gives the name unchanged and n = 2 gives "scan 2.pdf". Without an
// extension the number goes at the end, as in ".env 3".
std::string AttachmentFiles::numberedName(std::string_view name, int n) {
  if (n <= 1) return std::string(name);
  auto [stem, extension] = splitExtension(name);
  std::string candidate = stem + " " + std::to_string(n);
  if (!extension.empty()) candidate += "." + extension;
  return candidate;
}

// Escapes the percent sign alone, so the name can be restored exactly: "50%.txt" becomes
// "50%25.txt", and "50%25.txt" becomes "50%2525.txt". Each percent sign adds two bytes, which is
// why length checks use this form.
std::string AttachmentFiles::stagedName(std::string_view filename) {
  std::string out;
  out.reserve(filename.size());
  for (char c : filename) {
    if (c == '%') {
      out += "%25";
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// Reverses stagedName in a single pass from left to right. In "50%2525.txt" the first "%25"
// becomes "%" and the scan resumes after it, giving "50%25.txt" without decoding twice. A percent
// sign not followed by "25" is kept.
std::string AttachmentFiles::filenameFromStagedName(std::string_view staged) {
  std::string out;
  out.reserve(staged.size());
  for (std::size_t i = 0; i < staged.size(); ++i) {
    if (staged.compare(i, 3, "%25") == 0) {
      out.push_back('%');
      i += 2;
    } else {
      out.push_back(staged[i]);
    }
  }
  return out;
}

namespace {

// Every name is checked before anything is written, so a refused batch costs no file work.
void checkNames(const std::vector<std::string_view>& names) {
  // Holds the keys of the names seen so far, so two names that differ in spelling but share a key
  // are refused as duplicates.
  std::unordered_set<std::string> keys;
  for (auto name : names) {
    AttachmentFiles::validateFilename(name);
    // The limit applies to the staged form: a name of 254 bytes with one percent sign takes 256
    // there and is refused.
    if (AttachmentFiles::stagedName(name).size() > detail::kMaxAttachmentNameBytes)
      throw AttachmentFiles::FileError::invalidFilename(std::string(name));
    if (!keys.insert(AttachmentFiles::filenameKey(name)).second)
      throw AttachmentFiles::FileError::duplicateFilename(std::string(name));
  }
}

}  // namespace

// ---- staging

AttachmentFiles::Staged AttachmentFiles::makeBatch(const std::string& noteId) const {
  // The note's identifier becomes a folder name inside the batch, so it has to pass the same check
  // as a file name.
  validateFilename(noteId);
  Staged staged;
  staged.noteId = noteId;
  staged.batchID = newUUIDText();
  fs::path batch = batchFolder(staged.batchID);
  if (!isLinkFree(stagingRoot(), "note " + noteId + ": attachment staging"))
    throw kivo::FileError("create folder", stagingRoot(), ELOOP);
  // Made one level at a time through open folders, so a link swapped in after the check
  // above is refused, not followed; the lock and the note's folder go into the folder made.
  const FolderHandle staging = [&] {
    const FolderHandle attachments = FolderHandle::create(root_);
    attachments.makeFolder(".staging");
    return attachments.child(".staging");
  }();
  // The batch must have a folder of its own; an existing one is refused, not shared.
  if (!staging.makeFolder(staged.batchID)) throw kivo::FileError("create folder", batch, EEXIST);
  const auto removeBatch = [&]() noexcept {
    try {
      staging.removeTree(staged.batchID);
    } catch (...) {
    }
  };
  try {
    const FolderHandle folder = staging.child(staged.batchID);
    // Taken before the note's folder is made and handed to the caller in the result. If a sweep
    // got hold of the lock first, there is no long wait: the batch is removed and reported as
    // locked.
    staged.lock = BatchLock::acquire(folder, ".lock", 1, pause_);
    if (!staged.lock) {
      removeBatch();
      throw FileError::batchLocked();
    }
    // A failure here throws kivo::FileError, which the first handler below does not catch. That
    // one is for the class's own FileError, thrown after the batch was already removed.
    if (!folder.makeFolder(noteId)) throw kivo::FileError("create folder", batch / noteId, EEXIST);
  } catch (const FileError&) {
    throw;
  } catch (...) {
    // The folder is removed while the lock is still held, so a sweep does not work on it at the
    // same time.
    removeBatch();
    if (staged.lock) staged.lock->release();
    throw;
  }
  return staged;
}

AttachmentFiles::Staged AttachmentFiles::stage(
    const std::string& noteId, const std::vector<ImportedAttachment>& attachments) const {
  std::vector<Content> contents;
  contents.reserve(attachments.size());
  for (const auto& attachment : attachments)
    contents.push_back({attachment.filename, attachment.data, &attachment.source});
  return stageContents(noteId, contents);
}

AttachmentFiles::Staged AttachmentFiles::stage(const std::string& noteId,
                                               const std::vector<ImportedAttachment>& attachments,
                                               const std::vector<std::string>& filenames) const {
  // The names replace those of the attachments by position, so the two lists must be equally long.
  if (filenames.size() != attachments.size())
    throw std::invalid_argument("one file name per attachment");
  std::vector<Content> contents;
  contents.reserve(attachments.size());
  for (std::size_t i = 0; i < attachments.size(); ++i)
    contents.push_back({filenames[i], attachments[i].data, &attachments[i].source});
  return stageContents(noteId, contents);
}

AttachmentFiles::Staged AttachmentFiles::stageContents(const std::string& noteId,
                                                       const std::vector<Content>& contents) const {
  validateFilename(noteId);
  // Without contents no folder or lock is made. Such a batch passes through syncStaged, discard
  // and finishStaged without any file work.
  if (contents.empty()) return Staged{noteId, newUUIDText(), false, {}, {}, {}, {}};
  std::vector<std::string_view> names;
  for (const auto& content : contents) names.push_back(content.filename);
  checkNames(names);

  Staged staged = makeBatch(noteId);
  fs::path folder = batchFolder(staged.batchID) / noteId;
  try {
    const FolderHandle into = openStagedFolder(staged.batchID, noteId);
    for (const auto& content : contents) {
      const std::string name = stagedName(content.filename);
      fs::path path = folder / name;
      // The entry keeps the plain name for the note's folder next to the path of the escaped file
      // in staging. "50%.txt", for instance, is stored with a path ending in "50%25.txt".
      staged.entries.push_back({std::string(content.filename), path.string()});
      auto created = into.createExclusive(name, O_WRONLY, 0644);
      if (!created) throw kivo::FileError("create", path, EEXIST);
      UniqueFd fd = std::move(*created);
      writeAllBytes(fd.get(), content.data, path);
      // Flushes the file's contents but not the folder entries that lead to it; those are flushed
      // by syncStaged.
      if (::fsync(fd.get()) != 0) throw kivo::FileError("fsync", path, errno);
      if (fd.close() != 0) throw kivo::FileError("close", path, errno);
      applyQuarantine(inheritQuarantine(*content.source, *clock_), path);
    }
  } catch (...) {
    discard(staged);
    throw;
  }
  return staged;
}

// Like stageContents, but write produces each file. It must create a regular file at the path it
// is given, and on return that file is opened, optionally flushed and given a quarantine mark.
// With durable false, the caller can flush several batches together through syncStaged.
AttachmentFiles::Staged AttachmentFiles::stageFiles(const std::string& noteId,
                                                    const std::vector<std::string>& filenames,
                                                    const WriteCallback& write,
                                                    bool durable) const {
  validateFilename(noteId);
  if (filenames.empty()) return Staged{noteId, newUUIDText(), false, {}, {}, {}, {}};
  checkNames(std::vector<std::string_view>(filenames.begin(), filenames.end()));

  Staged staged = makeBatch(noteId);
  fs::path folder = batchFolder(staged.batchID) / noteId;
  try {
    const FolderHandle into = openStagedFolder(staged.batchID, noteId);
    for (const auto& filename : filenames) {
      const std::string name = stagedName(filename);
      fs::path path = folder / name;
      staged.entries.push_back({filename, path.string()});
      // The callback may take long (decrypting, copying): it writes through the folder held
      // open, so a link swapped in for a folder on the way meanwhile is not followed.
      const fs::path through = into.pathThroughDescriptor(name);
      try {
        write(filename, through);
      } catch (const kivo::FileError& e) {
        // An error naming the descriptor path is rethrown with the ordinary staging path, because
        // the former means nothing once the handle is closed. Errors about other paths pass
        // unchanged.
        if (e.path() != through) throw;
        throw kivo::FileError(e.operation(), path, e.code());
      }
      // Flushing also proves that the callback left a file there, in the folder held open.
      UniqueFd fd(into.openRegularFile(name, /*writable=*/true));
      if (fd.get() < 0) throw kivo::FileError("open", path, ENOENT);
      if (durable && ::fsync(fd.get()) != 0) throw kivo::FileError("fsync", path, errno);
      if (fd.close() != 0) throw kivo::FileError("close", path, errno);
      ensureQuarantine(through, *clock_);
    }
  } catch (...) {
    discard(staged);
    throw;
  }
  return staged;
}

// Flushes from the inside out: files, the note's folder, the batch folder, then the two shared
// folders once at the end. Two batches of three files each take 2 * (3 + 2) + 2 = 12 calls. The
// first failure throws and ends the run.
void AttachmentFiles::syncStaged(const std::vector<Staged>& batches) const {
  const auto sync = [&](const fs::path& path, int flags) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | flags));
    if (fd.get() < 0) throw kivo::FileError("open", path, errno);
    // sync_ takes the place of fsync when it is set and must likewise return 0 on success and set
    // errno on failure.
    if ((sync_ ? sync_(fd.get(), path) : ::fsync(fd.get())) != 0)
      throw kivo::FileError("fsync", path, errno);
  };
  bool any = false;
  for (const Staged& staged : batches) {
    if (staged.entries.empty()) continue;  // an empty batch has no folder
    any = true;
    for (const auto& entry : staged.entries) sync(entry.path, 0);
    const fs::path batch = batchFolder(staged.batchID);
    sync(batch / staged.noteId, O_DIRECTORY);
    sync(batch, O_DIRECTORY);
  }
  if (!any) return;
  sync(stagingRoot(), O_DIRECTORY);
  sync(root_, O_DIRECTORY);
}

// Stages a copy of one note's attachments for another note. nullopt means there was nothing to
// copy or no batch could be made. A batch with some failed copies is still returned, with all
// names recorded, so that the copies that did succeed are kept.
std::optional<AttachmentFiles::Staged> AttachmentFiles::copyAttachments(
    const std::string& source, const std::string& target) const noexcept {
  try {
    if (!isSafeFileName(source)) return std::nullopt;
    if (!isLinkFree(noteFolder(source), "note " + target + ": attachment copy"))
      return std::nullopt;
    // The source folder is listed and read through one descriptor, so a link swapped in for it
    // after the check above is not followed.
    std::optional<FolderHandle> from;
    try {
      from = openNoteFolder(source, /*create=*/false);
    } catch (const std::exception& e) {
      Log::of("store").error("note " + target + ": attachment copy refused: " + e.what());
      return std::nullopt;
    }
    if (!from) return std::nullopt;
    std::vector<std::string> names = from->names();
    // Hidden entries are not copied as attachments, and a folder holding nothing else counts as
    // empty.
    std::erase_if(names, [](const std::string& name) { return name.starts_with('.'); });
    // Directory listings come in no fixed order; sorting makes the copy order and the recorded
    // names predictable.
    std::sort(names.begin(), names.end());
    if (names.empty()) return std::nullopt;

    Staged staged;
    try {
      // The source name is written to the marker and validated again by repairCopies, so an
      // unusable one is refused before a batch exists.
      validateFilename(source);
      staged = makeBatch(target);
    } catch (const std::exception& e) {
      Log::of("store").error("note " + target + ": attachment copy not staged: " + e.what());
      return std::nullopt;
    }
    fs::path folder = batchFolder(staged.batchID) / target;
    std::optional<FolderHandle> into;
    try {
      into = openStagedFolder(staged.batchID, target);
    } catch (const std::exception& e) {
      Log::of("store").error("note " + target + ": attachment copy not staged: " + e.what());
      discard(staged);
      return std::nullopt;
    }
    bool copyFailed = false;
    for (const auto& name : names) {
      const std::string stagedFile = stagedName(name);
      try {
        copyFileKeepingAttributes(*from, name, *into, stagedFile);
      } catch (const std::exception& e) {
        Log::of("store").error("note " + target + ": attachment not copied: " + e.what());
        copyFailed = true;
        continue;
      }
      ensureQuarantine(into->pathThroughDescriptor(stagedFile), *clock_);
      staged.entries.push_back({name, (folder / stagedFile).string()});
    }
    // Holds the names of failed copies too. With entries alone, a repair would not know which
    // files to look for.
    staged.recordedNames = names;
    if (copyFailed) {
      const fs::path marker = batchFolder(staged.batchID) / "copy-source";
      try {
        const FolderHandle batch = FolderHandle::open(root_).child(".staging").child(staged.batchID);
        auto created = batch.createExclusive("copy-source", O_WRONLY, 0644);
        if (!created) throw kivo::FileError("create", marker, EEXIST);
        UniqueFd fd = std::move(*created);
        writeAllBytes(fd.get(), source, marker);
        if (fd.close() != 0) throw kivo::FileError("close", marker, errno);
        // Set once the marker is on disk. finishStaged uses this field for its retry, while
        // recoverStaging reads the marker in a later run.
        staged.copySource = source;
      } catch (const std::exception& e) {
        Log::of("store").error("note " + target + ": copy repair not recorded: " + e.what());
      }
    }
    return staged;
  } catch (const std::exception& e) {
    Log::of("store").error("note " + target + ": attachment copy not staged: " + e.what());
    return std::nullopt;
  }
}

// Without a lock this does nothing, which covers empty batches. The folder is removed before the
// lock is released, so no sweep can take the batch over halfway. The batch's row, if there is one,
// is not touched.
void AttachmentFiles::discard(const Staged& staged) const noexcept {
  if (!staged.lock) return;
  if (isSafeFileName(staged.batchID) &&
      isLinkFree(batchFolder(staged.batchID), "staging batch " + staged.batchID + ": removal"))
    removeIgnoringErrors(batchFolder(staged.batchID));
  staged.lock->release();
}

}  // namespace kivo
