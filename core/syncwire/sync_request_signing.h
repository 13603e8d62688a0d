#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace kivo {

// Beside the signed headers, every request declares in this one the protocol its app speaks
// (SyncWire::serverProtocol), so that a server that no longer serves that app can tell it so.
inline constexpr std::string_view kSyncProtocolHeader = "X-Morvelin-Protocol";
// The header as this build sends it: "X-Morvelin-Protocol: 3".
std::string syncProtocolHeaderLine();

// The seven lines a device signs for every request to the sync service and the service verifies,
// joined by line feeds: the request-signing label, the method, the path with its query as it
// goes on the wire, the time in ms since 1970, the nonce, and the SHA-256 of the bearer token
// and of the body.
std::string syncSigningString(std::string_view method, std::string_view target, std::int64_t timeMs,
                              std::string_view nonce, std::string_view bearer,
                              std::string_view body);
// The same for a bearer token whose digest (SHA-256, lowercase hex) the caller has already.
std::string syncSigningStringOfDigest(std::string_view method, std::string_view target,
                                      std::int64_t timeMs, std::string_view nonce,
                                      std::string_view bearerDigest, std::string_view body);

}  // namespace kivo
