// Input: a pairing code as a person pastes it on the sending device. Reading ends in a valid
// invitation or the errors of the form, the encoding, the JSON and the validity window; an
// invitation read makes the same code again.
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "sync/account_key_error.h"
#include "sync/sync_transfer_invitation.h"
#include "syncwire/sync_wire.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kivo;
  const std::string_view code(reinterpret_cast<const char*>(data), size);
  // The seeds' time and origin.
  const Timestamp now = timestampFromMilliseconds(1'800'000'000'000);
  const std::string origin = "http://127.0.0.1:8443";
  try {
    const SyncTransferInvitation invitation = SyncTransferInvitation::parse(code, origin, now);
    const std::string again = invitation.pairingCode(origin, now);
    fuzz::check(SyncTransferInvitation::parse(again, origin, now) == invitation);
  } catch (const SyncProtocolError&) {
  } catch (const SyncDecodingError&) {
  } catch (const AccountKeyError& e) {
    fuzz::check(e.kind() == AccountKeyError::Kind::expiredTransfer);
  }
  return 0;
}
