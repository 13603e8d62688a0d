#include "cloudkeys/cloud_key_bundle.h"

#include <exception>
#include <variant>

#include "clouddb/cloud_record_codec.h"
#include "cloudkeys/cloud_key_error.h"
#include "cloudkeys/cloud_key_seed_store.h"
#include "crypto/hkdf.h"
#include "foundation/crypto_library.h"
#include "sync/sync_payloads.h"
#include "syncwire/sync_wire.h"

namespace kivo {

using nlohmann::json;

namespace {

[[noreturn]] void keyMismatch() { throw CloudKeyError(CloudKeyError::Kind::keyMismatch); }

// Anything but a stop the caller asked for becomes keyMismatch.
template <class F>
auto orKeyMismatch(F&& work) -> decltype(work()) {
  try {
    return work();
  } catch (const Cancelled&) {
    throw;
  } catch (const std::exception&) {
    keyMismatch();
  }
}

void appendField(std::string& out, std::string_view text) {
  out += '|';
  out += std::to_string(text.size());
  out += ':';
  out.append(text);
}

}  // namespace

std::string_view cloudRecoveryStateText(CloudRecoveryState state) noexcept {
  switch (state) {
    case CloudRecoveryState::none:
      return "none";
    case CloudRecoveryState::pending:
      return "pending";
    case CloudRecoveryState::saved:
      return "saved";
    case CloudRecoveryState::acknowledgedSkip:
      return "acknowledgedSkip";
  }
  return "none";
}

std::optional<CloudRecoveryState> cloudRecoveryState(std::string_view text) noexcept {
  for (auto state : {CloudRecoveryState::none, CloudRecoveryState::pending,
                     CloudRecoveryState::saved, CloudRecoveryState::acknowledgedSkip})
    if (cloudRecoveryStateText(state) == text) return state;
  return std::nullopt;
}

bool CloudKeyConstantTime::equal(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  return constantTimeEqual(a.data(), b.data(), a.size());
}

// ---- Canary

SymmetricKey CloudKeyCanary::deriveKey(const SymmetricKey& vaultKey, std::string_view accountId) {
  std::string bytes = hkdfSha256(vaultKey.bytes(), accountId, derivationLabel, SymmetricKey::kSize);
  return SymmetricKey::takingBytes(bytes);
}

std::string CloudKeyCanary::associatedData(std::string_view accountId, std::int64_t revision,
                                           const AccountKeyEnvelope& envelope) {
  std::string out(derivationLabel);
  appendField(out, accountId);
  appendField(out, std::to_string(revision));
  appendField(out, std::to_string(envelope.version));
  appendField(out, envelope.algorithm);
  appendField(out, envelope.accountId);
  appendField(out, envelope.wrappedMasterKey);
  appendField(out, envelope.wrappedVaultKey);
  appendField(out, envelope.recoveryPublicKey);
  return out;
}

std::string CloudKeyCanary::seal(const SymmetricKey& vaultKey, std::string_view accountId,
                                 std::int64_t revision, const AccountKeyEnvelope& envelope,
                                 CloudRecoveryState recovery) {
  const json content = {{"account", std::string(accountId)},
                        {"purpose", std::string(purpose)},
                        {"recovery", recovery == CloudRecoveryState::saved ? "saved" : "skipped"}};
  const std::string text = content.dump(-1, ' ', false, json::error_handler_t::strict);
  const AesGcmSealedBox box = aesGcmSeal(deriveKey(vaultKey, accountId), text,
                                         associatedData(accountId, revision, envelope));
  return SyncWire::base64URLEncode(box.combined());
}

CloudRecoveryState CloudKeyCanary::check(const CloudKeyBundle& bundle,
                                         const SymmetricKey& vaultKey) {
  return orKeyMismatch([&] {
    const std::string bytes = SyncWire::base64URLDecode(bundle.canary);
    const AesGcmSealedBox box = sealedBoxFromCombined(bytes);
    std::string plain = aesGcmOpen(box, deriveKey(vaultKey, bundle.accountId),
                                   associatedData(bundle.accountId, bundle.rev, bundle.envelope),
                                   CryptoError::Kind::tampered);
    const json content = json::parse(plain);
    wipe(plain);
    const SyncJSONObject o(content);
    if (o.text("purpose") != purpose) keyMismatch();
    if (o.text("account") != bundle.accountId) keyMismatch();
    const std::string recovery = o.text("recovery");
    if (recovery == "saved") return CloudRecoveryState::saved;
    if (recovery == "skipped") return CloudRecoveryState::acknowledgedSkip;
    keyMismatch();
  });
}

// ---- Bundle

CloudKeyBundle CloudKeyBundle::make(const AccountKeys& keys, std::int64_t revision,
                                    const AccountKeyEnvelope& envelope,
                                    CloudRecoveryState recovery) {
  return CloudKeyBundle{
      keys.accountID, revision, envelope,
      CloudKeyCanary::seal(keys.vaultKey, keys.accountID, revision, envelope, recovery)};
}

CloudKeyBundleOpened CloudKeyBundle::openWithSeed(const CloudKeyBundle& bundle,
                                                  std::string_view seed) {
  if (seed.size() != SymmetricKey::kSize) keyMismatch();
  AccountKeys keys = orKeyMismatch(
      [&] { return AccountKeys::fromMasterKey(SymmetricKey(seed), bundle.envelope); });
  if (keys.accountID != bundle.accountId) keyMismatch();
  const CloudRecoveryState recovery = CloudKeyCanary::check(bundle, keys.vaultKey);
  return {std::move(keys), recovery};
}

CloudRecoveryState CloudKeyBundle::verifyKeys(const CloudKeyBundle& bundle,
                                              const AccountKeys& keys) {
  if (bundle.accountId != keys.accountID) keyMismatch();
  const CloudKeyBundleOpened opened = openWithSeed(bundle, keys.masterKey.bytes());
  if (!CloudKeyConstantTime::equal(opened.keys.vaultKey.bytes(), keys.vaultKey.bytes()))
    keyMismatch();
  return opened.recovery;
}

void CloudKeyBundle::verifyRecoveryKey(const AccountKeyEnvelope& envelope,
                                       const RecoveryKey& recoveryKey, const AccountKeys& keys) {
  const AccountKeys opened =
      orKeyMismatch([&] { return AccountKeys::openEnvelope(envelope, recoveryKey); });
  // Both compared, so the time taken does not tell which one differs.
  const bool master = CloudKeyConstantTime::equal(opened.masterKey.bytes(), keys.masterKey.bytes());
  const bool vault = CloudKeyConstantTime::equal(opened.vaultKey.bytes(), keys.vaultKey.bytes());
  if (!(master && vault)) keyMismatch();
}

std::optional<std::int64_t> CloudKeyBundle::checkRevision(
    const CloudKeyBundle& bundle, const std::optional<std::string>& localAccountId,
    std::int64_t localRevision, CloudKeySeedStore& seeds) {
  const std::optional<std::int64_t> mark = seeds.revisionMark(bundle.accountId);
  checkRevisionMark(bundle, localAccountId, localRevision, mark);
  return mark;
}

void CloudKeyBundle::checkRevisionMark(const CloudKeyBundle& bundle,
                                       const std::optional<std::string>& localAccountId,
                                       std::int64_t localRevision,
                                       std::optional<std::int64_t> mark) {
  if (localAccountId && *localAccountId != bundle.accountId)
    throw CloudKeyError(CloudKeyError::Kind::accountMismatch);
  std::int64_t floor = std::max<std::int64_t>(0, mark.value_or(0));
  if (localAccountId) floor = std::max(floor, localRevision);
  if (bundle.rev < floor) throw CloudKeyError(CloudKeyError::Kind::bundleRollback);
}

json CloudKeyBundle::toJSON() const {
  return {
      {"accountId", accountId}, {"rev", rev}, {"envelope", envelope.toJSON()}, {"canary", canary}};
}

CloudKeyBundle CloudKeyBundle::fromJSON(const json& value) {
  const SyncJSONObject o(value);
  CloudKeyBundle bundle;
  bundle.accountId = o.text("accountId");
  bundle.rev = o.integer("rev");
  bundle.envelope = AccountKeyEnvelope::fromJSON(o.required("envelope"));
  bundle.canary = o.text("canary");
  return bundle;
}

// ---- Codec

CloudRecord CloudKeyBundleCodec::encode(const CloudKeyBundle& bundle,
                                        const std::optional<std::string>& systemFields) {
  const json payload = {
      {"canary", bundle.canary}, {"envelope", bundle.envelope.toJSON()}, {"format", payloadFormat}};
  CloudRecord record = CloudRecordCodec::encodeKeyBundle(
      {bundle.accountId, bundle.rev, payload.dump(-1, ' ', false, json::error_handler_t::strict)});
  record.systemFields = systemFields;
  return record;
}

CloudKeyBundle CloudKeyBundleCodec::decode(const CloudRecord& record) {
  CloudDecodedRecord decoded;
  try {
    decoded = CloudRecordCodec::decode(record);
  } catch (const CloudRecordRejection& rejection) {
    throw CloudKeyError::bundleUnreadable(rejection.reason().description());
  }
  const auto* header = std::get_if<CloudKeyBundleHeader>(&decoded);
  if (header == nullptr) throw CloudKeyError::bundleUnreadable("record-type");

  std::int64_t format = 0;
  CloudKeyBundle bundle;
  try {
    const json payload = json::parse(header->envelope);
    const SyncJSONObject o(payload);
    format = o.integer("format");
    bundle.envelope = AccountKeyEnvelope::fromJSON(o.required("envelope"));
    bundle.canary = o.text("canary");
  } catch (const Cancelled&) {
    throw;
  } catch (const std::exception&) {
    throw CloudKeyError::bundleUnreadable("payload");
  }
  if (format != payloadFormat)
    throw CloudKeyError::bundleUnreadable("payload-format:" + std::to_string(format));
  if (bundle.envelope.accountId != header->account)
    throw CloudKeyError::bundleUnreadable("account-mismatch");
  bundle.accountId = header->account;
  bundle.rev = header->rev;
  return bundle;
}

}  // namespace kivo
