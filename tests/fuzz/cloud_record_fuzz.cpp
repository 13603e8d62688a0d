// Input: a record in its stored JSON form (the form quarantine rows keep) or a stored save
// outcome. A record that reads is checked by the codec: it ends in a header that writes back to
// a record reading to that same header, or in a CloudRecordRejection. An outcome that reads
// encodes to bytes that read back to itself. Nothing else is thrown but the decoders' error.
#include <cstdint>
#include <string_view>
#include <variant>

#include "clouddb/cloud_record.h"
#include "clouddb/cloud_record_codec.h"
#include "fuzz_check.h"
#include "syncwire/sync_wire.h"

namespace {

using namespace kivo;

CloudRecord encode(const CloudDecodedRecord& decoded) {
  if (const auto* entity = std::get_if<CloudEntityHeader>(&decoded))
    return CloudRecordCodec::encodeEntity(*entity);
  if (const auto* part = std::get_if<CloudBlobPartHeader>(&decoded))
    return CloudRecordCodec::encodeBlobPart(*part);
  return CloudRecordCodec::encodeKeyBundle(std::get<CloudKeyBundleHeader>(decoded));
}

void checkRecord(const nlohmann::json& json) {
  CloudRecord record;
  try {
    record = CloudRecord::fromJSON(json);
  } catch (const SyncDecodingError&) {
    return;
  }
  fuzz::check(CloudRecord::fromJSON(record.toJSON()) == record);
  try {
    const CloudDecodedRecord decoded = CloudRecordCodec::decode(record);
    CloudRecord written = encode(decoded);
    fuzz::check(written.name == record.name && written.type == record.type);
    fuzz::check(CloudRecordCodec::decode(written) == decoded);
    fuzz::check(CloudRecord::estimatedSize(written) > 0);
  } catch (const CloudRecordRejection& rejection) {
    fuzz::check(!rejection.reason().description().empty());
  }
  try {
    // The quarantine form keeps no file: every asset became a string.
    const CloudRecord raw =
        CloudRecord::fromJSON(parseSyncJSON(CloudRecord::rawFieldsJSON(record)));
    for (const auto& [name, value] : raw.fields)
      fuzz::check(value.kind() != CloudValue::Kind::asset);
  } catch (const CloudEncodingError&) {
  }
}

void checkOutcome(std::string_view text) {
  CloudSaveOutcome outcome = CloudSaveOutcome::of(CloudSaveOutcome::Kind::offline);
  try {
    outcome = CloudSaveOutcome::decodeJSON(text);
  } catch (const SyncDecodingError&) {
    return;
  }
  const std::string bytes = outcome.encodedJSON();
  fuzz::check(CloudSaveOutcome::decodeJSON(bytes) == outcome);
  fuzz::check(CloudSaveOutcome::decodeJSON(bytes).encodedJSON() == bytes);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const nlohmann::json json = nlohmann::json::parse(text, nullptr, false);
  if (!json.is_discarded()) checkRecord(json);
  checkOutcome(text);
  return 0;
}
