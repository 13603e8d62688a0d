#include "captureinbox/capture_inbox.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <mutex>
#include <system_error>
#include <unordered_set>
#include <utility>

#include "attachments/attachment_markdown.h"
#include "db/note.h"
#include "db/note_privacy.h"
#include "foundation/durable_file.h"
#include "foundation/file_operation_error.h"
#include "foundation/folder_handle.h"
#include "foundation/log.h"
#include "foundation/uuid_v7.h"
#include "store/note_rows.h"

namespace kivo {
namespace {

namespace fs = std::filesystem;

constexpr const char* kPruneCandidatesSQL =
    "SELECT itemId FROM capture_receipt WHERE processedAt < ?";
constexpr const char* kDeleteReceiptSQL = "DELETE FROM capture_receipt WHERE itemId = ?";
constexpr const char* kReceiptNoteSQL = "SELECT noteId FROM capture_receipt WHERE itemId = ?";
constexpr const char* kReceiptExistsSQL =
    "SELECT EXISTS(SELECT 1 FROM capture_receipt WHERE itemId = ?)";
constexpr const char* kWriteReceiptSQL =
    "INSERT OR REPLACE INTO capture_receipt(itemId, noteId, processedAt) VALUES (?, ?, ?)";
constexpr const char* kStagingBatchSQL =
    "SELECT EXISTS(SELECT 1 FROM staging_batch WHERE noteId=?)";
constexpr const char* kAttachmentKeysSQL = "SELECT filenameKey FROM attachment WHERE noteId=?";

const Log& storeLog() { return Log::of("store"); }

std::atomic<CaptureInbox::StepHook> stepHook{nullptr};

std::mutex& drainMutex() {
  static std::mutex mutex;
  return mutex;
}

CaptureInboxError refusal(const char* reason) { return CaptureInboxError::invalidRequest(reason); }

// The errors that say a path is not there as asked: nothing there, a folder that is none, a
// link met.
bool isMissingOrInvalid(int code) { return code == ENOENT || code == ENOTDIR || code == ELOOP; }

[[noreturn]] void throwPathError(const char* operation, const fs::path& path, int code) {
  if (isMissingOrInvalid(code)) throw refusal("file missing or invalid");
  throw FileError(operation, path, code);
}

// The status of `path` itself, a link not followed; failures mapped as for reading.
struct stat statNoFollow(const fs::path& path) {
  struct stat status {};
  if (::fstatat(AT_FDCWD, path.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0)
    throwPathError("stat", path, errno);
  return status;
}

std::string upperCaseUUID() {
  std::string text = newRandomUUID();
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return text;
}

Timestamp modificationTime(const struct stat& status) {
  return Timestamp(std::chrono::duration_cast<Timestamp::duration>(
      std::chrono::seconds(status.st_mtim.tv_sec) +
      std::chrono::nanoseconds(status.st_mtim.tv_nsec)));
}

// The names in a folder, "." and ".." left out; nothing when it cannot be listed. A symbolic
// link in the folder's place is not followed: what is removed below it must lie in the inbox.
std::optional<std::vector<std::string>> listNames(const fs::path& folder, int& error) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  DIR* dir = fd < 0 ? nullptr : ::fdopendir(fd);
  if (dir == nullptr) {
    error = errno;
    if (fd >= 0) ::close(fd);
    return std::nullopt;
  }
  std::vector<std::string> names;
  errno = 0;
  while (const dirent* entry = ::readdir(dir)) {
    std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  error = errno;
  ::closedir(dir);
  if (error != 0) return std::nullopt;
  return names;
}

// Creates the folder and its missing parents, each private to the user (0700): the shared
// container and everything in it hold other programs' captures.
void createPrivateFolders(const fs::path& folder) {
  fs::path built;
  for (const auto& part : folder) {
    built /= part;
    if (::mkdir(built.c_str(), 0700) == 0 || errno == EEXIST) continue;
    throw FileError("create folder", built, errno);
  }
  if (!isDirectoryFollowingLinks(folder)) throw FileError("create folder", folder, ENOTDIR);
}

// Copies a regular file (not followed through a link) to a new file that must not exist, and
// makes the copy durable before the item becomes visible.
void copyIntoStaging(const fs::path& source, const fs::path& destination) {
  UniqueFd in(::open(source.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (in.get() < 0) throw FileError("open", source, errno);
  UniqueFd out(::open(destination.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
  if (out.get() < 0) throw FileError("create", destination, errno);
  std::string buffer(1 << 20, '\0');
  for (;;) {
    ssize_t n = ::read(in.get(), buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw FileError("read", source, errno);
    if (n == 0) break;
    writeAllBytes(out.get(), std::string_view(buffer.data(), static_cast<std::size_t>(n)),
                  destination);
  }
  if (::fsync(out.get()) != 0) throw FileError("fsync", destination, errno);
  if (out.close() != 0) throw FileError("close", destination, errno);
}

// The first name of the numbered series of `name` whose key is not taken; it becomes taken.
std::string uniqueName(const std::string& name, std::unordered_set<std::string>& taken) {
  for (int n = 1;; ++n) {
    std::string candidate = AttachmentFiles::numberedName(name, n);
    if (taken.insert(AttachmentFiles::filenameKey(candidate)).second) return candidate;
  }
}

std::vector<std::string> links(const std::vector<std::string>& names) {
  std::vector<std::string> out;
  out.reserve(names.size());
  for (const auto& name : names) out.push_back(AttachmentMarkdown::link(name));
  return out;
}

bool acceptsAppend(const std::optional<Note>& note) {
  return note && !note->deletedAt && !note->isLocked && !note->isReadOnly &&
         note->location != NoteLocation::trash;
}

std::optional<std::string> receiptNoteId(const std::string& itemId, Connection& connection) {
  auto statement = connection.prepare(kReceiptNoteSQL);
  statement.bindAll(itemId);
  if (!statement.step()) return std::nullopt;
  // A receipt without a note names the item itself.
  return statement.isNull(0) ? itemId : statement.columnText(0);
}

}  // namespace

fs::path CaptureInbox::containerURL(const Environment& environment) {
  return AppPaths::applicationSupportURL(environment) / AppIdentity::current().appGroupIdentifier();
}

fs::path CaptureInbox::containerURL() { return containerURL(processEnvironment()); }

// ---- writing

void CaptureInbox::enqueue(const CaptureRequest& request,
                           const std::vector<fs::path>& files) const {
  if (auto reason = request.validationFailure())
    throw CaptureInboxError::invalidRequest(std::move(*reason));
  std::vector<std::string> names;
  for (const auto& file : files) names.push_back(file.filename().string());
  if (names != request.files) throw refusal("files do not match the request");
  std::int64_t total = 0;
  for (const auto& file : files) {
    struct stat status {};
    if (::fstatat(AT_FDCWD, file.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISREG(status.st_mode) || status.st_size > CaptureRequest::maxFileBytes)
      throw refusal("file is not a regular file or too large");
    total += status.st_size;
  }
  if (total > CaptureRequest::maxTotalFileBytes) throw refusal("files too large");

  createPrivateFolders(directory);
  const fs::path staging = directory / (request.itemId + std::string(stagingSuffix));
  const fs::path finished = directory / (request.itemId + std::string(itemSuffix));
  std::error_code ignored;
  fs::remove_all(staging, ignored);
  if (::mkdir(staging.c_str(), 0700) != 0) throw FileError("create folder", staging, errno);
  try {
    for (std::size_t i = 0; i < files.size(); ++i)
      copyIntoStaging(files[i], staging / request.files[i]);
    const fs::path requestFile = staging / requestFileName;
    UniqueFd fd(::open(requestFile.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
    if (fd.get() < 0)
      throw FileOperationError(FileOperationError::Kind::fileWriteUnknown, requestFile);
    writeAllBytes(fd.get(), request.json(), requestFile);
    if (::fsync(fd.get()) != 0) throw FileError("fsync", requestFile, errno);
    if (fd.close() != 0) throw FileError("close", requestFile, errno);
    fsyncDirectory(staging);
    if (::rename(staging.c_str(), finished.c_str()) != 0)
      throw FileOperationError(FileOperationError::Kind::fileWriteFileExists, finished);
  } catch (...) {
    fs::remove_all(staging, ignored);
    throw;
  }
  // Visible now; the folder's fsync only makes it last through a crash.
  try {
    fsyncDirectory(directory);
  } catch (const std::exception& e) {
    storeLog().error(std::string("capture item written but not synced: ") + e.what());
  }
}

// ---- reading

std::string CaptureInbox::readCaptureFile(const fs::path& file, std::int64_t limit) {
  UniqueFd fd(::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (fd.get() < 0) throwPathError("open", file, errno);
  struct stat status {};
  if (::fstat(fd.get(), &status) != 0) throw FileError("stat", file, errno);
  if (!S_ISREG(status.st_mode) || status.st_size < 0 || status.st_size > limit)
    throw refusal("file is not regular or too large");
  std::string bytes(static_cast<std::size_t>(status.st_size) + 1, '\0');
  std::size_t filled = 0;
  const auto cap = static_cast<std::size_t>(limit) + 1;
  for (;;) {
    if (filled == bytes.size()) {
      if (bytes.size() >= cap) break;
      bytes.resize(std::min(cap, bytes.size() * 2));
    }
    ssize_t n = ::read(fd.get(), bytes.data() + filled, bytes.size() - filled);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw FileError("read", file, errno);
    if (n == 0) break;
    filled += static_cast<std::size_t>(n);
  }
  if (filled > static_cast<std::size_t>(limit)) throw refusal("file too large");
  // The file changed while it was read.
  if (filled != static_cast<std::size_t>(status.st_size)) throw FileError("read", file, EIO);
  bytes.resize(filled);
  return bytes;
}

CaptureRequest CaptureInbox::loadItem(const fs::path& item, std::string_view expectedItemId) {
  if (!S_ISDIR(statNoFollow(item).st_mode)) throw refusal("invalid item folder");
  const std::string bytes =
      readCaptureFile(item / requestFileName, CaptureRequest::maxRequestBytes);
  auto request = CaptureRequest::fromJson(bytes);
  if (!request || request->itemId != expectedItemId || request->validationFailure())
    throw refusal("invalid request");
  std::int64_t total = 0;
  for (const auto& name : request->files) {
    const struct stat status = statNoFollow(item / name);
    if (!S_ISREG(status.st_mode) || status.st_size > CaptureRequest::maxFileBytes)
      throw refusal("invalid attachment");
    total += status.st_size;
  }
  if (total > CaptureRequest::maxTotalFileBytes) throw refusal("files too large");
  return *request;
}

// ---- texts and names

std::string CaptureInbox::captureBody(const std::string& text,
                                      const std::vector<std::string>& links) {
  std::string body = text;
  for (const auto& link : links) {
    if (!body.empty()) body += "\n\n";
    body += link;
  }
  return body;
}

std::string CaptureInbox::appendedText(const std::string& existing, const std::string& body) {
  if (existing.empty()) return body;
  std::size_t trailing = 0;
  while (trailing < 2 && trailing < existing.size() &&
         existing[existing.size() - 1 - trailing] == '\n')
    ++trailing;
  return existing + std::string(2 - trailing, '\n') + body;
}

std::vector<std::string> CaptureInbox::attachmentNames(const std::vector<std::string>& files) {
  std::unordered_set<std::string> taken;
  std::vector<std::string> names;
  names.reserve(files.size());
  for (const auto& file : files)
    names.push_back(uniqueName(AttachmentStore::sanitizedFilename(file), taken));
  return names;
}

// ---- the drain

std::vector<std::string> CaptureInbox::drain(const NoteStore& store,
                                             const AttachmentStore& attachments, Timestamp now,
                                             const std::set<std::string>& busyNoteIds,
                                             const AfterApply& afterApply) const {
  std::lock_guard lock(drainMutex());
  pruneReceipts(store, now);
  if (!pathExistsNoFollow(directory)) return {};
  // Held open for the whole drain: what is removed is removed in this folder, even when a link
  // takes its place meanwhile.
  std::optional<FolderHandle> inbox;
  std::vector<std::string> names;
  try {
    inbox = FolderHandle::open(directory);
    names = inbox->names();
  } catch (const FileError&) {
    pruneRejected(now);
    throw;
  }
  std::sort(names.begin(), names.end());

  std::vector<std::string> applied;
  for (const auto& name : names) {
    const fs::path entry = directory / name;
    if (name.ends_with(stagingSuffix)) {
      removeStaleStaging(*inbox, name, now);
      continue;
    }
    if (!name.ends_with(itemSuffix)) continue;
    const std::string itemId = name.substr(0, name.size() - itemSuffix.size());
    try {
      if (auto noteId =
              handleItem(store, attachments, *inbox, entry, itemId, now, busyNoteIds, afterApply))
        applied.push_back(std::move(*noteId));
    } catch (const DrainAbort& abort) {
      pruneRejected(now);
      std::rethrow_exception(abort.underlying);
    } catch (const CaptureInboxError&) {
      reject(*inbox, name, now);
    } catch (const std::exception& e) {
      storeLog().error("capture item " + itemId + " not applied: " + e.what());
    } catch (...) {
      storeLog().error("capture item " + itemId + " not applied: unknown error");
    }
  }
  pruneRejected(now);
  return applied;
}

void CaptureInbox::pruneReceipts(const NoteStore& store, Timestamp now) const {
  // A receipt outlives the retention while its item folder is still there (its removal
  // failed): without it, a later drain would apply an append a second time.
  store.db().write([&](Connection& connection) {
    std::vector<std::string> expired;
    {
      auto statement = connection.prepare(kPruneCandidatesSQL);
      statement.bindAll(now - receiptRetention);
      while (statement.step()) expired.push_back(statement.columnText(0));
    }
    for (const auto& itemId : expired) {
      if (CaptureRequest::isCanonicalID(itemId) &&
          pathExistsNoFollow(directory / (itemId + std::string(itemSuffix))))
        continue;
      connection.execute(kDeleteReceiptSQL, itemId);
    }
  });
}

void CaptureInbox::removeStaleStaging(const FolderHandle& inbox, const std::string& name,
                                      Timestamp now) const {
  struct stat status {};
  if (::fstatat(inbox.fd(), name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) return;
  if (now - modificationTime(status) <= stagingMaxAge) return;
  try {
    inbox.removeTree(name);
  } catch (const std::exception&) {
  }
}

std::optional<std::string> CaptureInbox::handleItem(const NoteStore& store,
                                                    const AttachmentStore& attachments,
                                                    const FolderHandle& inbox, const fs::path& item,
                                                    const std::string& itemId, Timestamp now,
                                                    const std::set<std::string>& busyNoteIds,
                                                    const AfterApply& afterApply) const {
  // Everything of the item is read through its folder held open: a link swapped in for the
  // item after it was listed is refused, and one swapped in later is not followed.
  std::optional<FolderHandle> itemFolder;
  try {
    itemFolder = inbox.childIfExists(item.filename().string());
  } catch (const FileError& e) {
    if (e.code() == ELOOP || e.code() == ENOTDIR) throw refusal("invalid item folder");
    throw;
  }
  if (!itemFolder) throw FileError("open folder", item, ENOENT);
  const fs::path through = itemFolder->pathThroughDescriptor("");
  if (auto hook = stepHook.load()) hook("readItem", itemId);
  const CaptureRequest request = loadItem(through, itemId);
  const bool isAppend = request.mode == CaptureRequest::Mode::append && request.targetNoteId;
  if (isAppend && busyNoteIds.contains(*request.targetNoteId)) return std::nullopt;

  auto receipt = store.db().read(
      [&](Connection& connection) { return receiptNoteId(request.itemId, connection); });
  std::string noteId;
  if (receipt) {
    // Applied by an earlier drain: a save may still lack files added after its commit.
    if (*receipt == request.itemId) addMissingAttachments(request, through, *receipt, attachments);
    noteId = *receipt;
  } else {
    std::optional<std::string> appendedTo;
    if (isAppend) {
      std::optional<AttachmentFiles::Staged> batch;
      try {
        appendedTo = store.write([&](Connection& connection) {
          return appendToNote(request, *request.targetNoteId, attachments.files, through, batch, now,
                              connection);
        });
      } catch (...) {
        if (batch) attachments.files.discard(*batch);
        throw;
      }
      if (appendedTo && afterApply) {
        try {
          afterApply(*appendedTo);
        } catch (...) {
          // Committed: the batch is left to the staging recovery at the next launch.
          if (batch && batch->lock) batch->lock->release();
          throw DrainAbort{std::current_exception()};
        }
      }
      if (batch) attachments.files.finishStaged(*batch);
    }
    if (appendedTo) {
      noteId = *appendedTo;
    } else {
      const std::string body = captureBody(request.text, links(attachmentNames(request.files)));
      store.write([&](Connection& connection) { saveNote(request, body, now, connection); });
      if (afterApply) {
        try {
          afterApply(request.itemId);
        } catch (...) {
          throw DrainAbort{std::current_exception()};
        }
      }
      addMissingAttachments(request, through, request.itemId, attachments);
      noteId = request.itemId;
    }
  }

  // The receipt keeps a folder that stays from being applied again.
  try {
    if (auto hook = stepHook.load()) hook("removeItem", request.itemId);
    itemFolder.reset();
    inbox.removeTree(item.filename().string());
  } catch (const std::exception& e) {
    storeLog().error("capture item " + request.itemId + " applied but not removed: " + e.what());
  }
  return noteId;
}

void CaptureInbox::saveNote(const CaptureRequest& request, const std::string& body, Timestamp now,
                            Connection& connection) {
  if (connection.selectOne<bool>(kReceiptExistsSQL, request.itemId).value_or(false)) return;
  // A note that already has the item's id keeps its text; only its missing files are added.
  if (!Note::fetchOne(connection, request.itemId))
    NoteRows::insertNote(connection, request.itemId, body, now, CaptureSource::share);
  connection.execute(kWriteReceiptSQL, request.itemId, request.itemId, roundToMilliseconds(now));
}

std::optional<std::string> CaptureInbox::appendToNote(
    const CaptureRequest& request, const std::string& target, const AttachmentFiles& files,
    const fs::path& item, std::optional<AttachmentFiles::Staged>& holder, Timestamp now,
    Connection& connection) {
  if (auto receipt = receiptNoteId(request.itemId, connection)) return receipt;
  const auto note = Note::fetchOne(connection, target);
  if (!acceptsAppend(note)) return std::nullopt;
  if (!request.files.empty() &&
      connection.selectOne<bool>(kStagingBatchSQL, target).value_or(false))
    throw AttachmentFiles::FileError::batchLocked();

  std::unordered_set<std::string> taken;
  const fs::path folder = files.noteFolder(target);
  if (pathExistsNoFollow(folder)) {
    int error = 0;
    auto names = listNames(folder, error);
    if (!names) throw FileError("list folder", folder, error);
    for (const auto& name : *names) taken.insert(AttachmentFiles::filenameKey(name));
  }
  {
    auto statement = connection.prepare(kAttachmentKeysSQL);
    statement.bindAll(target);
    while (statement.step()) taken.insert(statement.columnText(0));
  }
  std::vector<ImportedAttachment> added;
  std::vector<std::string> names;
  for (const auto& name : request.files) {
    std::string bytes = readCaptureFile(item / name, CaptureRequest::maxFileBytes);
    names.push_back(uniqueName(AttachmentStore::sanitizedFilename(name), taken));
    added.push_back(ImportedAttachment{names.back(), std::move(bytes), std::nullopt});
  }
  holder = files.stage(target, added);
  files.recordStaging(*holder, holder->replacing, connection);

  const std::string body = captureBody(request.text, links(names));
  if (!body.empty())
    NoteRows::writeText(connection, target, appendedText(note->text, body), note->revision, now,
                        false);
  connection.execute(kWriteReceiptSQL, request.itemId, target, roundToMilliseconds(now));
  return target;
}

void CaptureInbox::addMissingAttachments(const CaptureRequest& request, const fs::path& item,
                                         const std::string& noteId,
                                         const AttachmentStore& attachments) {
  const auto names = attachmentNames(request.files);
  if (names.empty()) return;
  // Files cannot go into a locked note, now or at any later drain: the item is set aside with
  // its files instead of failing at every drain.
  if (attachments.database
          .read([&](Connection& connection) {
            return connection.selectOne<bool>("SELECT isLocked FROM note WHERE id = ?", noteId);
          })
          .value_or(false))
    throw CaptureInboxError::invalidRequest("note is locked");
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (attachments.fileURL(names[i], noteId)) continue;
    const std::string bytes =
        readCaptureFile(item / request.files[i], CaptureRequest::maxFileBytes);
    attachments.withPendingRecovery({noteId}, [&](Connection& connection) {
      return attachments.files.addImported(bytes, names[i], noteId, std::nullopt, connection);
    });
  }
}

// ---- refused items

void CaptureInbox::reject(const fs::path& item, Timestamp now) const {
  std::optional<FolderHandle> inbox;
  try {
    inbox = FolderHandle::open(item.parent_path());
  } catch (const std::exception& e) {
    storeLog().error("capture item " + item.filename().string() + " not rejected: " + e.what());
    return;
  }
  reject(*inbox, item.filename().string(), now);
}

void CaptureInbox::reject(const FolderHandle& inbox, const std::string& name,
                          Timestamp now) const {
  try {
    // Moved within the inbox held open into its own "rejected" folder, never through a link.
    inbox.makeFolder(rejectedFolderName);
    const FolderHandle rejected = inbox.child(rejectedFolderName);
    std::string destination = name;
    if (rejected.exists(destination)) destination = name + "-" + upperCaseUUID();
    if (!inbox.renameExclusive(name, rejected, destination))
      throw FileError("rename", rejected.pathOf(destination), EEXIST);
    const auto sinceEpoch = now.time_since_epoch();
    const auto seconds = std::chrono::floor<std::chrono::seconds>(sinceEpoch);
    const timespec times[2] = {
        {0, UTIME_OMIT},
        {static_cast<time_t>(seconds.count()),
         static_cast<long>(
             std::chrono::duration_cast<std::chrono::nanoseconds>(sinceEpoch - seconds).count())}};
    if (::utimensat(rejected.fd(), destination.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0)
      storeLog().error("rejected capture item keeps its old date");
    storeLog().notice("capture item " + name + " rejected");
  } catch (const std::exception& e) {
    try {
      inbox.removeTree(name);
    } catch (...) {
    }
    storeLog().error("capture item " + name + " rejected and removed: " + e.what());
  }
}

void CaptureInbox::pruneRejected(Timestamp now) const {
  // Listed and removed through the folder held open, never through a link in its place.
  std::optional<FolderHandle> rejected;
  std::vector<std::string> names;
  try {
    const std::optional<FolderHandle> inbox = FolderHandle::openIfExists(directory);
    if (inbox) rejected = inbox->childIfExists(rejectedFolderName);
    if (!rejected) return;
    names = rejected->names();
  } catch (const std::exception&) {
    return;
  }
  struct Kept {
    Timestamp time;
    std::string name;
  };
  std::vector<Kept> kept;
  std::vector<std::string> doomed;
  for (const auto& name : names) {
    struct stat status {};
    if (::fstatat(rejected->fd(), name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
      doomed.push_back(name);
      continue;
    }
    const Timestamp time = modificationTime(status);
    if (time < now - rejectedMaxAge || time > now + rejectedMaxAhead) {
      doomed.push_back(name);
    } else {
      kept.push_back({time, name});
    }
  }
  std::sort(kept.begin(), kept.end(), [](const Kept& a, const Kept& b) {
    return a.time != b.time ? a.time > b.time : a.name > b.name;
  });
  for (std::size_t i = rejectedKept; i < kept.size(); ++i) doomed.push_back(kept[i].name);
  for (const auto& name : doomed) {
    try {
      rejected->removeTree(name);
    } catch (const std::exception& e) {
      storeLog().error(std::string("rejected capture item not removed: ") + e.what());
    }
  }
}

void CaptureInbox::setStepHook(StepHook hook) noexcept { stepHook.store(hook); }

// ---- the container

bool CaptureInbox::probeContainer(const fs::path& container) noexcept {
  bool usable = false;
  fs::path probe;
  try {
    createPrivateFolders(container);
    probe = container / (".probe-" + upperCaseUUID());
    const std::string content = upperCaseUUID();
    {
      UniqueFd fd(::open(probe.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
      if (fd.get() < 0) return false;
      writeAllBytes(fd.get(), content, probe);
      if (fd.close() != 0) throw FileError("close", probe, errno);
    }
    if (readFileIfExists(probe) != content) throw FileError("read", probe, EIO);
    if (::unlink(probe.c_str()) != 0) throw FileError("remove", probe, errno);
    usable = !pathExistsNoFollow(probe);
  } catch (...) {
    usable = false;
  }
  if (!probe.empty()) ::unlink(probe.c_str());
  return usable;
}

}  // namespace kivo
