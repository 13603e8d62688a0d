#include "sync/sync_transfer_invitation.h"

#include <optional>

#include "attachments/attachment_markdown.h"
#include "crypto/curve25519.h"
#include "parser/link_destination.h"
#include "sync/account_keys.h"
#include "sync/sync_payloads.h"
#include "syncwire/sync_wire.h"

namespace kivo {

using nlohmann::json;

namespace {

[[noreturn]] void notACode(std::string_view reason) {
  throw SyncProtocolError::invalidPayload(reason);
}

// What a query value keeps as it is. "&", "=" and "+" are escaped so that no reader takes them
// for a separator or a space.
constexpr std::string_view kQueryValueCharacters =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-._~:@/?!$'()*,;";

// Whether `c` may appear in a URL at all (escapes included), outside a bracketed host.
bool isURLCharacter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view("-._~:/?#@!$&'()*+,;=%").find(c) != std::string_view::npos;
}

std::string percentDecoded(std::string_view text) {
  std::optional<std::string> decoded = percentDecodedBytes(text);
  if (!decoded) notACode("a broken percent escape");
  return std::move(*decoded);
}

struct QueryItem {
  std::string name;
  std::optional<std::string> value;
};

// The query items of "morvelin://pair?…", after the checks of everything around them.
std::vector<QueryItem> queryItemsOf(std::string_view code) {
  for (char c : code)
    if (!isURLCharacter(c)) notACode("not a URL");
  const std::size_t colon = code.find(':');
  if (colon == std::string_view::npos || code.substr(0, colon) != SyncTransferInvitation::kScheme)
    notACode("not a pairing code");
  std::string_view rest = code.substr(colon + 1);
  if (!rest.starts_with("//")) notACode("not a pairing code");
  rest.remove_prefix(2);
  const std::size_t authorityEnd = std::min(rest.find_first_of("/?#"), rest.size());
  // A user, a password or a port would change the authority from the bare host.
  if (rest.substr(0, authorityEnd) != SyncTransferInvitation::kHost) notACode("not a pairing code");
  rest.remove_prefix(authorityEnd);
  if (rest.find('#') != std::string_view::npos) notACode("a fragment");
  if (!rest.starts_with('?')) notACode(rest.empty() ? "no query" : "a path");
  rest.remove_prefix(1);

  std::vector<QueryItem> items;
  for (std::size_t start = 0;;) {
    const std::size_t end = std::min(rest.find('&', start), rest.size());
    const std::string_view item = rest.substr(start, end - start);
    const std::size_t equals = item.find('=');
    QueryItem parsed{percentDecoded(item.substr(0, equals)), std::nullopt};
    if (equals != std::string_view::npos) parsed.value = percentDecoded(item.substr(equals + 1));
    items.push_back(std::move(parsed));
    if (end == rest.size()) break;
    start = end + 1;
  }
  return items;
}

}  // namespace

Timestamp SyncTransferInvitation::expirationDate() const noexcept {
  return timestampFromMilliseconds(expiresAt);
}

void SyncTransferInvitation::validate(Timestamp now) const {
  SyncWire::validateIdentifier(accountId);
  SyncWire::validateIdentifier(transferId);
  if (version != 1) throw SyncProtocolError::invalidPayload("unknown invitation version");
  if (SyncWire::base64URLDecode(publicKey).size() != X25519PrivateKey::kPublicKeySize)
    throw SyncProtocolError::invalidPayload("the public key is not 32 bytes");
  AccountKeys::requireTransferWindow(expiresAt, now);
}

std::string SyncTransferInvitation::pairingCode(std::string_view origin, Timestamp now) const {
  validate(now);
  const std::string invitation = SyncWire::base64URLEncode(makeSyncJSONEncoder().encode(toJSON()));
  std::string code(kScheme);
  code.append("://")
      .append(kHost)
      .append("?origin=")
      .append(AttachmentMarkdown::percentEncoded(origin, kQueryValueCharacters));
  code.append("&invitation=").append(invitation);
  return code;
}

SyncTransferInvitation SyncTransferInvitation::parse(std::string_view code,
                                                     std::string_view expectedOrigin,
                                                     Timestamp now) {
  if (code.size() > kMaxCodeBytes) notACode("the pairing code is too long");
  const std::vector<QueryItem> items = queryItemsOf(code);
  const QueryItem* origin = nullptr;
  const QueryItem* invitation = nullptr;
  for (const QueryItem& item : items) {
    const QueryItem** slot = item.name == "origin"       ? &origin
                             : item.name == "invitation" ? &invitation
                                                         : nullptr;
    if (!slot || *slot) notACode("unexpected query items");
    *slot = &item;
  }
  if (items.size() != 2 || !origin || !invitation) notACode("unexpected query items");
  if (!origin->value || *origin->value != expectedOrigin) notACode("another origin");
  if (!invitation->value) notACode("no invitation");
  const std::string bytes = SyncWire::base64URLDecode(*invitation->value);
  if (bytes.size() > kMaxJSONBytes) notACode("the invitation is too long");
  SyncTransferInvitation parsed = fromJSON(parseSyncJSON(bytes));
  parsed.validate(now);
  return parsed;
}

json SyncTransferInvitation::toJSON() const {
  return json{{"version", version},
              {"accountId", accountId},
              {"transferId", transferId},
              {"publicKey", publicKey},
              {"expiresAt", expiresAt}};
}

SyncTransferInvitation SyncTransferInvitation::fromJSON(const json& value) {
  const SyncJSONObject o(value);
  SyncTransferInvitation invitation;
  invitation.version = o.integer("version");
  invitation.accountId = o.text("accountId");
  invitation.transferId = o.text("transferId");
  invitation.publicKey = o.text("publicKey");
  invitation.expiresAt = o.integer("expiresAt");
  return invitation;
}

SyncTransferInvitation SyncPendingTransferRequest::invitation() const {
  return SyncTransferInvitation{1, accountId, transferId, publicKey, expiresAt};
}

SyncPendingTransferRequest SyncPendingTransferRequest::fromInvitation(
    const SyncTransferInvitation& invitation, std::string deviceID) {
  return SyncPendingTransferRequest{invitation.transferId, invitation.accountId,
                                    invitation.publicKey, invitation.expiresAt,
                                    std::move(deviceID)};
}

json SyncPendingTransferRequest::toJSON() const {
  return json{{"transferId", transferId},
              {"accountId", accountId},
              {"publicKey", publicKey},
              {"expiresAt", expiresAt},
              {"deviceId", deviceID}};
}

SyncPendingTransferRequest SyncPendingTransferRequest::fromJSON(const json& value) {
  const SyncJSONObject o(value);
  SyncPendingTransferRequest request;
  request.transferId = o.text("transferId");
  request.accountId = o.text("accountId");
  request.publicKey = o.text("publicKey");
  request.expiresAt = o.integer("expiresAt");
  request.deviceID = o.text("deviceId");
  return request;
}

}  // namespace kivo
