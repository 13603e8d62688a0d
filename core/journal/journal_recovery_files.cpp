#include "journal/journal_recovery_files.h"

#include <sys/stat.h>

#include <cerrno>
#include <charconv>
#include <cstdint>

#include "crypto/digest.h"
#include "crypto/hkdf.h"
#include "foundation/durable_file.h"

namespace fs = std::filesystem;

namespace kivo {

bool JournalRecoveryFiles::isKnownSuffix(std::string_view suffix) noexcept {
  static constexpr std::string_view kUnreplayed = ".unreplayed";
  if (suffix.empty() || suffix == kUnreplayed) return true;
  if (!suffix.starts_with(kUnreplayed) || suffix.size() < kUnreplayed.size() + 2 ||
      suffix[kUnreplayed.size()] != '.')
    return false;
  std::string_view number = suffix.substr(kUnreplayed.size() + 1);
  // One optional sign, then digits only; from_chars itself takes a minus sign but no plus.
  std::string_view digits = number;
  if (digits.front() == '+' || digits.front() == '-') digits.remove_prefix(1);
  if (digits.empty()) return false;
  for (char c : digits)
    if (c < '0' || c > '9') return false;
  if (number.front() == '+') number = digits;
  std::int64_t value = 0;
  auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), value);
  return error == std::errc() && end == number.data() + number.size();
}

std::string JournalRecoveryFiles::fileDigest(std::string_view bytes, std::string_view salt,
                                             std::string_view info,
                                             const std::optional<SymmetricKey>& key) {
  if (!key) return sha256(bytes);
  std::string derived = hkdfSha256(key->bytes(), salt, info, SymmetricKey::kSize);
  std::string code;
  try {
    code = hmacSha256(derived, bytes);
  } catch (...) {
    wipe(derived);
    throw;
  }
  wipe(derived);
  return code;
}

std::string JournalRecoveryFiles::textDigest(std::string_view text) { return sha256Hex(text); }

JournalRecoveryFiles::BoundedRead JournalRecoveryFiles::readBounded(const fs::path& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return {};
  if (static_cast<std::uint64_t>(info.st_size) > kMaxWholeFileBytes) return {Bounded::tooLarge, {}};
  UniqueFd fd(openRegularFile(path, false));
  // Gone between the look and the open.
  if (fd.get() < 0) return {};
  return {Bounded::ok, readWholeFile(fd.get(), path)};
}

std::optional<JournalFileIdentity> JournalFileIdentity::lookUp(const fs::path& path) noexcept {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
  return JournalFileIdentity{
      static_cast<std::uint64_t>(info.st_dev), static_cast<std::uint64_t>(info.st_ino),
      static_cast<std::uint64_t>(info.st_size), static_cast<std::int64_t>(info.st_mtim.tv_sec),
      static_cast<std::int64_t>(info.st_mtim.tv_nsec)};
}

}  // namespace kivo
