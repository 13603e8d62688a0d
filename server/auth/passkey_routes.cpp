// The account's passkeys as its devices see them: listed, and one removed. Removing a passkey
// changes who may sign in to the account, so only a holder of the account's key does it.
#include "foundation/log.h"
#include "server/auth/sign_in_routes.h"
#include "server/routes/wire_checks.h"
#include "server/storage/sign_in_rows.h"

namespace kivo {

using nlohmann::ordered_json;

namespace {

// WebAuthn's longest credential id.
constexpr std::size_t kMaxCredentialIdBytes = 1023;

ordered_json listPasskeys(RouteContext& context) {
  const std::string& accountId = context.session.accountId;
  ordered_json list = ordered_json::array();
  for (const PasskeyListing& passkey : context.store.passkeys(accountId)) {
    ordered_json entry = ordered_json::object();
    entry["id"] = passkey.credentialId;
    entry["createdAt"] = passkey.createdAt;
    if (passkey.lastUsed) entry["lastUsed"] = *passkey.lastUsed;
    if (passkey.madeOn) entry["madeOn"] = *passkey.madeOn;
    if (passkey.deviceId) entry["codeDevice"] = *passkey.deviceId;
    list.push_back(std::move(entry));
  }
  ordered_json out{{"passkeys", std::move(list)}};
  SignInRows store(context.store.transaction());
  if (const std::optional<std::string> own =
          store.devicePasskey(accountId, context.session.deviceId))
    out["signedInWith"] = *own;
  return out;
}

ordered_json removePasskey(RouteContext& context) {
  const ordered_json body = context.body();
  const std::string id = RequestFields(body).text("passkeyId");
  const std::optional<std::size_t> length = decodedLength(id);
  if (!length || *length == 0 || *length > kMaxCredentialIdBytes)
    throw ServiceError(400, "invalid_request");
  if (!context.store.removePasskey(context.session.accountId, id))
    throw ServiceError(404, "passkey_not_found");
  Log::of("sign-in").notice("a device of account " + context.session.accountId +
                            " removed a passkey");
  return ordered_json{{"ok", true}};
}

}  // namespace

std::vector<Route> passkeyRoutes() {
  return {
      {"GET", "/v1/passkeys", Credential::access, kMaxServiceBody, listPasskeys},
      needingAccountKey(
          {"POST", "/v1/passkeys/remove", Credential::access, kMaxServiceBody, removePasskey}),
  };
}

}  // namespace kivo
