#include "clouddb/cloud_record_mapping.h"

#include <algorithm>
#include <array>
#include <nlohmann/json.hpp>
#include <set>
#include <system_error>

namespace kivo {
namespace {

const std::set<std::string, std::less<>>& allowedFields(CloudRecordType type) {
  static const std::set<std::string, std::less<>> entity = {
      "v", "etype", "eid", "inc", "incs", "ver", "sid", "sids", "cipher", "cipherAsset", "blobs"};
  static const std::set<std::string, std::less<>> blobPart = {
      "v", "hash", "part", "parts", "partBytes", "totalBytes", "partSha256", "asset"};
  static const std::set<std::string, std::less<>> keyBundle = {"v", "account", "rev", "envelope"};
  switch (type) {
    case CloudRecordType::entity:
      return entity;
    case CloudRecordType::blobPart:
      return blobPart;
    case CloudRecordType::keyBundle:
      return keyBundle;
  }
  return entity;
}

std::string messageOf(CloudRecordMappingError::Kind kind) {
  switch (kind) {
    case CloudRecordMappingError::Kind::fieldNotAllowed:
      return "The shared-folder record carries a field its type does not allow.";
    case CloudRecordMappingError::Kind::systemFieldsMismatch:
      return "The shared-folder record's system fields belong to another record.";
    case CloudRecordMappingError::Kind::assetFileMissing:
      return "A file of the shared-folder record is missing.";
    case CloudRecordMappingError::Kind::systemFieldsUnreadable:
      return "The shared-folder record's system fields cannot be read.";
  }
  return {};
}

}  // namespace

CloudRecordMappingError::CloudRecordMappingError(Kind kind, std::string recordType,
                                                 std::string detail)
    : Error(messageOf(kind)),
      kind_(kind),
      recordType_(std::move(recordType)),
      detail_(std::move(detail)) {}

CloudRecordMappingError CloudRecordMappingError::fieldNotAllowed(std::string recordType,
                                                                 std::string field) {
  return {Kind::fieldNotAllowed, std::move(recordType), std::move(field)};
}
CloudRecordMappingError CloudRecordMappingError::systemFieldsMismatch(std::string part) {
  return {Kind::systemFieldsMismatch, {}, std::move(part)};
}
CloudRecordMappingError CloudRecordMappingError::assetFileMissing(std::string field) {
  return {Kind::assetFileMissing, {}, std::move(field)};
}
CloudRecordMappingError CloudRecordMappingError::systemFieldsUnreadable() {
  return {Kind::systemFieldsUnreadable, {}, {}};
}

std::string CloudRecordMappingError::outcomeCode() const {
  switch (kind_) {
    case Kind::fieldNotAllowed:
      return "fieldNotAllowed:" + recordType_ + "." + detail_;
    case Kind::systemFieldsMismatch:
      return "systemFieldsMismatch:" + detail_;
    case Kind::assetFileMissing:
      return "assetFileNotFound:" + detail_;
    case Kind::systemFieldsUnreadable:
      return "systemFieldsUnreadable";
  }
  return "mapping";
}

std::string CloudRecordMapping::SystemFields::encode(std::string_view name, std::string_view tag) {
  nlohmann::json envelope = {{"name", name}, {"tag", tag}, {"v", 1}};
  return envelope.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::optional<CloudRecordMapping::SystemFields> CloudRecordMapping::SystemFields::decode(
    std::string_view bytes) {
  auto json = nlohmann::json::parse(bytes, nullptr, false);
  if (!json.is_object() || json.size() != 3) return std::nullopt;
  auto name = json.find("name");
  auto tag = json.find("tag");
  auto version = json.find("v");
  if (name == json.end() || !name->is_string() || tag == json.end() || !tag->is_string() ||
      version == json.end() || !version->is_number_integer() || version->get<std::int64_t>() != 1)
    return std::nullopt;
  return SystemFields{name->get<std::string>(), tag->get<std::string>()};
}

bool CloudRecordMapping::inBlobZone(std::string_view recordName) noexcept {
  return recordName.starts_with("b.");
}

void CloudRecordMapping::checkFields(const CloudRecord& record) {
  const auto& allowed = allowedFields(record.type);
  // The fields map is ordered, so the first refused key is the smallest.
  for (const auto& [name, value] : record.fields)
    if (!allowed.contains(name))
      throw CloudRecordMappingError::fieldNotAllowed(std::string(cloudRecordTypeName(record.type)),
                                                     name);
}

std::int64_t CloudRecordMapping::assetBytes(const CloudRecord& record) {
  std::int64_t total = 0;
  for (const auto& [name, value] : record.fields) {
    const auto* file = value.asAsset();
    if (file == nullptr) continue;
    std::error_code error;
    auto size = std::filesystem::file_size(*file, error);
    if (!error) total += static_cast<std::int64_t>(size);
  }
  return total;
}

}  // namespace kivo
