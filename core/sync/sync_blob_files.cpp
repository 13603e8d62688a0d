/*
 * Turns the stored paths of cached blobs into one checked form, opens blob and attachment files
 * without following links below their top folder, and stamps attachment files so that a later
 * change can be noticed. Blob lookups run syncBlobFileURL first, split its result and walk root,
 * folder and file descriptor by descriptor; openVerifiedBlobFile then hashes what it opened, while
 * blobFileIsPresent stops at kind and size. Attachment files take a similar walk through
 * AttachmentFolder. Stamps are plain text compared for equality, and an AttachmentFileStamps
 * remembers folder statuses for its whole life, so one instance suits one pass and no longer.
 */
#include "sync/sync_blob_files.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

#include "attachments/attachment_files.h"
#include "crypto/digest.h"
#include "foundation/uuid_text.h"
#include "sync/sync_queue_error.h"
#include "syncwire/sync_wire.h"

namespace kivo {

namespace fs = std::filesystem;

namespace {

constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
// O_NONBLOCK keeps the open of a FIFO from waiting for a writer; the S_ISREG checks after the open
// then turn the FIFO away.
constexpr int kFileFlags = O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC;
constexpr std::string_view kCacheTag =
    "Signature: 8a477f597d28d172789f06886806bc55\n"
    "# This folder holds encrypted copies that Kivo Notes makes again when they are missing.\n";

// Access time is left out, since the reading itself may move it. The change time catches a write
// whose modification time was set back afterwards.
bool sameStatus(const struct stat& a, const struct stat& b) noexcept {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
         a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec &&
         a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

// The folder and file of a normal blob path, opened below the resolved root.
struct OpenedBlob {
  fs::path resolvedRoot;
  UniqueFd root;
  UniqueFd folder;
  UniqueFd file;
};

// nullopt at the first open that fails.
std::optional<OpenedBlob> openBlob(const fs::path& root, const std::string& folder,
                                   const std::string& name) {
  OpenedBlob opened;
  std::error_code error;
  // Links are resolved for the root alone. Each later open starts from the descriptor before it,
  // so a folder renamed meanwhile cannot lead the walk elsewhere.
  opened.resolvedRoot = fs::canonical(root, error);
  if (error) return std::nullopt;
  opened.root = UniqueFd(::open(opened.resolvedRoot.c_str(), kFolderFlags));
  if (opened.root.get() < 0) return std::nullopt;
  opened.folder = UniqueFd(::openat(opened.root.get(), folder.c_str(), kFolderFlags));
  if (opened.folder.get() < 0) return std::nullopt;
  opened.file = UniqueFd(::openat(opened.folder.get(), name.c_str(), kFileFlags));
  if (opened.file.get() < 0) return std::nullopt;
  return opened;
}

// Takes only what syncBlobFileURL returned, which holds exactly one slash. Without a slash both
// halves would be the whole text, as npos + 1 wraps to 0.
std::pair<std::string, std::string> splitNormalPath(const std::string& normal) {
  const std::size_t slash = normal.find('/');
  return {normal.substr(0, slash), normal.substr(slash + 1)};
}

}  // namespace

std::string syncBlobFileURL(std::string_view path) {
  using E = SyncProtocolError;
  // A NUL would end the name early at c_str(), and the file opened would not be the one whose name
  // was checked.
  if (path.find('\\') != std::string_view::npos || path.find('\0') != std::string_view::npos)
    throw E::invalidPayload("a blob path holds a backslash or NUL");
  std::vector<std::string_view> components;
  std::size_t start = 0;
  for (;;) {
    const std::size_t slash = path.find('/', start);
    components.push_back(
        path.substr(start, slash == std::string_view::npos ? path.npos : slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  for (std::string_view component : components)
    if (component == "." || component == "..")
      throw E::invalidPayload("a blob path steps outside its folder");
  // "/lib/SyncBlobs/x.mch" splits into "", "lib", "SyncBlobs" and "x.mch", and the first two are
  // dropped. The split keeps empty components, so "SyncBlobs//x.mch" has three and is refused
  // below.
  if (path.starts_with('/')) {
    if (components.size() < 3) throw E::invalidPayload("an absolute blob path is too short");
    components.erase(components.begin(), components.end() - 2);
  }
  if (components.size() != 2) throw E::invalidPayload("a blob path has two components");
  const std::string_view folder = components[0];
  const std::string_view name = components[1];
  if (folder == kSyncBlobsFolder) {
    // The suffix is tested first, so size() - 4 cannot wrap below zero.
    if (!name.ends_with(".mch") || !isUUIDText(name.substr(0, name.size() - 4)))
      throw E::invalidPayload("a blob made here is named by a UUID");
  } else if (folder == kSyncDownloadsFolder) {
    SyncWire::validateHash(name);
  } else {
    throw E::invalidPayload("a blob path names no cache folder");
  }
  std::string normal(folder);
  normal.append("/").append(name);
  return normal;
}

SyncVerifiedBlob openVerifiedBlobFile(const fs::path& root, std::string_view relativePath,
                                      std::string_view expectedHash, std::int64_t expectedSize,
                                      std::stop_token stop) {
  const std::string normal = syncBlobFileURL(relativePath);
  const auto [folder, name] = splitNormalPath(normal);
  if (folder == kSyncDownloadsFolder && name != expectedHash)
    throw SyncProtocolError::invalidPayload("a downloaded blob is named by its hash");
  std::optional<OpenedBlob> opened = openBlob(root, folder, name);
  if (!opened) throw SyncQueueError::snapshotUnavailable();
  const int fd = opened->file.get();
  struct stat before {};
  // The size is compared before anything is read, so a file of the wrong length costs no hashing.
  if (::fstat(fd, &before) != 0 || !S_ISREG(before.st_mode) || before.st_size != expectedSize)
    throw SyncProtocolError::invalidPayload("the blob file is not the one expected");
  Sha256 digest;
  std::int64_t count = 0;
  std::string buffer(65'536, '\0');
  for (;;) {
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      throw FileError("read", opened->resolvedRoot / normal, errno);
    }
    if (n == 0) break;
    throwIfCancelled(stop);
    count += n;
    digest.update(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
  }
  // The file may have grown or shrunk since the first fstat, so the bytes really read are counted
  // too.
  if (count != expectedSize || hexDigest(digest.digest()) != expectedHash)
    throw SyncProtocolError::invalidPayload("the blob file's content is not the one expected");
  struct stat after {};
  if (::fstat(fd, &after) != 0 || !sameStatus(before, after))
    throw SyncProtocolError::invalidPayload("the blob file changed while it was read");
  return {opened->resolvedRoot / normal, normal};
}

bool blobFileIsPresent(std::string_view relativePath, const fs::path& root,
                       std::string_view expectedHash, std::int64_t expectedSize) noexcept {
  // A malformed path counts as absent, like every other failure here. True says nothing about the
  // content: a damaged file of the right size is present as well.
  try {
    if (!SyncWire::isValidHash(expectedHash)) return false;
    const std::string normal = syncBlobFileURL(relativePath);
    const auto [folder, name] = splitNormalPath(normal);
    if (folder == kSyncDownloadsFolder && name != expectedHash) return false;
    std::optional<OpenedBlob> opened = openBlob(root, folder, name);
    if (!opened) return false;
    struct stat status {};
    return ::fstat(opened->file.get(), &status) == 0 && S_ISREG(status.st_mode) &&
           status.st_size == expectedSize;
  } catch (...) {
    return false;
  }
}

UniqueFd openAttachmentFile(const AppPaths& paths, std::string_view noteId,
                            std::string_view filename) {
  // The two validations give bad names their own errors; AttachmentFolder::open would answer them
  // with the same invalid handle as a missing file.
  SyncWire::validateIdentifier(noteId);
  AttachmentFiles::validateFilename(filename);
  UniqueFd file = AttachmentFolder(paths).open(noteId, filename);
  if (file.get() < 0) throw SyncQueueError::snapshotUnavailable();
  return file;
}

// A failed open is not reported here: the handle stays invalid, and every later open through it
// returns an invalid handle.
AttachmentFolder::AttachmentFolder(const AppPaths& paths)
    : folder_(::open(paths.attachmentsURL().c_str(), kFolderFlags)) {}

UniqueFd AttachmentFolder::open(std::string_view noteId, std::string_view filename) const {
  if (folder_.get() < 0 || !SyncWire::isValidIdentifier(noteId) ||
      !AttachmentFiles::isValidFilename(filename))
    return UniqueFd();
  UniqueFd note(::openat(folder_.get(), std::string(noteId).c_str(), kFolderFlags));
  if (note.get() < 0) return UniqueFd();
  UniqueFd file(::openat(note.get(), std::string(filename).c_str(), kFileFlags));
  struct stat status {};
  if (file.get() < 0 || ::fstat(file.get(), &status) != 0 || !S_ISREG(status.st_mode))
    return UniqueFd();
  return file;
}

namespace {

// Any failure of lstat, not only a missing file, gives "-".
std::string statusStamp(const fs::path& path) {
  struct stat s {};
  if (::lstat(path.c_str(), &s) != 0) return "-";
  return std::to_string(s.st_dev) + ":" + std::to_string(s.st_ino) + ":" +
         std::to_string(s.st_size) + ":" + std::to_string(s.st_mtim.tv_sec) + ":" +
         std::to_string(s.st_mtim.tv_nsec) + ":" + std::to_string(s.st_ctim.tv_sec) + ":" +
         std::to_string(s.st_ctim.tv_nsec);
}

// The stamp of a folder that is there begins with its device number, so it can never start with
// this prefix.
constexpr std::string_view kNoFolderStamp = "none/";

}  // namespace

const std::string& AttachmentFileStamps::attachmentsStatus() {
  if (!attachments_) attachments_ = statusStamp(paths_.attachmentsURL());
  return *attachments_;
}

// Gives "invalid" for bad names, the missing-folder stamp, or the folder's and the file's status
// joined by a slash, which ends in "/-" when only the file is missing. Putting the file back
// therefore changes both halves.
std::string AttachmentFileStamps::of(std::string_view noteId, std::string_view filename) {
  if (!SyncWire::isValidIdentifier(noteId) || !AttachmentFiles::isValidFilename(filename))
    return "invalid";
  const fs::path folder = paths_.attachmentsURL() / std::string(noteId);
  auto [known, added] = folders_.try_emplace(std::string(noteId));
  // The folder is asked for its status on first sight only; later attachments of the same note
  // reuse it, even if the folder has changed since.
  if (added) known->second = statusStamp(folder);
  if (known->second == "-") return missingFolderStamp();
  return known->second + "/" + statusStamp(folder / std::string(filename));
}

std::string AttachmentFileStamps::missingFolderStamp() {
  return std::string(kNoFolderStamp) + attachmentsStatus();
}

// A missing-folder stamp is settled by comparing the status of "Attachments" alone; every other
// stamp is computed again in full.
bool AttachmentFileStamps::unchanged(std::string_view noteId, std::string_view filename,
                                     std::string_view stamp) {
  // Making the note's folder changes "Attachments" itself, and an attachment never moves to
  // another note.
  if (stamp.starts_with(kNoFolderStamp) && SyncWire::isValidIdentifier(noteId) &&
      AttachmentFiles::isValidFilename(filename))
    return stamp.substr(kNoFolderStamp.size()) == attachmentsStatus();
  return of(noteId, filename) == stamp;
}

fs::path createSyncCacheFolder(const fs::path& root, std::string_view name) {
  const fs::path folder = root / std::string(name);
  FolderHandle handle = FolderHandle::create(folder, 0700);
  // The tag is written only when absent, so repeated calls do not touch an existing one.
  if (!handle.exists("CACHEDIR.TAG")) writeFileDurably(folder / "CACHEDIR.TAG", kCacheTag);
  return folder;
}

}  // namespace kivo
