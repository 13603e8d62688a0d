#include "syncwire/sync_wire.h"

#include <errno.h>
#include <unistd.h>

#include <array>
#include <cstdint>

#include "crypto/digest.h"
#include "crypto/protocol_labels.h"
#include "foundation/durable_file.h"

namespace kivo {

SyncProtocolError SyncProtocolError::invalidIdentifier() {
  return {Kind::invalidIdentifier, "The identifier is not valid for sync."};
}

SyncProtocolError SyncProtocolError::invalidHash() {
  return {Kind::invalidHash, "The content hash is not valid for sync."};
}

SyncProtocolError SyncProtocolError::invalidRevision() {
  return {Kind::invalidRevision, "The revision or cursor is out of range."};
}

SyncProtocolError SyncProtocolError::invalidPayload(std::string_view reason) {
  return {Kind::invalidPayload, "The payload is not valid: " + std::string(reason) + "."};
}

SyncProtocolError SyncProtocolError::invalidEncoding() {
  return {Kind::invalidEncoding, "The data is not in its canonical encoding."};
}

SyncProtocolError SyncProtocolError::unsupportedVersion() {
  return {Kind::unsupportedVersion, "The payload format is not supported."};
}

SyncProtocolError SyncProtocolError::responseTooLarge() {
  return {Kind::responseTooLarge, "The data is too large for the sync service."};
}

SyncProtocolError SyncProtocolError::staleRevision() {
  return {Kind::staleRevision, "The sync service sent an older version of an item as its newest."};
}

namespace {

constexpr std::array<std::string_view, 6> kEntityTypeNames = {
    "note", "attachment", "tagPreference", "setting", "externalRef", "keyBundle"};
// Ends the entity associated data, so that a later layout can be told apart.
constexpr std::string_view kAssociatedDataVersion = ":1";

}  // namespace

std::string_view SyncWire::entityTypeName(SyncEntityType type) noexcept {
  return kEntityTypeNames[static_cast<std::size_t>(type)];
}

std::optional<SyncEntityType> SyncWire::entityType(std::string_view name) noexcept {
  for (std::size_t i = 0; i < kEntityTypeNames.size(); ++i)
    if (kEntityTypeNames[i] == name) return static_cast<SyncEntityType>(i);
  return std::nullopt;
}

bool SyncWire::isValidHash(std::string_view text) noexcept {
  if (text.size() != 64) return false;
  for (char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

void SyncWire::validateHash(std::string_view text) {
  if (!isValidHash(text)) throw SyncProtocolError::invalidHash();
}

std::string SyncWire::associatedData(std::string_view accountId, SyncEntityType type,
                                     std::string_view entityId) {
  validateIdentifier(accountId);
  validateIdentifier(entityId);
  std::string text(ProtocolLabels::sync);
  text.append(accountId).append(":").append(entityTypeName(type)).append(":");
  text.append(entityId).append(kAssociatedDataVersion);
  return text;
}

std::string SyncWire::contentHash(std::string_view bytes) { return hexDigest(sha256(bytes)); }

bool SyncWire::isValidIdentifier(std::string_view text) noexcept {
  if (text.empty() || text.size() > 128) return false;
  for (char c : text) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

void SyncWire::validateIdentifier(std::string_view text) {
  if (!isValidIdentifier(text)) throw SyncProtocolError::invalidIdentifier();
}

namespace {

constexpr char kURLAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

constexpr std::array<std::int8_t, 256> makeURLDecodeTable() {
  std::array<std::int8_t, 256> table{};
  for (auto& v : table) v = -1;
  for (int i = 0; i < 64; ++i)
    table[static_cast<unsigned char>(kURLAlphabet[i])] = static_cast<std::int8_t>(i);
  return table;
}

constexpr auto kURLDecode = makeURLDecodeTable();

std::uint32_t urlDigit(char c) {
  const std::int8_t d = kURLDecode[static_cast<unsigned char>(c)];
  if (d < 0) throw SyncProtocolError::invalidEncoding();
  return static_cast<std::uint32_t>(d);
}

}  // namespace

std::string SyncWire::base64URLEncode(std::string_view bytes) {
  const std::size_t whole = bytes.size() / 3;
  const std::size_t rest = bytes.size() % 3;
  std::string text(whole * 4 + (rest == 0 ? 0 : rest + 1), '\0');
  const auto byte = [&](std::size_t i) -> std::uint32_t {
    return static_cast<std::uint8_t>(bytes[i]);
  };
  char* out = text.data();
  for (std::size_t i = 0; i < whole * 3; i += 3) {
    const std::uint32_t v = byte(i) << 16 | byte(i + 1) << 8 | byte(i + 2);
    *out++ = kURLAlphabet[(v >> 18) & 63];
    *out++ = kURLAlphabet[(v >> 12) & 63];
    *out++ = kURLAlphabet[(v >> 6) & 63];
    *out++ = kURLAlphabet[v & 63];
  }
  if (rest > 0) {
    const std::size_t i = whole * 3;
    const std::uint32_t v = byte(i) << 16 | (rest == 2 ? byte(i + 1) << 8 : 0);
    *out++ = kURLAlphabet[(v >> 18) & 63];
    *out++ = kURLAlphabet[(v >> 12) & 63];
    if (rest == 2) *out = kURLAlphabet[(v >> 6) & 63];
  }
  return text;
}

std::size_t SyncWire::base64URLDecodedSize(std::string_view text) {
  const std::size_t rest = text.size() % 4;
  if (text.empty() || rest == 1) throw SyncProtocolError::invalidEncoding();
  for (const char c : text) (void)urlDigit(c);
  // Only the text that re-encodes to itself: the bits the last digit carries past the bytes
  // are zero.
  const std::uint32_t last = urlDigit(text.back());
  if ((rest == 2 && (last & 0x0F) != 0) || (rest == 3 && (last & 0x03) != 0))
    throw SyncProtocolError::invalidEncoding();
  return text.size() / 4 * 3 + (rest == 0 ? 0 : rest - 1);
}

std::string SyncWire::base64URLDecode(std::string_view text) {
  std::string bytes(base64URLDecodedSize(text), '\0');
  char* out = bytes.data();
  const std::size_t whole = text.size() / 4 * 4;
  for (std::size_t i = 0; i < whole; i += 4) {
    const std::uint32_t v = urlDigit(text[i]) << 18 | urlDigit(text[i + 1]) << 12 |
                            urlDigit(text[i + 2]) << 6 | urlDigit(text[i + 3]);
    *out++ = static_cast<char>(v >> 16);
    *out++ = static_cast<char>(v >> 8);
    *out++ = static_cast<char>(v);
  }
  const std::size_t rest = text.size() - whole;
  if (rest > 0) {
    std::uint32_t v = urlDigit(text[whole]) << 18 | urlDigit(text[whole + 1]) << 12;
    if (rest == 3) v |= urlDigit(text[whole + 2]) << 6;
    *out++ = static_cast<char>(v >> 16);
    if (rest == 3) *out = static_cast<char>(v >> 8);
  }
  return bytes;
}

std::string SyncJSONEncoder::encode(const nlohmann::json& value) const {
  // nlohmann::json keeps object keys in a std::map (byte order) and never escapes "/".
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
}

SyncJSONEncoder makeSyncJSONEncoder() { return {}; }

nlohmann::json parseSyncJSON(std::string_view text) {
  try {
    return nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    throw SyncDecodingError(e.what());
  }
}

std::pair<std::string, std::uint64_t> sha256OfFile(const std::filesystem::path& file,
                                                   std::stop_token stop) {
  UniqueFd fd(openRegularFile(file, false));
  if (fd.get() < 0) throw FileError("open", file, ENOENT);
  Sha256 digest;
  std::uint64_t size = 0;
  std::string buffer(65'536, '\0');
  for (;;) {
    throwIfCancelled(stop);
    const ssize_t n = ::read(fd.get(), buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      throw FileError("read", file, errno);
    }
    if (n == 0) break;
    digest.update(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
    size += static_cast<std::uint64_t>(n);
  }
  return {hexDigest(digest.digest()), size};
}

}  // namespace kivo
