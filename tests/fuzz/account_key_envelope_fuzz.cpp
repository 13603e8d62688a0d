// Input: an account key envelope's JSON, as the key bundles of both sync paths hold it. Reading
// ends in an envelope or the decoding error; opening with a recovery key ends in keys or one of
// the errors of identifiers, encodings, envelopes and authentication; checking it against held
// keys fails only as invalidEnvelope, or unsignedEnvelope when the account key signed no such
// envelope.
#include <cstdint>
#include <string>
#include <string_view>

#include "crypto/crypto_error.h"
#include "fuzz_check.h"
#include "sync/account_key_error.h"
#include "sync/account_keys.h"
#include "syncwire/sync_wire.h"

namespace {

std::string run(unsigned char from) {
  std::string bytes;
  for (unsigned c = from; c < from + 32u; ++c) bytes.push_back(static_cast<char>(c));
  return bytes;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kivo;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  AccountKeyEnvelope envelope;
  try {
    envelope = AccountKeyEnvelope::fromJSON(parseSyncJSON(text));
  } catch (const SyncDecodingError&) {
    return 0;
  }
  fuzz::check(AccountKeyEnvelope::fromJSON(envelope.toJSON()) == envelope);

  // The seeds' account: recovery secret 00..1f, vault key 60..7f, master key 40..5f.
  static const RecoveryKey recovery{SymmetricKey(run(0x00))};
  static const AccountKeys held{"acct-1", SymmetricKey(run(0x60)), SymmetricKey(run(0x40))};
  bool valid = true;
  try {
    envelope.validate();
  } catch (const SyncProtocolError&) {
    valid = false;
  } catch (const AccountKeyError& e) {
    fuzz::check(e.kind() == AccountKeyError::Kind::invalidEnvelope);
    valid = false;
  }
  try {
    const AccountKeys opened = AccountKeys::openEnvelope(envelope, recovery);
    fuzz::check(valid && opened.accountID == envelope.accountId);
  } catch (const SyncProtocolError&) {
  } catch (const AccountKeyError& e) {
    fuzz::check(e.kind() == AccountKeyError::Kind::invalidEnvelope ||
                (valid && (e.kind() == AccountKeyError::Kind::invalidRecoveryKey ||
                           e.kind() == AccountKeyError::Kind::unsignedEnvelope)));
  } catch (const CryptoError& e) {
    fuzz::check(valid && e.kind() == CryptoError::Kind::tampered);
  }
  try {
    fuzz::check(held.openWithMasterKey(envelope) == held);
    fuzz::check(envelope.signature.has_value());
  } catch (const AccountKeyError& e) {
    fuzz::check(e.kind() == AccountKeyError::Kind::invalidEnvelope ||
                (valid && e.kind() == AccountKeyError::Kind::unsignedEnvelope));
  }
  return 0;
}
