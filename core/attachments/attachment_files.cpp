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
#include "foundation/uuid_text.h"

namespace kivo {
namespace fs = std::filesystem;

namespace {

constexpr std::size_t kMaxNameBytes = 255;

void createFolders(const fs::path& folder) {
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) throw FileError("create folder", folder, ec.value());
}

void removeIgnoringErrors(const fs::path& path) noexcept {
  std::error_code ec;
  fs::remove_all(path, ec);
}

// Names in a folder, in listing order; nullopt when it cannot be listed.
std::optional<std::vector<std::string>> listFolder(const fs::path& folder) noexcept {
  try {
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) return std::nullopt;
    std::vector<std::string> names;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) return std::nullopt;
      names.push_back(it->path().filename().string());
    }
    if (ec) return std::nullopt;
    return names;
  } catch (...) {
    return std::nullopt;
  }
}

// Copies content, permissions and extended attributes (the quarantine mark among them) to a new
// file; an existing destination is an error.
void copyFileKeepingAttributes(const fs::path& from, const fs::path& to) {
  UniqueFd source(::open(from.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (source.get() < 0) throw FileError("open", from, errno);
  struct stat info {};
  if (::fstat(source.get(), &info) != 0) throw FileError("stat", from, errno);
  if (!S_ISREG(info.st_mode))
    throw FileError("copy", from, S_ISDIR(info.st_mode) ? EISDIR : EINVAL);
  UniqueFd target(::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644));
  if (target.get() < 0) throw FileError("create", to, errno);
  try {
    if (::fchmod(target.get(), info.st_mode & 07777) != 0) throw FileError("chmod", to, errno);
    char buffer[65536];
    for (;;) {
      ssize_t n = ::read(source.get(), buffer, sizeof buffer);
      if (n < 0) {
        if (errno == EINTR) continue;
        throw FileError("read", from, errno);
      }
      if (n == 0) break;
      writeAllBytes(target.get(), std::string_view(buffer, static_cast<std::size_t>(n)), to);
    }
    // Attributes the file system or our rights refuse (security.*, trusted.*) stay behind.
    ssize_t size = ::flistxattr(source.get(), nullptr, 0);
    if (size > 0) {
      std::string names(static_cast<std::size_t>(size), '\0');
      size = ::flistxattr(source.get(), names.data(), names.size());
      for (std::size_t at = 0; size > 0 && at < static_cast<std::size_t>(size);) {
        const char* name = names.data() + at;
        at += std::strlen(name) + 1;
        ssize_t length = ::fgetxattr(source.get(), name, nullptr, 0);
        if (length < 0) continue;
        std::string value(static_cast<std::size_t>(length), '\0');
        length = ::fgetxattr(source.get(), name, value.data(), value.size());
        if (length >= 0)
          ::fsetxattr(target.get(), name, value.data(), static_cast<std::size_t>(length), 0);
      }
    }
    if (target.close() != 0) throw FileError("close", to, errno);
  } catch (...) {
    ::unlink(to.c_str());
    throw;
  }
}


// A sweep waits a little for a batch's lock; null (busy or unusable) means the batch is skipped.
std::shared_ptr<BatchLock> sweepLock(const fs::path& folder, const BatchLock::Pause& pause) {
  try {
    return BatchLock::acquire(folder / ".lock", 20, pause);
  } catch (...) {
    return nullptr;
  }
}

}  // namespace

// ---- errors

AttachmentFiles::FileError::FileError(Kind kind, std::string name, std::string message)
    : Error(std::move(message)), kind_(kind), name_(std::move(name)) {}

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

std::pair<std::string, std::string> AttachmentFiles::splitExtension(std::string_view name) {
  const std::size_t slash = name.rfind('/');
  const std::size_t lastStart = slash == std::string_view::npos ? 0 : slash + 1;
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot <= lastStart || dot + 1 == name.size())
    return {std::string(name), {}};
  return {std::string(name.substr(0, dot)), std::string(name.substr(dot + 1))};
}

std::string AttachmentFiles::numberedName(std::string_view name, int n) {
  if (n <= 1) return std::string(name);
  auto [stem, extension] = splitExtension(name);
  std::string candidate = stem + " " + std::to_string(n);
  if (!extension.empty()) candidate += "." + extension;
  return candidate;
}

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
  std::unordered_set<std::string> keys;
  for (auto name : names) {
    AttachmentFiles::validateFilename(name);
    if (AttachmentFiles::stagedName(name).size() > kMaxNameBytes)
      throw AttachmentFiles::FileError::invalidFilename(std::string(name));
    if (!keys.insert(AttachmentFiles::filenameKey(name)).second)
      throw AttachmentFiles::FileError::duplicateFilename(std::string(name));
  }
}

}  // namespace

