// Input: a selector byte, then one of what the cloud-folder sync keeps of the account's keys:
// the KeyBundle record in its stored JSON form, the bundle's own JSON form, or one of the three
// keyring items: the pending key creation, the revision mark and the account seed. A record
// decodes to a bundle (which its codec writes back to the same bundle) or to bundleUnreadable;
// the seeds' account seed opens a bundle or fails as keyMismatch, and the revision check passes
// only a revision at or above its floor. The JSON forms read back to themselves, a mark is its
// decimal text, and a seed opens the seeds' bundle only when it is the account's own.
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "clouddb/cloud_record.h"
#include "cloudkeys/cloud_key_bundle.h"
#include "cloudkeys/cloud_key_error.h"
#include "cloudkeys/cloud_key_seed_store.h"
#include "fuzz_check.h"
#include "syncwire/sync_wire.h"

namespace {

using namespace kivo;

// The seeds' account seed: the master key 40..5f of acct-1.
std::string seed() {
  std::string bytes;
  for (unsigned c = 0x40; c < 0x60; ++c) bytes.push_back(static_cast<char>(c));
  return bytes;
}

void checkOpening(const CloudKeyBundle& bundle) {
  try {
    const CloudKeyBundleOpened opened = CloudKeyBundle::openWithSeed(bundle, seed());
    fuzz::check(opened.keys.accountID == bundle.accountId);
    fuzz::check(CloudKeyCanary::check(bundle, opened.keys.vaultKey) == opened.recovery);
  } catch (const CloudKeyError& e) {
    fuzz::check(e.kind() == CloudKeyError::Kind::keyMismatch);
  }
  const std::optional<std::int64_t> marks[] = {std::nullopt, 0, 5};
  const std::optional<std::string> locals[] = {std::nullopt, "acct-1"};
  for (const std::optional<std::int64_t>& mark : marks) {
    for (const std::optional<std::string>& local : locals) {
      try {
        CloudKeyBundle::checkRevisionMark(bundle, local, 3, mark);
        fuzz::check(bundle.rev >= mark.value_or(0) && (!local || bundle.rev >= 3));
        fuzz::check(!local || *local == bundle.accountId);
      } catch (const CloudKeyError& e) {
        fuzz::check(e.kind() == CloudKeyError::Kind::bundleRollback ||
                    e.kind() == CloudKeyError::Kind::accountMismatch);
      }
    }
  }
}

void checkSeed(std::string_view bytes) {
  static const AccountKeys keys{"acct-1", SymmetricKey(std::string(32, '\x60')),
                                SymmetricKey(seed())};
  static const CloudKeyBundle bundle = CloudKeyBundle::make(
      keys, 3, keys.makeEnvelope(RecoveryKey{SymmetricKey(std::string(32, '\x01'))}),
      CloudRecoveryState::saved);
  try {
    const CloudKeyBundleOpened opened = CloudKeyBundle::openWithSeed(bundle, bytes);
    fuzz::check(bytes == seed() && opened.keys == keys);
    fuzz::check(opened.recovery == CloudRecoveryState::saved);
  } catch (const CloudKeyError& e) {
    fuzz::check(e.kind() == CloudKeyError::Kind::keyMismatch && bytes != seed());
  }
}

void checkRecord(const nlohmann::json& json) {
  CloudRecord record;
  try {
    record = CloudRecord::fromJSON(json);
  } catch (const SyncDecodingError&) {
    return;
  }
  CloudKeyBundle bundle;
  try {
    bundle = CloudKeyBundleCodec::decode(record);
  } catch (const CloudKeyError& e) {
    fuzz::check(e.kind() == CloudKeyError::Kind::bundleUnreadable);
    return;
  }
  const CloudRecord written = CloudKeyBundleCodec::encode(bundle, record.systemFields);
  fuzz::check(written.name == record.name && CloudKeyBundleCodec::decode(written) == bundle);
  checkOpening(bundle);
}

void checkBundle(const nlohmann::json& json) {
  CloudKeyBundle bundle;
  try {
    bundle = CloudKeyBundle::fromJSON(json);
  } catch (const SyncDecodingError&) {
    return;
  }
  fuzz::check(CloudKeyBundle::fromJSON(bundle.toJSON()) == bundle);
  checkOpening(bundle);
}

void checkPending(const nlohmann::json& json) {
  PendingKeyCreation pending;
  try {
    pending = PendingKeyCreation::fromJSON(json);
  } catch (const SyncDecodingError&) {
    return;
  }
  fuzz::check(PendingKeyCreation::fromJSON(pending.toJSON()) == pending);
  fuzz::check(!pending.description().empty());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (data[0] % 5 == 3) {
    if (const std::optional<std::int64_t> mark = parseRevisionMark(text))
      fuzz::check(parseRevisionMark(std::to_string(*mark)) == mark);
    return 0;
  }
  if (data[0] % 5 == 4) {
    checkSeed(text);
    return 0;
  }
  const nlohmann::json json = nlohmann::json::parse(text, nullptr, false);
  if (json.is_discarded()) return 0;
  switch (data[0] % 5) {
    case 0:
      checkRecord(json);
      break;
    case 1:
      checkBundle(json);
      break;
    default:
      checkPending(json);
      break;
  }
  return 0;
}
