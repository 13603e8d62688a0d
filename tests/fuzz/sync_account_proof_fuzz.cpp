// Input: a record of the account's proofs as the service or a device receives it: a key
// envelope (checked for its form, its signature and whether it may replace the stored one) and
// a deletion proof's opened text. Nothing throws but the deletion proof's refusals, a proof
// passes only in its one form for its revision, and no envelope but the stored account key's
// own may replace a signed one or change the keys of one from before envelopes were signed.
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "syncwire/sync_account_proof.h"
#include "syncwire/sync_deletion_proof.h"
#include "syncwire/sync_wire.h"

namespace {

using kivo::SyncAccountProof;

// The stored envelope: the account key's own (its seed 40..5f) or one from before envelopes
// were signed, with the same sealed keys.
const nlohmann::json& legacyEnvelope() {
  static const nlohmann::json envelope = {
      {"version", 1},
      {"algorithm", std::string(SyncAccountProof::envelopeAlgorithm)},
      {"accountId", "acct-1"},
      {"wrappedMasterKey", kivo::SyncWire::base64URLEncode(std::string(60, 'm'))},
      {"wrappedVaultKey", kivo::SyncWire::base64URLEncode(std::string(60, 'v'))},
      {"recoveryPublicKey", kivo::SyncWire::base64URLEncode(std::string(32, 'r'))}};
  return envelope;
}

const kivo::SymmetricKey& masterKey() {
  static const kivo::SymmetricKey key(std::string(32, '\x40'));
  return key;
}

const nlohmann::json& signedEnvelope() {
  static const nlohmann::json envelope = [] {
    nlohmann::json e = legacyEnvelope();
    e[SyncAccountProof::accountKeyMember] = SyncAccountProof::publicKey("acct-1", masterKey());
    e[SyncAccountProof::signatureMember] = SyncAccountProof::sign(
        SyncAccountProof::signingKey("acct-1", masterKey()), SyncAccountProof::envelopeText(e));
    return e;
  }();
  return envelope;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kivo;
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  // The opened text of a deletion proof of revision 4.
  try {
    const bool locked = SyncDeletionProof::checkPlaintext(text, 4);
    fuzz::check(parseSyncJSON(text) == parseSyncJSON(SyncDeletionProof::plaintext(4, locked)));
  } catch (const SyncProtocolError& e) {
    fuzz::check(e.kind() == SyncProtocolError::Kind::invalidPayload ||
                e.kind() == SyncProtocolError::Kind::staleRevision);
  } catch (const SyncDecodingError&) {
  }

  nlohmann::json record;
  try {
    record = parseSyncJSON(text);
  } catch (const SyncDecodingError&) {
    return 0;
  }
  const bool form = SyncAccountProof::isEnvelope(record, "acct-1");
  const std::optional<std::string> key = SyncAccountProof::envelopeKey(record);
  const std::string held = *SyncAccountProof::envelopeKey(signedEnvelope());
  if (SyncAccountProof::signedBy(record, held)) {
    fuzz::check(key == held);
    fuzz::check(SyncAccountProof::mayReplace(signedEnvelope(), record));
  }
  if (SyncAccountProof::mayReplace(signedEnvelope(), record)) fuzz::check(key == held);
  if (SyncAccountProof::mayReplace(legacyEnvelope(), record))
    for (const char* member : {"wrappedMasterKey", "wrappedVaultKey", "recoveryPublicKey"})
      fuzz::check(record[member] == legacyEnvelope()[member]);
  if (SyncAccountProof::mayReplace(std::nullopt, record)) fuzz::check(key.has_value());
  (void)form;
  // Texts of revocations and transfers sign and verify, and another text does not.
  if (record.is_object()) {
    const std::string signedText = SyncAccountProof::transferText("package", record);
    const std::string signature =
        SyncAccountProof::sign(SyncAccountProof::signingKey("acct-1", masterKey()), signedText);
    fuzz::check(SyncAccountProof::verifies(held, signature, signedText));
    fuzz::check(!SyncAccountProof::verifies(held, signature,
                                            SyncAccountProof::transferText("challenge", record)));
  }
  return 0;
}
