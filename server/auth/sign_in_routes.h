#pragma once

#include <string>

#include "server/routes/sync_service.h"

namespace kivo {

// How this installation signs devices in.
struct SignInSettings {
  // The address people reach the server at, "https://host[:port]": the sign-in page's origin,
  // whose host is the passkeys' relying party.
  std::string origin;
  // Whether accounts after the first may register (the first always needs the setup code).
  bool openRegistration = false;
};

// The relying party of an origin: its host.
std::string relyingPartyOf(const std::string& origin);

// Adds the sign-in routes to the service: begin, exchange and recovery under "/v1/auth/", and
// the sign-in page at "/auth" with its script and the routes of its passkey ceremony.
// They include the account's passkeys: "GET /v1/passkeys" and "POST /v1/passkeys/remove".
void addSignIn(SyncService& service, SignInSettings settings);

std::vector<Route> passkeyRoutes();

}  // namespace kivo
