// Input: the body of a token refresh answer. Reading ends in renewed credentials of the same
// account and device with two 32-byte tokens and now < access expiry < refresh expiry, or in
// invalidResponse or invalidEncoding.
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string_view>

#include "fuzz_check.h"
#include "sync/http_sync_transport.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kivo;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const nlohmann::json answer = nlohmann::json::parse(text, nullptr, false);
  if (answer.is_discarded()) return 0;
  // The seeds' time.
  constexpr std::int64_t now = 1'800'000'000'000;
  const SyncCredentials current{"account-1", "device-1", "old", "old", now, now + 1};
  try {
    const SyncCredentials renewed = HTTPSyncTransport::renewedCredentials(answer, current, now);
    fuzz::check(renewed.accountId == current.accountId && renewed.deviceId == current.deviceId);
    fuzz::check(SyncWire::base64URLDecode(renewed.accessToken).size() == 32);
    fuzz::check(SyncWire::base64URLDecode(renewed.refreshToken).size() == 32);
    fuzz::check(now < renewed.accessExpiresAt &&
                renewed.accessExpiresAt < renewed.refreshExpiresAt);
  } catch (const SyncHTTPError& e) {
    fuzz::check(e.kind() == SyncHTTPError::Kind::invalidResponse);
  } catch (const SyncProtocolError& e) {
    fuzz::check(e.kind() == SyncProtocolError::Kind::invalidEncoding);
  }
  return 0;
}
