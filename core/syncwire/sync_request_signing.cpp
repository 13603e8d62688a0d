#include "syncwire/sync_request_signing.h"

#include "crypto/digest.h"
#include "crypto/protocol_labels.h"
#include "syncwire/sync_wire.h"

namespace kivo {

std::string syncProtocolHeaderLine() {
  return std::string(kSyncProtocolHeader) + ": " + std::to_string(SyncWire::serverProtocol);
}

std::string syncSigningString(std::string_view method, std::string_view target, std::int64_t timeMs,
                              std::string_view nonce, std::string_view bearer,
                              std::string_view body) {
  return syncSigningStringOfDigest(method, target, timeMs, nonce, sha256Hex(bearer), body);
}

std::string syncSigningStringOfDigest(std::string_view method, std::string_view target,
                                      std::int64_t timeMs, std::string_view nonce,
                                      std::string_view bearerDigest, std::string_view body) {
  std::string text(ProtocolLabels::request);
  text.append("\n").append(method);
  text.append("\n").append(target);
  text.append("\n").append(std::to_string(timeMs));
  text.append("\n").append(nonce);
  text.append("\n").append(bearerDigest);
  text.append("\n").append(sha256Hex(body));
  return text;
}

}  // namespace kivo
