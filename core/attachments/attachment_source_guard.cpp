#include "attachments/attachment_source_guard.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "attachments/attachment_files.h"
#include "crypto/digest.h"
#include "foundation/durable_file.h"

namespace kivo {
namespace {

constexpr std::size_t kChunkBytes = 65'536;

bool withinLimit(std::int64_t maximumBytes) {
  return static_cast<std::uint64_t>(maximumBytes) <=
         static_cast<std::uint64_t>(AttachmentSourceGuard::kMaximumBytesLimit);
}

bool sameTime(const timespec& a, const timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

}  // namespace

void AttachmentSourceGuard::verifyNote(const Note& note) const {
  if (note.revision != expectedNoteRevision || note.isReadOnly || note.deletedAt ||
      note.location != NoteLocation::notes || !withinLimit(maximumBytes))
    throw Failure::changed();
  AttachmentFiles::validateFilename(filename);
}

void AttachmentSourceGuard::verifyContents(std::string_view bytes) const {
  if (!withinLimit(maximumBytes) || bytes.size() > static_cast<std::uint64_t>(maximumBytes) ||
      sha256Hex(bytes) != plaintextSHA256)
    throw Failure::changed();
}

std::string AttachmentSourceGuard::readGuardedFile(const std::filesystem::path& path,
                                                   std::int64_t maximumBytes, std::stop_token stop,
                                                   const ChunkObserver& onChunk) {
  if (!withinLimit(maximumBytes)) throw Failure::changed();
  const auto maximum = static_cast<std::size_t>(maximumBytes);
  // The descriptor closes on every way out, the failures included.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (fd.get() < 0) throw Failure::changed();
  struct stat before {};
  if (::fstat(fd.get(), &before) != 0 || !S_ISREG(before.st_mode) ||
      static_cast<std::uint64_t>(before.st_size) > maximum)
    throw Failure::changed();

  std::string bytes;
  bytes.reserve(static_cast<std::size_t>(before.st_size));
  char buffer[kChunkBytes];
  for (;;) {
    const std::size_t wanted = std::min(kChunkBytes, maximum + 1 - bytes.size());
    const ssize_t n = ::read(fd.get(), buffer, wanted);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw FileError("read", path, errno);
    }
    if (n == 0) break;
    throwIfCancelled(stop);
    if (bytes.size() + static_cast<std::size_t>(n) > maximum) throw Failure::changed();
    bytes.append(buffer, static_cast<std::size_t>(n));
    if (onChunk) onChunk(bytes.size());
  }

  struct stat after {};
  struct stat atPath {};
  if (::fstat(fd.get(), &after) != 0 || ::lstat(path.c_str(), &atPath) != 0)
    throw Failure::changed();
  const auto size = static_cast<std::uint64_t>(bytes.size());
  if (static_cast<std::uint64_t>(before.st_size) != size ||
      static_cast<std::uint64_t>(after.st_size) != size || before.st_dev != after.st_dev ||
      before.st_ino != after.st_ino || !sameTime(before.st_mtim, after.st_mtim) ||
      !sameTime(before.st_ctim, after.st_ctim) || atPath.st_dev != after.st_dev ||
      atPath.st_ino != after.st_ino)
    throw Failure::changed();
  fd.close();
  return bytes;
}

}  // namespace kivo
