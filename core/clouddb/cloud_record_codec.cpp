#include "clouddb/cloud_record_codec.h"

#include <algorithm>
#include <array>

namespace kivo {

namespace {

using Reason = CloudRecordRejection::Reason;
using Fields = std::map<std::string, CloudValue>;

constexpr std::array<std::string_view, 11> kEntityFields = {
    "v", "etype", "eid", "inc", "incs", "ver", "sid", "sids", "cipher", "cipherAsset", "blobs"};
constexpr std::array<std::string_view, 8> kBlobPartFields = {
    "v", "hash", "part", "parts", "partBytes", "totalBytes", "partSha256", "asset"};
constexpr std::array<std::string_view, 4> kKeyBundleFields = {"v", "account", "rev", "envelope"};

std::string describe(const Reason& reason) {
  switch (reason.kind) {
    case Reason::Kind::version:
      return "version:" + std::to_string(reason.version);
    case Reason::Kind::missingField:
      return "missing-field:" + reason.text;
    case Reason::Kind::unknownField:
      return "unknown-field:" + reason.text;
    case Reason::Kind::fieldShape:
      return "field-shape:" + reason.text;
    case Reason::Kind::invalidValue:
      return "invalid-value:" + reason.text;
    case Reason::Kind::unknownEntityType:
      return "unknown-entity-type";
    case Reason::Kind::nameMismatch:
      break;
  }
  return "name-mismatch";
}

// The first field outside the type's set, in code-point order (a std::map of UTF-8 keys is in
// that order already).
template <std::size_t N>
void rejectUnknownFields(const Fields& fields, const std::array<std::string_view, N>& allowed) {
  for (const auto& [name, value] : fields)
    if (std::find(allowed.begin(), allowed.end(), name) == allowed.end())
      throw CloudRecordRejection::unknownField(name);
}

const CloudValue& field(const Fields& fields, const char* name) {
  auto found = fields.find(name);
  if (found == fields.end()) throw CloudRecordRejection::missingField(name);
  return found->second;
}

std::int64_t intField(const Fields& fields, const char* name) {
  const std::int64_t* value = field(fields, name).asInteger();
  if (value == nullptr) throw CloudRecordRejection::fieldShape(name);
  return *value;
}

const std::string& stringField(const Fields& fields, const char* name) {
  const std::string* value = field(fields, name).asString();
  if (value == nullptr) throw CloudRecordRejection::fieldShape(name);
  return *value;
}

const std::string& bytesField(const Fields& fields, const char* name) {
  const std::string* value = field(fields, name).asBytes();
  if (value == nullptr) throw CloudRecordRejection::fieldShape(name);
  return *value;
}

const std::vector<std::string>& listField(const Fields& fields, const char* name) {
  const std::vector<std::string>* value = field(fields, name).asStrings();
  if (value == nullptr) throw CloudRecordRejection::fieldShape(name);
  return *value;
}

const std::filesystem::path& assetField(const Fields& fields, const char* name) {
  const std::filesystem::path* value = field(fields, name).asAsset();
  if (value == nullptr) throw CloudRecordRejection::fieldShape(name);
  return *value;
}

bool isIdentifier(std::string_view text) noexcept { return SyncWire::isValidIdentifier(text); }

// Shorter than an identifier, of the same characters.
bool isIncarnation(std::string_view text) noexcept {
  return text.size() <= CloudRecordCodec::maxIncarnationBytes && SyncWire::isValidIdentifier(text);
}

bool isHash(std::string_view text) {
  try {
    SyncWire::validateHash(text);
    return true;
  } catch (const SyncProtocolError&) {
    return false;
  }
}

void require(bool valid, const char* name) {
  if (!valid) throw CloudRecordRejection::invalidValue(name);
}

std::vector<std::string> checkedList(const Fields& fields, const char* name, std::size_t most,
                                     bool (*element)(std::string_view)) {
  const std::vector<std::string>& list = listField(fields, name);
  require(list.size() <= most, name);
  for (const auto& text : list) require(element(text), name);
  return list;
}

}  // namespace

std::string CloudRecordRejection::Reason::description() const { return describe(*this); }

CloudRecordRejection::CloudRecordRejection(Reason reason)
    : Error("The shared-folder record is not readable (" + describe(reason) + ")."),
      reason_(std::move(reason)) {}

CloudRecordRejection CloudRecordRejection::version(std::int64_t found) {
  return CloudRecordRejection(Reason{Reason::Kind::version, found, {}});
}
CloudRecordRejection CloudRecordRejection::missingField(std::string field) {
  return CloudRecordRejection(Reason{Reason::Kind::missingField, 0, std::move(field)});
}
CloudRecordRejection CloudRecordRejection::unknownField(std::string field) {
  return CloudRecordRejection(Reason{Reason::Kind::unknownField, 0, std::move(field)});
}
CloudRecordRejection CloudRecordRejection::fieldShape(std::string field) {
  return CloudRecordRejection(Reason{Reason::Kind::fieldShape, 0, std::move(field)});
}
CloudRecordRejection CloudRecordRejection::invalidValue(std::string field) {
  return CloudRecordRejection(Reason{Reason::Kind::invalidValue, 0, std::move(field)});
}
CloudRecordRejection CloudRecordRejection::unknownEntityType(std::string found) {
  return CloudRecordRejection(Reason{Reason::Kind::unknownEntityType, 0, std::move(found)});
}
CloudRecordRejection CloudRecordRejection::nameMismatch() {
  return CloudRecordRejection(Reason{Reason::Kind::nameMismatch, 0, {}});
}

std::string CloudEntityHeader::recordName() const {
  return CloudRecordCodec::entityRecordName(entityType, entityId);
}

std::string CloudBlobPartHeader::recordName() const {
  return CloudRecordCodec::blobPartRecordName(hash, partBytes, part);
}

std::string CloudRecordCodec::entityRecordName(SyncEntityType type, std::string_view entityId) {
  std::string name = "e.";
  name.append(SyncWire::entityTypeName(type)).append(".").append(entityId);
  return name;
}

std::string CloudRecordCodec::blobPartRecordName(std::string_view hash, std::int64_t partBytes,
                                                 std::int64_t part) {
  std::string name = "b.";
  name.append(hash).append(".").append(std::to_string(partBytes / partUnitBytes));
  name.append(".").append(std::to_string(part));
  return name;
}

CloudRecord CloudRecordCodec::encodeEntity(const CloudEntityHeader& header) {
  CloudRecord record{header.recordName(), CloudRecordType::entity, {}, std::nullopt};
  auto& f = record.fields;
  f["v"] = CloudValue::integer(version);
  f["etype"] = CloudValue::string(std::string(SyncWire::entityTypeName(header.entityType)));
  f["eid"] = CloudValue::string(header.entityId);
  f["inc"] = CloudValue::string(header.inc);
  f["incs"] = CloudValue::strings(header.incs);
  f["ver"] = CloudValue::integer(header.ver);
  f["sid"] = CloudValue::string(header.sid);
  f["sids"] = CloudValue::strings(header.sids);
  f["blobs"] = CloudValue::strings(header.blobs);
  if (header.payload.kind == CloudEntityPayload::Kind::inlineBytes)
    f["cipher"] = CloudValue::bytes(header.payload.bytes);
  else
    f["cipherAsset"] = CloudValue::asset(header.payload.file);
  return record;
}

CloudRecord CloudRecordCodec::encodeBlobPart(const CloudBlobPartHeader& header) {
  CloudRecord record{header.recordName(), CloudRecordType::blobPart, {}, std::nullopt};
  auto& f = record.fields;
  f["v"] = CloudValue::integer(version);
  f["hash"] = CloudValue::string(header.hash);
  f["part"] = CloudValue::integer(header.part);
  f["parts"] = CloudValue::integer(header.parts);
  f["partBytes"] = CloudValue::integer(header.partBytes);
  f["totalBytes"] = CloudValue::integer(header.totalBytes);
  f["partSha256"] = CloudValue::string(header.partSha256);
  f["asset"] = CloudValue::asset(header.asset);
  return record;
}

CloudRecord CloudRecordCodec::encodeKeyBundle(const CloudKeyBundleHeader& header) {
  CloudRecord record{
      std::string(keyBundleRecordName), CloudRecordType::keyBundle, {}, std::nullopt};
  auto& f = record.fields;
  f["v"] = CloudValue::integer(version);
  f["account"] = CloudValue::string(header.account);
  f["rev"] = CloudValue::integer(header.rev);
  f["envelope"] = CloudValue::bytes(header.envelope);
  return record;
}

void CloudRecordCodec::checkVersion(const Fields& fields) {
  const std::int64_t found = intField(fields, "v");
  if (found != version) throw CloudRecordRejection::version(found);
}

CloudEntityHeader CloudRecordCodec::decodeEntity(const CloudRecord& record) {
  const Fields& fields = record.fields;
  rejectUnknownFields(fields, kEntityFields);
  CloudEntityHeader header;
  const std::string& etype = stringField(fields, "etype");
  std::optional<SyncEntityType> type = SyncWire::entityType(etype);
  if (!type) throw CloudRecordRejection::unknownEntityType(etype);
  header.entityType = *type;
  header.entityId = stringField(fields, "eid");
  require(isIdentifier(header.entityId), "eid");
  header.inc = stringField(fields, "inc");
  require(isIncarnation(header.inc), "inc");
  header.incs = checkedList(fields, "incs", maxIncarnations, isIncarnation);
  header.ver = intField(fields, "ver");
  require(header.ver >= 1 && header.ver <= SyncWire::maxSafeInteger, "ver");
  header.sid = stringField(fields, "sid");
  require(isIdentifier(header.sid), "sid");
  header.sids = checkedList(fields, "sids", maxSids, isIdentifier);
  require(!header.sids.empty() && header.sids.front() == header.sid, "sids");
  header.blobs =
      checkedList(fields, "blobs", maxBlobs, [](std::string_view text) { return isHash(text); });

  const bool hasCipher = fields.count("cipher") != 0;
  const bool hasAsset = fields.count("cipherAsset") != 0;
  if (!hasCipher && !hasAsset) throw CloudRecordRejection::missingField("cipher");
  require(!(hasCipher && hasAsset), "cipher");
  if (hasCipher) {
    const std::string& sealed = bytesField(fields, "cipher");
    require(!sealed.empty() && static_cast<std::int64_t>(sealed.size()) <= maxInlineCipherBytes,
            "cipher");
    header.payload = CloudEntityPayload::inlineBytes(sealed);
  } else {
    header.payload = CloudEntityPayload::asset(assetField(fields, "cipherAsset"));
  }
  if (record.name != header.recordName()) throw CloudRecordRejection::nameMismatch();
  return header;
}

CloudBlobPartHeader CloudRecordCodec::decodeBlobPart(const CloudRecord& record) {
  const Fields& fields = record.fields;
  rejectUnknownFields(fields, kBlobPartFields);
  CloudBlobPartHeader header;
  header.hash = stringField(fields, "hash");
  require(isHash(header.hash), "hash");
  header.parts = intField(fields, "parts");
  require(header.parts >= 1 && header.parts <= maxParts, "parts");
  header.part = intField(fields, "part");
  require(header.part >= 0 && header.part < header.parts, "part");
  header.partBytes = intField(fields, "partBytes");
  require(header.partBytes >= partUnitBytes && header.partBytes <= maxPartBytes &&
              header.partBytes % partUnitBytes == 0,
          "partBytes");
  header.totalBytes = intField(fields, "totalBytes");
  // At most 8 parts of at most 256 MiB: the products stay far inside 64 bits.
  require(header.totalBytes >= 1 && header.totalBytes <= SyncWire::maxBlobBytes &&
              header.totalBytes <= header.parts * header.partBytes &&
              header.totalBytes > (header.parts - 1) * header.partBytes,
          "totalBytes");
  header.partSha256 = stringField(fields, "partSha256");
  require(isHash(header.partSha256), "partSha256");
  header.asset = assetField(fields, "asset");
  if (record.name != header.recordName()) throw CloudRecordRejection::nameMismatch();
  return header;
}

CloudKeyBundleHeader CloudRecordCodec::decodeKeyBundle(const CloudRecord& record) {
  const Fields& fields = record.fields;
  rejectUnknownFields(fields, kKeyBundleFields);
  CloudKeyBundleHeader header;
  header.account = stringField(fields, "account");
  require(isIdentifier(header.account), "account");
  header.rev = intField(fields, "rev");
  require(header.rev >= 0 && header.rev <= SyncWire::maxSafeInteger, "rev");
  header.envelope = bytesField(fields, "envelope");
  require(!header.envelope.empty() &&
              static_cast<std::int64_t>(header.envelope.size()) <= maxEnvelopeBytes,
          "envelope");
  if (record.name != keyBundleRecordName) throw CloudRecordRejection::nameMismatch();
  return header;
}

CloudDecodedRecord CloudRecordCodec::decode(const CloudRecord& record) {
  checkVersion(record.fields);
  switch (record.type) {
    case CloudRecordType::entity:
      return decodeEntity(record);
    case CloudRecordType::blobPart:
      return decodeBlobPart(record);
    case CloudRecordType::keyBundle:
      break;
  }
  return decodeKeyBundle(record);
}

}  // namespace kivo