// ---- staging

AttachmentFiles::Staged AttachmentFiles::makeBatch(const std::string& noteId) const {
  validateFilename(noteId);
  Staged staged;
  staged.noteId = noteId;
  staged.batchID = newUUIDText();
  fs::path batch = batchFolder(staged.batchID);
  if (!isLinkFree(stagingRoot(), "note " + noteId + ": attachment staging"))
    throw kivo::FileError("create folder", stagingRoot(), ELOOP);
  {
    // Made one level at a time through open folders, so a link swapped in after the check
    // above is refused, not followed.
    const FolderHandle attachments = FolderHandle::create(root_);
    attachments.makeFolder(".staging");
    if (!attachments.child(".staging").makeFolder(staged.batchID))
      throw kivo::FileError("create folder", batch, EEXIST);
  }
  try {
    staged.lock = BatchLock::acquire(batch / ".lock", 1, pause_);
  } catch (...) {
    removeIgnoringErrors(batch);
    throw;
  }
  if (!staged.lock) {
    removeIgnoringErrors(batch);
    throw FileError::batchLocked();
  }
  try {
    if (!FolderHandle::open(root_).child(".staging").child(staged.batchID).makeFolder(noteId))
      throw kivo::FileError("create folder", batch / noteId, EEXIST);
  } catch (...) {
    removeIgnoringErrors(batch);
    staged.lock->release();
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
      staged.entries.push_back({std::string(content.filename), path.string()});
      auto created = into.createExclusive(name, O_WRONLY, 0644);
      if (!created) throw kivo::FileError("create", path, EEXIST);
      UniqueFd fd = std::move(*created);
      writeAllBytes(fd.get(), content.data, path);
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

AttachmentFiles::Staged AttachmentFiles::stageFiles(const std::string& noteId,
                                                    const std::vector<std::string>& filenames,
                                                    const WriteCallback& write) const {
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
      write(filename, path);
      // Flushing also proves that the callback left a file there, in the folder held open.
      UniqueFd fd(into.openRegularFile(name, /*writable=*/true));
      if (fd.get() < 0) throw kivo::FileError("open", path, ENOENT);
      if (::fsync(fd.get()) != 0) throw kivo::FileError("fsync", path, errno);
      if (fd.close() != 0) throw kivo::FileError("close", path, errno);
      ensureQuarantine(path, *clock_);
    }
  } catch (...) {
    discard(staged);
    throw;
  }
  return staged;
}

