#include "server/auth/setup_code.h"

#include <cctype>
#include <stdexcept>
#include <vector>

#include "crypto/digest.h"
#include "foundation/secure_random.h"

namespace kivo {

namespace {

constexpr std::string_view kAlphabet = "ABCDEFGHJKLMNPQRSTUVWXYZ23456789";

}  // namespace

std::string newGroupedCode(int groups, int groupLength) {
  std::vector<unsigned char> random(static_cast<std::size_t>(groups * groupLength));
  if (fillSecureRandom(random.data(), random.size()) != 0)
    throw std::runtime_error("The system's random source failed.");
  std::string code;
  for (int i = 0; i < groups * groupLength; ++i) {
    if (i > 0 && i % groupLength == 0) code += '-';
    // 32 symbols: the low five bits of each byte are uniform.
    code += kAlphabet[random[static_cast<std::size_t>(i)] % kAlphabet.size()];
  }
  return code;
}

std::string newSetupCode() { return newGroupedCode(4, 5); }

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
