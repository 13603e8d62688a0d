#pragma once

#include <cstdint>
#include <filesystem>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "archive/zip_archive.h"
#include "foundation/error.h"

namespace kivo {

// Writes one folder tree as a ZIP archive and extracts such archives again, under limits. For
// archives this system writes itself; it still refuses links, unsafe or colliding paths and
// anything over the limits, and checks every file's size and CRC-32.
struct PortableZIP {
  PortableZIP() = delete;

  struct Limits {
    std::int64_t entries;      // most entries, folders included
    std::uint64_t fileBytes;   // largest uncompressed file
    std::uint64_t totalBytes;  // largest sum of file sizes

    // What a backup of `entries` entries is written and unpacked under: those entries, 512 MiB
    // a file, 32 GiB in all. The entries come from the package's own manifest, so a library of
    // any size fits while an archive holding more than its manifest lists is refused.
    static constexpr Limits backups(std::int64_t entries) {
      return {entries, 536'870'912, 34'359'738'368};
    }
    bool operator==(const Limits&) const = default;
  };

  // Carries no sentence for people: callers translate it.
  class Failure : public Error {
   public:
    enum class Kind {
      unsafePath,
      duplicatePath,
      symbolicLink,
      limitExceeded,
      invalidChecksum,
      nonemptyDestination
    };
    explicit Failure(Kind kind);
    Kind kind() const noexcept { return kind_; }
    friend bool operator==(const Failure& a, const Failure& b) noexcept {
      return a.kind_ == b.kind_;
    }

   private:
    Kind kind_;
  };

  // Writes the tree below `source` to `destination` through a hidden file that is read back
  // before it is moved into place: a sibling ".archive-<UUID>.tmp", or a file inside
  // `workFolder` (on the destination's file system) when one is given. FileError (EEXIST) when
  // anything is at the destination.
  static void create(const std::filesystem::path& source, const std::filesystem::path& destination,
                     const Limits& limits, std::stop_token stop = {},
                     const std::filesystem::path& workFolder = {});
  // Creates `destination` (or fills an empty folder there) with the archive's content; once
  // entries are being written, a failure removes the destination again. Nothing is synced to
  // disk: the destination is a working folder that a crash leaves to be discarded, and what is
  // kept from it is made durable where it is kept.
  static void extract(const std::filesystem::path& archive,
                      const std::filesystem::path& destination, const Limits& limits,
                      std::stop_token stop = {});
  // The same from an archive already open, whose limits may come from its content.
  static void extract(const ZipReader& reader, const std::filesystem::path& destination,
                      const Limits& limits, std::stop_token stop = {});

  // The path without its trailing "/"; unsafePath for an empty or absolute path, a "\", a
  // control character, an empty, "." or ".." part, or a part of 256 bytes or more.
  static std::string checkPath(std::string_view path);
  // Every check of the entries that needs no data: kinds, paths, collisions and limits. Holds a
  // hash a path, not the entries, so that an archive of millions of entries can be checked.
  // `stop` is checked every few thousand entries.
  static void check(const ZipReader& reader, const Limits& limits, std::stop_token stop = {});
  // Reads every file entry of a written archive and checks its size and CRC-32.
  static void verify(const std::filesystem::path& archive, const Limits& limits,
                     std::stop_token stop = {});
};

}  // namespace kivo
