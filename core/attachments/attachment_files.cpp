#include "attachments/attachment_files.h"

#include <fcntl.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/unistr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <random>
#include <set>
#include <unordered_set>

#include "attachments/quarantine.h"
#include "foundation/durable_file.h"
#include "foundation/log.h"

namespace kivo {
namespace fs = std::filesystem;

namespace {

constexpr std::size_t kMaxNameBytes = 255;

const Log& storeLog() {
  static const Log log("store");
  return log;
}

class Fd {
 public:
  explicit Fd(int fd) noexcept : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const noexcept { return fd_; }
  // Closes now so that the caller sees the error of close.
  int close() noexcept {
    int result = ::close(fd_);
    fd_ = -1;
    return result;
  }

 private:
  int fd_;
};

void writeAll(int fd, std::string_view bytes, const fs::path& path) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      throw FileError("write", path, errno);
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

void createFolders(const fs::path& folder) {
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) throw FileError("create folder", folder, ec.value());
}

void createFolder(const fs::path& folder) {
  if (::mkdir(folder.c_str(), 0777) != 0) throw FileError("create folder", folder, errno);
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
  Fd source(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
  if (source.get() < 0) throw FileError("open", from, errno);
  struct stat info {};
  if (::fstat(source.get(), &info) != 0) throw FileError("stat", from, errno);
  if (!S_ISREG(info.st_mode))
    throw FileError("copy", from, S_ISDIR(info.st_mode) ? EISDIR : EINVAL);
  Fd target(::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644));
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
      writeAll(target.get(), std::string_view(buffer, static_cast<std::size_t>(n)), to);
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

std::string newBatchIdentifier() {
  unsigned char bytes[16];
  if (RAND_bytes(bytes, sizeof bytes) != 1) {
    std::random_device device;
    for (auto& b : bytes) b = static_cast<unsigned char>(device());
  }
  bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40);
  bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string text;
  text.reserve(36);
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) text.push_back('-');
    text.push_back(kHex[bytes[i] >> 4]);
    text.push_back(kHex[bytes[i] & 0x0F]);
  }
  return text;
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

AttachmentFiles::AttachmentFiles(fs::path root)
    : root_(std::move(root)), clock_(&SystemClock::shared()) {}

fs::path AttachmentFiles::noteFolder(const std::string& noteId) const { return root_ / noteId; }

fs::path AttachmentFiles::stagingRoot() const { return root_ / ".staging"; }

fs::path AttachmentFiles::batchFolder(const std::string& batchID) const {
  return stagingRoot() / batchID;
}

std::string AttachmentFiles::filenameKey(std::string_view name) {
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
  icu::UnicodeString text = icu::UnicodeString::fromUTF8(
      icu::StringPiece(name.data(), static_cast<int32_t>(name.size())));
  icu::UnicodeString composed = U_SUCCESS(status) ? nfc->normalize(text, status) : text;
  if (U_FAILURE(status)) composed = text;
  composed.toLower(icu::Locale::getRoot());
  std::string key;
  composed.toUTF8String(key);
  return key;
}

void AttachmentFiles::validateFilename(std::string_view name) {
  if (!isSafeFileName(name) || name.size() > kMaxNameBytes)
    throw FileError::invalidFilename(std::string(name));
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
  staged.batchID = newBatchIdentifier();
  fs::path batch = batchFolder(staged.batchID);
  createFolders(stagingRoot());
  createFolder(batch);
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
    createFolder(batch / noteId);
  } catch (...) {
    removeIgnoringErrors(batch);
    staged.lock->release();
    throw;
  }
  return staged;
}

