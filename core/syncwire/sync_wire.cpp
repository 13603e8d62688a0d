#include "syncwire/sync_wire.h"

#include <errno.h>
#include <unistd.h>

#include <array>
#include <cstdint>

#include "crypto/digest.h"
#include "crypto/protocol_labels.h"
#include "foundation/base64.h"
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

std::string SyncWire::base64URLEncode(std::string_view bytes) {
  return kivo::base64URLEncode(bytes);
}

std::size_t SyncWire::base64URLDecodedSize(std::string_view text) {
  const std::optional<std::size_t> size =
      text.empty() ? std::nullopt : kivo::base64URLDecodedSize(text);
  if (!size) throw SyncProtocolError::invalidEncoding();
  return *size;
}

std::string SyncWire::base64URLDecode(std::string_view text) {
  std::optional<std::string> bytes = text.empty() ? std::nullopt : kivo::base64URLDecode(text);
  if (!bytes) throw SyncProtocolError::invalidEncoding();
  return std::move(*bytes);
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
