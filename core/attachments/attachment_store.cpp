#include "attachments/attachment_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unicode/uchar.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <set>

#include "db/note.h"
#include "db/note_privacy.h"
#include "db/store_error.h"
#include "foundation/durable_file.h"
#include "foundation/file_operation_error.h"
#include "foundation/folder_handle.h"
#include "foundation/log.h"
#include "foundation/search_unicode.h"
#include "foundation/utf8.h"
#include "parser/scalar_text.h"

namespace kivo {
namespace fs = std::filesystem;

namespace {

constexpr std::size_t kMaxSanitizedBytes = 200;
constexpr std::size_t kFallbackCharacters = 32;
constexpr std::size_t kNoSizeLimit = std::numeric_limits<std::size_t>::max();

bool isBlankScalar(char32_t c) {
  return c == U'\t' || u_charType(static_cast<UChar32>(c)) == U_SPACE_SEPARATOR;
}

// A note id names a folder of its own under the attachments root; ".staging" and every other
// name starting with "." belong to the store itself.
bool isNoteFolderName(std::string_view noteId) {
  if (noteId.empty() || noteId.front() == '.') return false;
  try {
    AttachmentFiles::validateFilename(noteId);
    return true;
  } catch (const AttachmentFiles::FileError&) {
    return false;
  }
}

void requireNoteFolderName(const std::string& noteId) {
  if (!isNoteFolderName(noteId)) throw AttachmentFiles::FileError::invalidFilename(noteId);
}

// Reads a file of a note folder, already resolved safely, whole.
std::string readStoredFile(const fs::path& path) {
  UniqueFd fd(openRegularFile(path, /*writable=*/false));
  if (fd.get() < 0) throw FileError("open", path, ENOENT);
  return readWholeFile(fd.get(), path, kNoSizeLimit);
}

// Reads a file from outside the library whole; links are followed as the user chose them.
std::string readSourceFile(const fs::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (fd.get() < 0) throw FileError("open", path, errno);
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) throw FileError("examine", path, errno);
  if (!S_ISREG(info.st_mode)) throw FileError("open (not a regular file)", path, EINVAL);
  return readWholeFile(fd.get(), path, kNoSizeLimit);
}

// The folded names of the folder's entries; none when it does not exist.
std::set<std::string> takenInFolder(const fs::path& folder) {
  std::set<std::string> taken;
  struct stat info {};
  if (::lstat(folder.c_str(), &info) != 0) {
    if (errno == ENOENT) return taken;
    throw FileError("examine", folder, errno);
  }
  // A linked note folder is refused everywhere; nothing is listed or written through it.
  if (S_ISLNK(info.st_mode)) throw FileError("list", folder, ELOOP);
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
    taken.insert(AttachmentFiles::filenameKey(it->path().filename().string()));
  if (ec) throw FileError("list", folder, ec.value());
  return taken;
}

}  // namespace

std::string AttachmentStore::sanitizedFilename(std::string_view proposed) {
  std::u32string scalars;
  scalars.reserve(proposed.size());
  for (std::size_t i = 0; i < proposed.size();) {
    const auto scalar = detail::decodeUtf8(proposed, i);
    i += scalar.length;
    char32_t c = scalar.value;
    if (c == U'/' || c == U':') c = U'-';
    if (c < 0x20 || c == 0x7F) continue;
    scalars.push_back(c);
  }
  std::size_t first = 0;
  while (first < scalars.size() && (scalars[first] == U'.' || scalars[first] == U' ')) ++first;
  std::size_t last = scalars.size();
  while (last > first && isBlankScalar(scalars[last - 1])) --last;
  while (first < last && isBlankScalar(scalars[first])) ++first;
  std::string name = encodeUtf8(std::u32string_view(scalars).substr(first, last - first));
  if (name.empty()) return "file";
  if (name.size() <= kMaxSanitizedBytes) return name;

  auto [stem, extension] = AttachmentFiles::splitExtension(name);
  const std::string suffix = extension.empty() ? "" : "." + extension;
  // Whole characters come off the end of the stem until the name fits.
  std::size_t stemBytes = 0;
  std::size_t fitting = 0;
  for (const auto& character : detail::searchCharacters(stem)) {
    stemBytes += character.size();
    if (stemBytes + suffix.size() > kMaxSanitizedBytes) break;
    fitting = stemBytes;
  }
  if (fitting > 0) return stem.substr(0, fitting) + suffix;
  return characterPrefix(name, kFallbackCharacters);
}

