#include "foundation/uuid_v7.h"

#include <array>
#include <cstdint>
#include <cstdlib>

#include "foundation/secure_random.h"

namespace kivo {
namespace {

void fillRandom(std::uint8_t* bytes, std::size_t count) {
  // No secure randomness: an identifier made without it could collide, so stop here.
  if (fillSecureRandom(bytes, count) != 0) std::abort();
}

std::string uuidText(const std::array<std::uint8_t, 16>& bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text;
  text.reserve(36);
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) text += '-';
    text += kHex[bytes[i] >> 4];
    text += kHex[bytes[i] & 0x0F];
  }
  return text;
}

}  // namespace

std::string newRandomUUID() {
  std::array<std::uint8_t, 16> bytes{};
  fillRandom(bytes.data(), bytes.size());
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);
  return uuidText(bytes);
}

std::string newUUIDv7(Timestamp time) {
  auto since = time.time_since_epoch();
  std::int64_t millis = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  std::uint64_t ms = millis < 0 ? 0 : static_cast<std::uint64_t>(millis);

  std::array<std::uint8_t, 16> bytes{};
  for (int i = 0; i < 6; ++i) bytes[i] = static_cast<std::uint8_t>(ms >> (40 - 8 * i));
  fillRandom(bytes.data() + 6, 10);
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x70);
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);
  return uuidText(bytes);
}

}  // namespace kivo
