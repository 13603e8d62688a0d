#include "automation/base/automation_token.h"

#include <string.h>

#include <algorithm>
#include <vector>

#include "foundation/crypto_library.h"

namespace kivo {

AutomationToken::GenerationError::GenerationError(std::int32_t status)
    : Error("Could not generate a random token (status " + std::to_string(status) + ")"),
      status_(status) {}

std::string AutomationToken::generate() {
  unsigned char bytes[9];
  const int status = CryptoLibrary::get().RAND_bytes(bytes, sizeof bytes);
  if (status != 1) throw GenerationError(status);
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string token;
  for (std::size_t i = 0; i < sizeof bytes; ++i) {
    if (i == 3 || i == 6) token += '-';
    token += kDigits[bytes[i] >> 4];
    token += kDigits[bytes[i] & 0x0F];
  }
  ::explicit_bzero(bytes, sizeof bytes);
  return token;
}

std::string AutomationToken::current(const Settings& settings) {
  std::string stored = settings.value(SettingKeys::automationToken);
  if (!stored.empty()) return stored;
  return regenerate(settings);
}

std::string AutomationToken::regenerate(const Settings& settings) {
  std::string token = generate();
  settings.set(SettingKeys::automationToken, token);
  return token;
}

bool AutomationToken::matches(const std::optional<std::string>& presented,
                              std::string_view stored) noexcept {
  if (!presented || stored.empty()) return false;
  const std::size_t longest = std::max(presented->size(), stored.size());
  // Both padded with zero bytes to the longer length; the lengths are compared apart.
  std::vector<unsigned char> a(longest, 0), b(longest, 0);
  std::copy(presented->begin(), presented->end(), a.begin());
  std::copy(stored.begin(), stored.end(), b.begin());
  const bool sameLength = presented->size() == stored.size();
  const bool sameBytes = constantTimeEqual(a.data(), b.data(), longest);
  ::explicit_bzero(a.data(), a.size());
  ::explicit_bzero(b.data(), b.size());
  return sameLength & sameBytes;
}

}  // namespace kivo