AttachmentFiles::Staged AttachmentFiles::stage(
    const std::string& noteId, const std::vector<ImportedAttachment>& attachments) const {
  validateFilename(noteId);
  if (attachments.empty()) return Staged{noteId, newBatchIdentifier(), false, {}, {}, {}, {}};
  std::vector<std::string_view> names;
  for (const auto& attachment : attachments) names.push_back(attachment.filename);
  checkNames(names);

  Staged staged = makeBatch(noteId);
  fs::path folder = batchFolder(staged.batchID) / noteId;
  try {
    for (const auto& attachment : attachments) {
      fs::path path = folder / stagedName(attachment.filename);
      staged.entries.push_back({attachment.filename, path.string()});
      Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644));
      if (fd.get() < 0) throw kivo::FileError("create", path, errno);
      writeAll(fd.get(), attachment.data, path);
      if (::fsync(fd.get()) != 0) throw kivo::FileError("fsync", path, errno);
      if (fd.close() != 0) throw kivo::FileError("close", path, errno);
      applyQuarantine(inheritQuarantine(attachment.source, *clock_), path);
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
  if (filenames.empty()) return Staged{noteId, newBatchIdentifier(), false, {}, {}, {}, {}};
  checkNames(std::vector<std::string_view>(filenames.begin(), filenames.end()));

  Staged staged = makeBatch(noteId);
  fs::path folder = batchFolder(staged.batchID) / noteId;
  try {
    for (const auto& filename : filenames) {
      fs::path path = folder / stagedName(filename);
      staged.entries.push_back({filename, path.string()});
      write(filename, path);
      // Flushing also proves that the callback left a file there.
      Fd fd(::open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW));
      if (fd.get() < 0) throw kivo::FileError("open", path, errno);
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
      storeLog().error("note " + target + ": attachment copy not staged: " + e.what());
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
        storeLog().error("note " + target + ": attachment not copied: " + e.what());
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
        Fd fd(::open(marker.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644));
        if (fd.get() < 0) throw kivo::FileError("create", marker, errno);
        writeAll(fd.get(), source, marker);
        if (fd.close() != 0) throw kivo::FileError("close", marker, errno);
        staged.copySource = source;
      } catch (const std::exception& e) {
        storeLog().error("note " + target + ": copy repair not recorded: " + e.what());
      }
    }
    return staged;
  } catch (const std::exception& e) {
    storeLog().error("note " + target + ": attachment copy not staged: " + e.what());
    return std::nullopt;
  }
}

void AttachmentFiles::discard(const Staged& staged) const noexcept {
  if (!staged.lock) return;
  if (isSafeFileName(staged.batchID)) removeIgnoringErrors(batchFolder(staged.batchID));
  staged.lock->release();
}

// ---- finishing steps

namespace {

std::string trimmed(std::string_view text) {
  constexpr std::string_view kSpace = " \t\n\r\v\f";
  auto first = text.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  auto last = text.find_last_not_of(kSpace);
  return std::string(text.substr(first, last - first + 1));
}

bool usableIdentifiers(std::initializer_list<std::string_view> ids, std::string_view step) {
  for (auto id : ids) {
    if (isSafeFileName(id)) continue;
    storeLog().error(std::string(step) + ": identifier '" + std::string(id) +
                     "' is not a file name; nothing done");
    return false;
  }
  return true;
}

}  // namespace

int AttachmentFiles::repairCopies(const std::string& batchID, const std::string& noteId,
                                  std::string_view copySource,
                                  const std::vector<std::string>& names) const {
  std::string source = trimmed(copySource);
  try {
    validateFilename(source);
  } catch (const FileError&) {
    return 0;
  }
  if (!usableIdentifiers({batchID, noteId}, "attachment copy repair")) return 0;
  fs::path batch = batchFolder(batchID);
  fs::path staged = batch / noteId;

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
      storeLog().error("note " + noteId + ": attachment copy repair failed: " + e.what());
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
  try {
    createFolders(folder);
  } catch (const std::exception& e) {
    storeLog().error("note " + noteId + ": attachment directory not created: " + e.what());
    return static_cast<int>(entries.size());
  }
  int failed = 0;
  for (const auto& entry : entries) {
    fs::path target = folder / entry.filename;
    int code = isSafeFileName(entry.filename) ? 0 : EINVAL;
    if (code == 0 && ::rename(entry.path.c_str(), target.c_str()) != 0) code = errno;
    if (code != 0) {
      ++failed;
      storeLog().error("note " + noteId + ": attachment not moved into place (errno " +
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
  auto listed = listFolder(folder);
  if (!listed) return;
  std::unordered_set<std::string> keep;
  for (const auto& name : names) keep.insert(filenameKey(name));
  for (const auto& name : *listed) {
    if (keep.contains(filenameKey(name))) continue;
    std::error_code ec;
    fs::remove_all(folder / name, ec);
    if (ec) storeLog().error("note " + noteId + ": stale attachment not removed: " + ec.message());
  }
}

}  // namespace kivo
