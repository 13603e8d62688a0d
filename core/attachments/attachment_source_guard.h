#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <stop_token>
#include <string>
#include <string_view>

#include "db/note.h"
#include "foundation/error.h"

namespace kivo {

// An attachment file of a note as a caller saw it. Before work derived from that file commits,
// the guard proves that the note and the file are still exactly as seen.
struct AttachmentSourceGuard {
  // The one answer for every way the source may have moved on: a newer revision, a note that
  // can no longer take the result, a file that vanished, grew, shrank, changed or was replaced.
  class Failure : public Error {
   public:
    enum class Kind { changed };
    static Failure changed() { return Failure(); }
    Kind kind() const noexcept { return Kind::changed; }
    bool operator==(const Failure&) const noexcept { return true; }

   private:
    Failure() : Error("The attachment changed while it was being used.") {}
  };

  // The most any guarded read takes into memory (64 MiB).
  static constexpr std::int64_t kMaximumBytesLimit = 67'108'864;

  std::string filename;         // as stored in the note's folder
  std::string plaintextSHA256;  // 64 lower-case hexadecimal digits
  std::int64_t maximumBytes = 0;
  std::int64_t expectedNoteRevision = 0;

  bool operator==(const AttachmentSourceGuard&) const = default;

  // Throws Failure::changed unless the note is at the expected revision, writable, not deleted
  // and in the notes list, and the size limit is within bounds; an invalid file name throws
  // AttachmentFiles::FileError::invalidFilename. Whether the note is locked is the caller's test.
  void verifyNote(const Note& note) const;
  // Throws Failure::changed for more than maximumBytes or another digest.
  void verifyContents(std::string_view bytes) const;

  // Called after each chunk read, with the number of bytes read so far.
  using ChunkObserver = std::function<void(std::size_t)>;
  // The bytes of the regular file at `path` (never through a symbolic link), proven to be one
  // unchanged file from the first status to the last. Throws Failure::changed for every
  // deviation, Cancelled when stopped between chunks, FileError for a read error.
  static std::string readGuardedFile(const std::filesystem::path& path, std::int64_t maximumBytes,
                                     std::stop_token stop = {}, const ChunkObserver& onChunk = {});
};

}  // namespace kivo