std::optional<AttachmentFiles::Staged> AttachmentFiles::copyAttachments(
    const std::string& source, const std::string& target) const noexcept {
  try {
    if (isSafeFileName(source) &&
        !isLinkFree(noteFolder(source), "note " + target + ": attachment copy"))
      return std::nullopt;
    std::vector<std::string> names =
        listFolder(noteFolder(source)).value_or(std::vector<std::string>{});
    std::erase_if(names, [](const std::string& name) { return name.starts_with('.'); });
    std::sort(names.begin(), names.end());
    if (names.empty()) return std::nullopt;

    Staged staged;
    try {
      validateFilename(source);
      staged = makeBatch(target);
    } catch (const std::exception& e) {
      Log::of("store").error("note " + target + ": attachment copy not staged: " + e.what());
      return std::nullopt;
    }
    fs::path from = noteFolder(source);
    fs::path folder = batchFolder(staged.batchID) / target;
    bool copyFailed = false;
    for (const auto& name : names) {
      fs::path path = folder / stagedName(name);
      try {
        copyFileKeepingAttributes(from / name, path);
      } catch (const std::exception& e) {
        Log::of("store").error("note " + target + ": attachment not copied: " + e.what());
        copyFailed = true;
        continue;
      }
      ensureQuarantine(path, *clock_);
      staged.entries.push_back({name, path.string()});
    }
    staged.recordedNames = names;
    if (copyFailed) {
      fs::path marker = batchFolder(staged.batchID) / "copy-source";
      try {
        UniqueFd fd(
            ::open(marker.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644));
        if (fd.get() < 0) throw kivo::FileError("create", marker, errno);
        writeAllBytes(fd.get(), source, marker);
        if (fd.close() != 0) throw kivo::FileError("close", marker, errno);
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

void AttachmentFiles::discard(const Staged& staged) const noexcept {
  if (!staged.lock) return;
  if (isSafeFileName(staged.batchID) &&
      isLinkFree(batchFolder(staged.batchID), "staging batch " + staged.batchID + ": removal"))
    removeIgnoringErrors(batchFolder(staged.batchID));
  staged.lock->release();
}

// ---- finishing steps

namespace {

bool isAsciiSpace(char32_t c) { return c < 0x80 && isWhitespaceScalar(c); }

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
  for (const fs::path& folder : {noteFolder(noteId), noteFolder(source), staged})
    if (!isLinkFree(folder, "note " + noteId + ": attachment copy repair"))
      return std::max(1, static_cast<int>(names.size()));

  std::unordered_set<std::string> present;
  for (const auto& name : listFolder(noteFolder(noteId)).value_or(std::vector<std::string>{}))
    present.insert(filenameKey(name));
  for (const auto& name : listFolder(staged).value_or(std::vector<std::string>{}))
    present.insert(filenameKey(filenameFromStagedName(name)));

  int failed = 0;
  for (const auto& name : names) {
    if (!isSafeFileName(name) || present.contains(filenameKey(name))) continue;
    fs::path from = noteFolder(source) / name;
    std::error_code ec;
    if (!fs::exists(from, ec)) continue;
    fs::path to = staged / stagedName(name);
    try {
      createFolders(staged);
      copyFileKeepingAttributes(from, to);
    } catch (const std::exception& e) {
      ++failed;
      Log::of("store").error("note " + noteId + ": attachment copy repair failed: " + e.what());
      continue;
    }
    ensureQuarantine(to, *clock_);
  }
  if (failed == 0) {
    std::error_code ec;
    fs::remove(batch / "copy-source", ec);
  }
  return failed;
}

std::vector<AttachmentFiles::Staged::Entry> AttachmentFiles::stagedEntries(
    const std::string& batchID, const std::string& noteId) const {
  if (!usableIdentifiers({batchID, noteId}, "staged attachment listing")) return {};
  fs::path folder = batchFolder(batchID) / noteId;
  if (!isLinkFree(folder, "note " + noteId + ": staged attachment listing")) return {};
  std::vector<Staged::Entry> entries;
  for (const auto& name : listFolder(folder).value_or(std::vector<std::string>{}))
    entries.push_back({filenameFromStagedName(name), (folder / name).string()});
  return entries;
}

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
  int failed = 0;
  for (const auto& entry : entries) {
    fs::path target = folder / entry.filename;
    int code = isSafeFileName(entry.filename) ? 0 : EINVAL;
    if (code == 0) {
      // Both folders are held open without following a link, so a link swapped in for either
      // after the check above is not followed.
      try {
        const fs::path staged(entry.path);
        FolderHandle::open(staged.parent_path())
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
    ensureQuarantine(target, *clock_);
  }
  return failed;
}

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
  auto listed = listFolder(folder);
  if (!listed) return;
  std::unordered_set<std::string> keep;
  for (const auto& name : names) keep.insert(filenameKey(name));
  for (const auto& name : *listed) {
    if (keep.contains(filenameKey(name))) continue;
    try {
      opened->removeTree(name);
    } catch (const std::exception& e) {
      Log::of("store").error("note " + noteId + ": stale attachment not removed: " + e.what());
    }
  }
}

// ---- recording, finishing and recovery

namespace {

constexpr std::string_view kBatchExists =
    "SELECT EXISTS (SELECT 1 FROM staging_batch WHERE id = ?)";

// The names of a row; nullopt unless the value is a JSON array of strings.
std::optional<std::vector<std::string>> decodeNames(std::string_view text) {
  auto value = nlohmann::json::parse(text, nullptr, false);
  if (value.is_discarded() || !value.is_array()) return std::nullopt;
  std::vector<std::string> names;
  for (const auto& item : value) {
    if (!item.is_string()) return std::nullopt;
    names.push_back(item.get<std::string>());
  }
  return names;
}

std::optional<std::string> readCopySource(const fs::path& batch) noexcept {
  try {
    auto text = readFileIfExists(batch / "copy-source");
    if (text && detail::isValidUtf8(*text)) return text;
  } catch (...) {
  }
  return std::nullopt;
}

}  // namespace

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

void AttachmentFiles::clearBatch(const std::string& batchID, bool removeFolder) const noexcept {
  if (removeFolder && isSafeFileName(batchID) &&
      isLinkFree(batchFolder(batchID), "staging batch " + batchID + ": removal")) {
    std::error_code ec;
    fs::remove_all(batchFolder(batchID), ec);
  }
  try {
    database_.write(
        [&](Connection& c) { c.execute("DELETE FROM staging_batch WHERE id = ?", batchID); });
  } catch (const std::exception& e) {
    Log::of("store").error("staging batch " + batchID + ": row not deleted: " + e.what());
  }
}

void AttachmentFiles::recordStaging(const Staged& staged, std::optional<bool> replacingOverride,
                                    Connection& connection) const {
  NotePrivacy::requireNoPendingTransition(staged.noteId, connection);
  bool replacing = replacingOverride.value_or(staged.replacing);
  std::vector<std::string> names = staged.names();
  if (!replacing && names.empty()) return;
  std::string filenames = nlohmann::json(names).dump();

  connection.execute("DELETE FROM staging_batch WHERE noteId = ? AND id <> ?", staged.noteId,
                     staged.batchID);
  connection.execute(
      "INSERT INTO staging_batch (id, noteId, replacing, filenames, createdAt) VALUES (?, ?, ?, "
      "?, ?)",
      staged.batchID, staged.noteId, replacing, filenames, clock_->now());
  Timestamp now = clock_->now();
  bool reset = false;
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

void AttachmentFiles::finishStaged(const Staged& staged) const noexcept {
  auto release = [&] {
    if (staged.lock) staged.lock->release();
  };
  std::vector<std::string> names = staged.names();
  if (!staged.replacing && names.empty()) return release();
  if (!isBatchCurrent(staged.batchID)) {
    Log::of("store").notice("staging batch " + staged.batchID +
                            " superseded by a newer one; discarded");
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
  if (movesFailed == 0 && !copyFailed) clearBatch(staged.batchID, staged.lock != nullptr);
  release();
}

AttachmentFiles::Recovery AttachmentFiles::recoverStaging() const {
  struct Row {
    std::string id;
    std::string noteId;
    bool replacing;
    std::string filenames;
    bool noteExists;
  };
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
    seenBatches.insert(row.id);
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
    bool folderExists = fs::exists(fs::symlink_status(folder, ec));
    std::shared_ptr<BatchLock> lock;
    if (folderExists) {
      lock = sweepLock(folder, pause_);
      if (!lock) {
        ++counts.skipped;
        continue;
      }
    }
    if (row.noteExists && first) {
      int copiesFailed = 0;
      if (auto source = readCopySource(folder))
        copiesFailed = repairCopies(row.id, row.noteId, *source, *names);
      counts.failedCopies += copiesFailed;
      int movesFailed = installEntries(stagedEntries(row.id, row.noteId), row.noteId);
      counts.failedRenames += movesFailed;
      if (row.replacing) removeStale(row.noteId, *names);
      if (copiesFailed == 0 && movesFailed == 0) clearBatch(row.id, folderExists);
      ++counts.installed;
    } else {
      clearBatch(row.id, folderExists);
      ++counts.discarded;
    }
    if (lock) lock->release();
  }

  std::optional<std::vector<std::string>> listed;
  if (isLinkFree(stagingRoot(), "staging folder sweep")) listed = listFolder(stagingRoot());
  for (const auto& name : listed.value_or(std::vector<std::string>{})) {
    if (seenBatches.contains(name) || !isUUIDText(name)) continue;
    fs::path folder = batchFolder(name);
    std::error_code ec;
    if (!fs::is_directory(fs::symlink_status(folder, ec))) continue;
    std::shared_ptr<BatchLock> lock = sweepLock(folder, pause_);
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
    if (exists && *exists == 0) {
      fs::remove_all(folder, ec);
      ++counts.discarded;
    }
    lock->release();
  }
  return counts;
}

bool AttachmentFiles::hasStagingEntries(const std::string& noteId) const noexcept {
  auto listed = listFolder(stagingRoot());
  if (!listed) return false;
  for (const auto& name : *listed) {
    std::error_code ec;
    if (isUUIDText(name) && fs::exists(fs::symlink_status(stagingRoot() / name / noteId, ec)))
      return true;
  }
  return false;
}

bool AttachmentFiles::hasForeignStaging(const std::string& noteId) const noexcept {
  auto listed = listFolder(stagingRoot());
  if (!listed) return false;
  for (const auto& name : *listed) {
    if (!isUUIDText(name)) continue;
    if (auto source = readCopySource(batchFolder(name));
        source && trimmed(*source, isAsciiSpace) == noteId)
      return true;
  }
  return false;
}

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
    for (const auto& name : listFolder(folder).value_or(std::vector<std::string>{}))
      taken.insert(filenameKey(name));
    for (int n = 1;; ++n) {
      std::string candidate = numberedName(filename, n);
      if (stagedName(candidate).size() > kMaxNameBytes) throw FileError::invalidFilename(filename);
      if (taken.contains(filenameKey(candidate))) continue;
      fs::path target = folder / candidate;
      bool renamed;
      try {
        renamed = from.renameExclusive(stagedFile.filename().string(), *into, candidate);
      } catch (const kivo::FileError& e) {
        throw kivo::FileError("rename", folder, e.code());
      }
      if (!renamed) continue;
      ensureQuarantine(target, *clock_);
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
