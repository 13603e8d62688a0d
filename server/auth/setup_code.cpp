#include "server/auth/setup_code.h"

#include <cctype>
#include <stdexcept>

#include "crypto/digest.h"
#include "foundation/secure_random.h"

namespace kivo {

namespace {

constexpr std::string_view kAlphabet = "ABCDEFGHJKLMNPQRSTUVWXYZ23456789";
constexpr int kGroups = 4;
constexpr int kGroupLength = 5;

}  // namespace

std::string newSetupCode() {
  unsigned char random[kGroups * kGroupLength];
  if (fillSecureRandom(random, sizeof random) != 0)
    throw std::runtime_error("The system's random source failed.");
  std::string code;
  for (int i = 0; i < kGroups * kGroupLength; ++i) {
    if (i > 0 && i % kGroupLength == 0) code += '-';
    // 32 symbols: the low five bits of each byte are uniform.
    code += kAlphabet[random[i] % kAlphabet.size()];
  }
  return code;
}

std::string normalizedSetupCode(std::string_view typed) {
  std::string out;
  for (const char c : typed) {
    if (c == '-' || c == ' ') continue;
    out += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  return out;
}

std::string setupCodeDigest(std::string_view typed) {
  return sha256Hex(normalizedSetupCode(typed));
}

}  // namespace kivo
