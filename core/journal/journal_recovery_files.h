#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "crypto/symmetric_key.h"

namespace kivo {

// Small pieces shared by the launch scan of the journal folder, journal recovery and the store.
struct JournalRecoveryFiles {
  JournalRecoveryFiles() = delete;

  // The part of a journal file name after ".jsonl" or ".base": empty (the live pair),
  // ".unreplayed", or ".unreplayed." followed by a signed 64-bit decimal integer.
  static bool isKnownSuffix(std::string_view suffix) noexcept;

  // 32 raw bytes: SHA-256 of `bytes` without a key; with one, HMAC-SHA-256 under a key derived
  // from it by HKDF-SHA-256 with `salt` as salt and `info` as info.
  static std::string fileDigest(std::string_view bytes, std::string_view salt,
                                std::string_view info,
                                const std::optional<SymmetricKey>& key = std::nullopt);

  // SHA-256 of the text's UTF-8 bytes as 64 lower-case hexadecimal digits.
  static std::string textDigest(std::string_view text);

  // The whole file, read without following a symbolic link. `missing` is thrown when nothing
  // is there or it is not a regular file, `tooLarge` (else `missing`) above 64 MiB; read
  // failures pass through.
  template <class E, class L = E>
  static std::string readRegularFile(const std::filesystem::path& path, const E& missing,
                                     const std::optional<L>& tooLarge = std::nullopt) {
    switch (const auto outcome = readBounded(path); outcome.status) {
      case Bounded::ok:
        return outcome.bytes;
      case Bounded::tooLarge:
        if (tooLarge) throw *tooLarge;
        throw missing;
      case Bounded::missing:
        break;
    }
    throw missing;
  }

  enum class Bounded { ok, missing, tooLarge };
  struct BoundedRead {
    Bounded status = Bounded::missing;
    std::string bytes;
  };
  // The file when it is a regular file of at most 64 MiB, else what stood in the way.
  static BoundedRead readBounded(const std::filesystem::path& path);
};

// A file as its own metadata describes it, read without following a symbolic link. Equal
// identities prove a file untouched between two looks.
struct JournalFileIdentity {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::uint64_t size = 0;
  std::int64_t seconds = 0;
  std::int64_t nanos = 0;
  bool operator==(const JournalFileIdentity&) const = default;

  // nullopt when lstat fails or the entry is not a regular file.
  static std::optional<JournalFileIdentity> lookUp(const std::filesystem::path& path) noexcept;
  template <class E>
  static JournalFileIdentity read(const std::filesystem::path& path, const E& error) {
    if (auto identity = lookUp(path)) return *identity;
    throw error;
  }
};

}  // namespace kivo