std::optional<fs::path> AttachmentStore::fileURLIfSafe(std::string_view filename,
                                                       std::string_view noteId) const noexcept {
  try {
    AttachmentFiles::validateFilename(filename);
    if (!isNoteFolderName(noteId)) return std::nullopt;
    const fs::path folder = files.noteFolder(std::string(noteId));
    struct stat info {};
    if (::lstat(folder.c_str(), &info) != 0 || S_ISLNK(info.st_mode)) return std::nullopt;
    const fs::path file = folder / std::string(filename);
    if (::lstat(file.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
    std::error_code ec;
    const fs::path resolvedFolder = fs::canonical(folder, ec);
    if (ec) return std::nullopt;
    const fs::path resolvedParent = fs::canonical(file.parent_path(), ec);
    if (ec || resolvedFolder != resolvedParent) return std::nullopt;
    return file;
  } catch (...) {
    return std::nullopt;
  }
}

std::optional<fs::path> AttachmentStore::fileURLUsingDatabase(std::string_view filename,
                                                              const std::string& noteId,
                                                              Connection& connection) const {
  auto locked = connection.selectOne<bool>("SELECT isLocked FROM note WHERE id = ?", noteId);
  if (!locked || *locked) return std::nullopt;
  return fileURLIfSafe(filename, noteId);
}

std::optional<fs::path> AttachmentStore::fileURL(std::string_view filename,
                                                 const std::string& noteId) const noexcept {
  try {
    return database.read(
        [&](Connection& connection) { return fileURLUsingDatabase(filename, noteId, connection); });
  } catch (...) {
    return std::nullopt;
  }
}

void AttachmentStore::checkPending(const std::vector<std::string>& noteIds, bool retried,
                                   Connection& connection) const {
  for (const auto& noteId : noteIds) {
    NotePrivacy::requireNoPendingTransition(noteId, connection);
    if (connection.selectOne<bool>("SELECT isLocked FROM note WHERE id = ?", noteId)
            .value_or(false))
      throw StoreError::noteLocked(noteId);
    auto batch =
        connection.selectOne<std::string>("SELECT id FROM staging_batch WHERE noteId=?", noteId);
    if (!batch) continue;
    // A batch another process is installing is left to it; its lock tells.
    if (isSafeFileName(*batch)) {
      const fs::path folder = files.stagingRoot() / *batch;
      std::error_code ec;
      if (fs::is_directory(fs::symlink_status(folder, ec))) {
        auto lock = BatchLock::acquire(
            FolderHandle::open(files.root()).child(".staging").child(*batch), ".lock", 1);
        if (!lock) throw AttachmentFiles::FileError::batchLocked();
        lock->release();
      }
    }
    if (retried)
      throw FileOperationError(FileOperationError::Kind::fileWriteUnknown, files.noteFolder(noteId),
                               "The note's pending attachments could not be recovered.");
    throw PendingRecovery{};
  }
}

std::string AttachmentStore::addDataUsingDatabase(std::string_view bytes,
                                                  std::string_view proposedName,
                                                  const std::string& noteId,
                                                  Connection& connection) const {
  requireNoteFolderName(noteId);
  return files.addImported(bytes, sanitizedFilename(proposedName), noteId, std::nullopt,
                           connection);
}

std::string AttachmentStore::addData(std::string_view bytes, std::string_view proposedName,
                                     const std::string& noteId) const {
  requireNoteFolderName(noteId);
  return withPendingRecovery({noteId}, [&](Connection& connection) {
    return addDataUsingDatabase(bytes, proposedName, noteId, connection);
  });
}

std::string AttachmentStore::addFile(const fs::path& source, const std::string& noteId) const {
  requireNoteFolderName(noteId);
  return withPendingRecovery({noteId}, [&](Connection& connection) {
    const std::string bytes = readSourceFile(source);
    return files.addImported(bytes, sanitizedFilename(source.filename().string()), noteId, source,
                             connection);
  });
}

fs::path AttachmentStore::requireFile(std::string_view filename, const std::string& noteId) const {
  auto url = fileURLIfSafe(filename, noteId);
  if (!url) throw AttachmentFiles::FileError::invalidFilename(std::string(filename));
  return *url;
}

std::string AttachmentStore::copyFile(std::string_view filename, const std::string& sourceNoteId,
                                      const std::string& destinationNoteId) const {
  AttachmentFiles::validateFilename(filename);
  requireNoteFolderName(sourceNoteId);
  requireNoteFolderName(destinationNoteId);
  return withPendingRecovery({sourceNoteId, destinationNoteId}, [&](Connection& connection) {
    const fs::path source = requireFile(filename, sourceNoteId);
    const std::string bytes = readStoredFile(source);
    return files.addImported(bytes, std::string(filename), destinationNoteId, source, connection);
  });
}

std::string AttachmentStore::addRenamedCopy(std::string_view filename,
                                            std::string_view proposedName,
                                            const std::string& noteId) const {
  AttachmentFiles::validateFilename(filename);
  requireNoteFolderName(noteId);
  return withPendingRecovery({noteId}, [&](Connection& connection) {
    const fs::path existing = requireFile(filename, noteId);
    const fs::path folder = files.noteFolder(noteId);
    const std::string clean = sanitizedFilename(proposedName);
    // Names are one attachment when their keys are equal, as on a case-insensitive volume, so a
    // name taken in another case counts as taken here too.
    const std::set<std::string> taken = takenInFolder(folder);
    for (int n = 1;; ++n) {
      const std::string candidate = AttachmentFiles::numberedName(clean, n);
      if (taken.contains(AttachmentFiles::filenameKey(candidate))) continue;
      const fs::path target = folder / candidate;
      if (::link(existing.c_str(), target.c_str()) == 0) {
        try {
          fsyncDirectory(folder);
        } catch (const std::exception& e) {
          Log::of("store").error("note " + noteId + ": attachment folder not synced: " + e.what());
        }
        return candidate;
      }
      if (errno == EEXIST) continue;
      Log::of("store").notice("note " + noteId + ": attachment not linked (errno " +
                              std::to_string(errno) + "), copied instead");
      const std::string bytes = readStoredFile(existing);
      return files.addImported(bytes, clean, noteId, existing, connection);
    }
  });
}

void AttachmentStore::deleteFile(std::string_view filename, const std::string& noteId) const {
  AttachmentFiles::validateFilename(filename);
  requireNoteFolderName(noteId);
  withPendingRecovery({noteId}, [&](Connection&) {
    const fs::path file = requireFile(filename, noteId);
    if (::unlink(file.c_str()) != 0) throw FileError("remove", file, errno);
  });
}

std::vector<std::string> AttachmentStore::addFiles(
    const std::vector<ImportedAttachment>& attachments, const std::string& noteId,
    const std::optional<AttachmentSourceGuard>& guard) const {
  if (attachments.empty()) return {};
  requireNoteFolderName(noteId);
  std::optional<AttachmentFiles::Staged> staged;
  std::vector<std::string> names;
  try {
    names = withPendingRecovery({noteId}, [&](Connection& connection) {
      if (staged) {
        files.discard(*staged);
        staged.reset();
      }
      if (guard) {
        auto note = Note::fetchOne(connection, noteId);
        if (!note) throw StoreError::noteNotFound(noteId);
        guard->verifyNote(*note);
        auto present = connection.selectOne<bool>(
            "SELECT EXISTS(SELECT 1 FROM attachment WHERE noteId=? AND filenameKey=? AND "
            "deletedAt IS NULL)",
            noteId, AttachmentFiles::filenameKey(guard->filename));
        if (!present.value_or(false)) throw AttachmentSourceGuard::Failure::changed();
        auto locked = connection.selectOne<bool>("SELECT isLocked FROM note WHERE id = ?", noteId);
        if (!locked || *locked) throw AttachmentSourceGuard::Failure::changed();
        auto url = fileURLIfSafe(guard->filename, noteId);
        if (!url) throw AttachmentSourceGuard::Failure::changed();
        guard->verifyContents(AttachmentSourceGuard::readGuardedFile(*url, guard->maximumBytes));
      }

      std::set<std::string> taken = takenInFolder(files.noteFolder(noteId));
      auto rows = connection.prepare("SELECT filenameKey FROM attachment WHERE noteId=?");
      rows.bindAll(noteId);
      while (rows.step()) taken.insert(rows.columnText(0));

      std::vector<std::string> chosen;
      chosen.reserve(attachments.size());
      for (const auto& attachment : attachments) {
        const std::string clean = sanitizedFilename(attachment.filename);
        std::string candidate;
        for (int n = 1;; ++n) {
          candidate = AttachmentFiles::numberedName(clean, n);
          if (taken.insert(AttachmentFiles::filenameKey(candidate)).second) break;
        }
        chosen.push_back(std::move(candidate));
      }
      staged = files.stage(noteId, attachments, chosen);
      files.recordStaging(*staged, std::nullopt, connection);
      return chosen;
    });
  } catch (...) {
    if (staged) files.discard(*staged);
    throw;
  }

  files.finishStaged(*staged);
  const bool pending = database.read([&](Connection& connection) {
    return connection
        .selectOne<bool>("SELECT EXISTS(SELECT 1 FROM staging_batch WHERE id=?)", staged->batchID)
        .value_or(false);
  });
  if (pending)
    throw FileOperationError(FileOperationError::Kind::fileWriteUnknown, files.noteFolder(noteId));
  return names;
}

}  // namespace kivo
