// Input: a selector byte, then the plaintext of an entity's payload. The low bits pick the entity
// type (note, attachment, tag preference, setting, external reference, lock envelope); the entity
// is the one the payload's "id" names, or "e1" with bit 0x40 set. The plaintext is sealed under
// the seeds' account and key and read by both sync paths: the pull reader of our own service,
// and the cloud folder's record reader after the live marker byte. Both end in a value of the
// entity's type or in one of the readers' refusals, never in an opened-box failure; they agree;
// and a value encodes to JSON that reads back to itself. With the high bit set the plaintext goes
// to the cloud reader as it is, marker byte included.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "clouddb/cloud_payload_sealer.h"
#include "clouddb/cloud_remote_reader.h"
#include "crypto/crypto_error.h"
#include "crypto/note_cipher.h"
#include "fuzz_check.h"
#include "sync/sync_payload_reader.h"
#include "syncwire/sync_wire.h"

namespace {

using namespace kivo;

constexpr const char* kAccount = "acct-1";
constexpr SyncEntityType kTypes[] = {SyncEntityType::note,          SyncEntityType::attachment,
                                     SyncEntityType::tagPreference, SyncEntityType::setting,
                                     SyncEntityType::externalRef,   SyncEntityType::keyBundle};
// The one blob every seed's attachment and snapshot names.
const std::string kBlob(64, 'b');

const SymmetricKey& key() {
  static const SymmetricKey made(std::string(32, '\x2a'));
  return made;
}

// The payload's own "id" when it is a sync identifier, so that seeds reach the accepted path.
std::string entityIdOf(std::string_view plaintext) {
  const nlohmann::json json = nlohmann::json::parse(plaintext, nullptr, false);
  if (json.is_object())
    if (const auto id = json.find("id"); id != json.end() && id->is_string()) {
      try {
        SyncWire::validateIdentifier(id->get<std::string>());
        return id->get<std::string>();
      } catch (const SyncProtocolError&) {
      }
    }
  return "e1";
}

template <class T>
void checkRoundTrip(const T& payload) {
  const nlohmann::json encoded = parseSyncJSON(makeSyncJSONEncoder().encode(toJSON(payload)));
  fuzz::check(syncPayloadFromJSON<T>(encoded) == payload);
  T::validate(payload);
}

// Holds for every value a reader gives: the entity's own type, and a payload that writes back.
void checkValue(const SyncRemoteValue& value, SyncEntityType type) {
  switch (type) {
    case SyncEntityType::note:
      return checkRoundTrip(std::get<SyncNotePayload>(value.value));
    case SyncEntityType::attachment:
      return checkRoundTrip(std::get<SyncAttachmentPayload>(value.value));
    case SyncEntityType::tagPreference:
      return checkRoundTrip(std::get<SyncTagPreferencePayload>(value.value));
    case SyncEntityType::setting:
      return checkRoundTrip(std::get<SyncSettingPayload>(value.value));
    case SyncEntityType::externalRef:
      return checkRoundTrip(std::get<SyncExternalRefPayload>(value.value));
    case SyncEntityType::keyBundle:
      return checkRoundTrip(SyncLockEnvelopePayload{
          1, std::get<SyncRemoteValue::LockEnvelope>(value.value).envelope});
  }
}

// The reader's value, or nothing when it refused the payload with one of its errors.
template <class Read>
std::optional<SyncRemoteValue> readOrRefuse(Read&& read) {
  try {
    return read();
  } catch (const CryptoError&) {
    // The box was sealed for exactly this entity: it must open.
    fuzz::check(false);
  } catch (const Error&) {
  }
  return std::nullopt;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Payloads whose box would not fit inline are the out-of-line path's, which this leaves out.
  if (size == 0 || size > 200'000) return 0;
  const SyncEntityType type = kTypes[(data[0] & 0x3f) % std::size(kTypes)];
  const bool cloudOnly = (data[0] & 0x80) != 0;
  const std::string plaintext(reinterpret_cast<const char*>(data) + 1, size - 1);
  const std::string entityId =
      (data[0] & 0x40) != 0
          ? "e1"
          : entityIdOf(std::string_view(plaintext).substr(cloudOnly && !plaintext.empty() ? 1 : 0));
  const CloudPayloadSealer sealer(kAccount, key());
  const CloudRemoteReader cloud(sealer);
  const auto readCloud = [&](const std::string& marked) {
    return readOrRefuse([&] {
      const std::string sealed =
          NoteCipher::seal(marked, key(), sealer.associatedData(type, entityId));
      return cloud.decodeValue(sealed, type, entityId, std::vector<std::string>{kBlob});
    });
  };

  if (cloudOnly) {
    const std::optional<SyncRemoteValue> value = readCloud(plaintext);
    if (value && !std::holds_alternative<SyncRemoteValue::Deleted>(value->value))
      checkValue(*value, type);
    return 0;
  }

  const SyncPayloadReader own(kAccount, key(), nullptr);
  const std::optional<SyncRemoteValue> pulled = readOrRefuse([&] {
    const std::string sealed =
        NoteCipher::seal(plaintext, key(), SyncWire::associatedData(kAccount, type, entityId));
    const SyncEntity entity{
        SyncMutation::make("m-1", type, entityId, 0, false, SyncWire::base64URLEncode(sealed),
                           std::nullopt, {kBlob}),
        1, 1, 0};
    return own.read(entity);
  });
  if (pulled) checkValue(*pulled, type);

  // The cloud folder's reader takes what our own service's takes, as the same value.
  const std::optional<SyncRemoteValue> fetched = readCloud("\x01" + plaintext);
  fuzz::check(pulled.has_value() == fetched.has_value());
  if (pulled) fuzz::check(*pulled == *fetched);
  return 0;
}
