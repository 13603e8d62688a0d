#include "clouddb/cloud_record.h"

#include <array>

#include "foundation/base64.h"
#include "syncwire/sync_wire.h"

namespace kivo {

namespace {

constexpr std::array<std::string_view, 5> kValueNames = {"int", "string", "bytes", "strings",
                                                         "asset"};
constexpr std::array<std::string_view, 3> kRecordTypeNames = {"Entity", "BlobPart", "KeyBundle"};
constexpr std::array<std::string_view, 4> kZoneRemovalNames = {"deleted", "userDeletedZone",
                                                               "purged", "encryptedDataReset"};
constexpr std::array<std::string_view, 10> kOutcomeNames = {
    "saved",        "serverRecordChanged", "unknownItem", "quotaExceeded", "limitExceeded",
    "zoneNotFound", "unauthenticated",     "offline",     "fenced",        "failed"};
constexpr std::string_view kOneKey = "Invalid number of keys found, expected one.";
constexpr std::string_view kFileScheme = "file://";

[[noreturn]] void fail(std::string_view reason) { throw SyncDecodingError(reason); }

// The one member of `json` whose key is one of `names`, as (index, value).
template <std::size_t N>
std::pair<std::size_t, const nlohmann::json*> singleCase(
    const nlohmann::json& json, const std::array<std::string_view, N>& names) {
  if (!json.is_object()) fail("expected an object");
  std::pair<std::size_t, const nlohmann::json*> found{0, nullptr};
  for (std::size_t i = 0; i < N; ++i) {
    auto member = json.find(std::string(names[i]));
    if (member == json.end()) continue;
    if (found.second != nullptr) fail(kOneKey);
    found = {i, &*member};
  }
  if (found.second == nullptr) fail(kOneKey);
  return found;
}

const nlohmann::json& member(const nlohmann::json& object, const char* key) {
  if (!object.is_object()) fail("expected an object");
  auto found = object.find(key);
  if (found == object.end()) fail(std::string("missing ") + key);
  return *found;
}

const std::string& textOf(const nlohmann::json& value, const char* key) {
  if (!value.is_string()) fail(std::string(key) + " is not a string");
  return value.get_ref<const std::string&>();
}

std::string bytesOf(const nlohmann::json& value, const char* key) {
  std::optional<std::string> bytes = base64Decode(textOf(value, key));
  if (!bytes) fail(std::string(key) + " is not Base64");
  return std::move(*bytes);
}

bool isUnreserved(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~' || c == '/';
}

std::string fileURL(const std::filesystem::path& file) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string url(kFileScheme);
  for (unsigned char c : file.native()) {
    if (isUnreserved(c)) {
      url.push_back(static_cast<char>(c));
    } else {
      url.push_back('%');
      url.push_back(kHex[c >> 4]);
      url.push_back(kHex[c & 0xF]);
    }
  }
  return url;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Only absolute file URLs name assets here; anything else is refused rather than guessed at.
std::filesystem::path filePath(std::string_view url) {
  if (url.substr(0, kFileScheme.size()) != kFileScheme) fail("asset is not a file URL");
  std::string_view rest = url.substr(kFileScheme.size());
  if (rest.empty() || rest.front() != '/') fail("asset is not an absolute file URL");
  std::string path;
  for (std::size_t i = 0; i < rest.size(); ++i) {
    const char c = rest[i];
    if (c == '?' || c == '#' || static_cast<unsigned char>(c) < 0x20) fail("asset URL");
    if (c != '%') {
      path.push_back(c);
      continue;
    }
    if (i + 2 >= rest.size()) fail("asset URL escape");
    const int high = hexValue(rest[i + 1]);
    const int low = hexValue(rest[i + 2]);
    // A NUL cannot be part of a path.
    if (high < 0 || low < 0 || (high == 0 && low == 0)) fail("asset URL escape");
    path.push_back(static_cast<char>(high * 16 + low));
    i += 2;
  }
  return path;
}

std::string encodeSorted(const nlohmann::json& json) {
  try {
    return makeSyncJSONEncoder().encode(json);
  } catch (const nlohmann::json::exception&) {
    throw CloudEncodingError();
  }
}

}  // namespace

const std::int64_t* CloudValue::asInteger() const noexcept {
  return kind_ == Kind::integer ? std::get_if<std::int64_t>(&data_) : nullptr;
}
const std::string* CloudValue::asString() const noexcept {
  return kind_ == Kind::string ? std::get_if<std::string>(&data_) : nullptr;
}
const std::string* CloudValue::asBytes() const noexcept {
  return kind_ == Kind::bytes ? std::get_if<std::string>(&data_) : nullptr;
}
const std::vector<std::string>* CloudValue::asStrings() const noexcept {
  return kind_ == Kind::strings ? std::get_if<std::vector<std::string>>(&data_) : nullptr;
}
const std::filesystem::path* CloudValue::asAsset() const noexcept {
  return kind_ == Kind::asset ? std::get_if<std::filesystem::path>(&data_) : nullptr;
}

nlohmann::json CloudValue::toJSON() const {
  nlohmann::json data;
  switch (kind_) {
    case Kind::integer:
      data = *asInteger();
      break;
    case Kind::string:
      data = *asString();
      break;
    case Kind::bytes:
      data = base64Encode(*asBytes());
      break;
    case Kind::strings:
      data = *asStrings();
      break;
    case Kind::asset:
      data = fileURL(*asAsset());
      break;
  }
  nlohmann::json json = nlohmann::json::object();
  json[std::string(kValueNames[static_cast<std::size_t>(kind_)])] = {{"_0", std::move(data)}};
  return json;
}

CloudValue CloudValue::fromJSON(const nlohmann::json& json) {
  auto [index, value] = singleCase(json, kValueNames);
  const nlohmann::json& data = member(*value, "_0");
  switch (static_cast<Kind>(index)) {
    case Kind::integer:
      if (data.is_number_integer() && !data.is_number_unsigned())
        return integer(data.get<std::int64_t>());
      if (data.is_number_unsigned() && data.get<std::uint64_t>() <= INT64_MAX)
        return integer(static_cast<std::int64_t>(data.get<std::uint64_t>()));
      fail("int is not a 64-bit integer");
    case Kind::string:
      return string(textOf(data, "string"));
    case Kind::bytes:
      return bytes(bytesOf(data, "bytes"));
    case Kind::strings: {
      if (!data.is_array()) fail("strings is not an array");
      std::vector<std::string> list;
      list.reserve(data.size());
      for (const auto& element : data) list.push_back(textOf(element, "strings"));
      return strings(std::move(list));
    }
    case Kind::asset:
      return asset(filePath(textOf(data, "asset")));
  }
  fail(kOneKey);
}

std::string_view cloudRecordTypeName(CloudRecordType type) noexcept {
  return kRecordTypeNames[static_cast<std::size_t>(type)];
}

std::optional<CloudRecordType> cloudRecordType(std::string_view name) noexcept {
  for (std::size_t i = 0; i < kRecordTypeNames.size(); ++i)
    if (kRecordTypeNames[i] == name) return static_cast<CloudRecordType>(i);
  return std::nullopt;
}

nlohmann::json CloudRecord::toJSON() const {
  nlohmann::json json = nlohmann::json::object();
  nlohmann::json encodedFields = nlohmann::json::object();
  for (const auto& [key, value] : fields) encodedFields[key] = value.toJSON();
  json["fields"] = std::move(encodedFields);
  json["name"] = name;
  if (systemFields) json["systemFields"] = base64Encode(*systemFields);
  json["type"] = std::string(cloudRecordTypeName(type));
  return json;
}

CloudRecord CloudRecord::fromJSON(const nlohmann::json& json) {
  CloudRecord record;
  record.name = textOf(member(json, "name"), "name");
  std::optional<CloudRecordType> type = cloudRecordType(textOf(member(json, "type"), "type"));
  if (!type) fail("unknown record type");
  record.type = *type;
  const nlohmann::json& fields = member(json, "fields");
  if (!fields.is_object()) fail("fields is not an object");
  for (const auto& [key, value] : fields.items())
    record.fields.emplace(key, CloudValue::fromJSON(value));
  if (auto system = json.find("systemFields"); system != json.end() && !system->is_null())
    record.systemFields = bytesOf(*system, "systemFields");
  return record;
}

std::string CloudRecord::rawFieldsJSON(const CloudRecord& record,
                                       const std::map<std::string, std::string>& assetDigests) {
  CloudRecord copy = record;
  for (auto& [key, value] : copy.fields) {
    if (value.kind() != CloudValue::Kind::asset) continue;
    auto digest = assetDigests.find(key);
    value = CloudValue::string("asset:" +
                               (digest == assetDigests.end() ? std::string() : digest->second));
  }
  return encodeSorted(copy.toJSON());
}

std::int64_t CloudRecord::estimatedSize(const CloudRecord& record) noexcept {
  auto size =
      static_cast<std::int64_t>(record.name.size() + cloudRecordTypeName(record.type).size());
  for (const auto& [key, value] : record.fields) {
    size += static_cast<std::int64_t>(key.size());
    switch (value.kind()) {
      case CloudValue::Kind::integer:
        size += 8;
        break;
      case CloudValue::Kind::string:
        size += static_cast<std::int64_t>(value.asString()->size());
        break;
      case CloudValue::Kind::bytes:
        size += static_cast<std::int64_t>(value.asBytes()->size());
        break;
      case CloudValue::Kind::strings:
        for (const auto& element : *value.asStrings())
          size += static_cast<std::int64_t>(element.size()) + 2;
        break;
      case CloudValue::Kind::asset:
        size += 64;
        break;
    }
  }
  return size;
}

CloudSaveOutcome CloudSaveOutcome::saved(std::string systemFields) {
  return {Kind::saved, std::move(systemFields), std::nullopt};
}

CloudSaveOutcome CloudSaveOutcome::serverRecordChanged(CloudRecord server) {
  return {Kind::serverRecordChanged, {}, std::move(server)};
}

CloudSaveOutcome CloudSaveOutcome::failed(std::string code) {
  return {Kind::failed, std::move(code), std::nullopt};
}

CloudSaveOutcome CloudSaveOutcome::of(Kind kind) {
  switch (kind) {
    case Kind::saved:
      return saved({});
    case Kind::serverRecordChanged:
      return serverRecordChanged({});
    case Kind::failed:
      return failed({});
    default:
      return {kind, {}, std::nullopt};
  }
}

std::string_view cloudSaveOutcomeName(CloudSaveOutcome::Kind kind) noexcept {
  return kOutcomeNames[static_cast<std::size_t>(kind)];
}

nlohmann::json CloudSaveOutcome::toJSON() const {
  nlohmann::json data = nlohmann::json::object();
  switch (kind_) {
    case Kind::saved:
      data["systemFields"] = base64Encode(text_);
      break;
    case Kind::serverRecordChanged:
      data["server"] = server_->toJSON();
      break;
    case Kind::failed:
      data["code"] = text_;
      break;
    default:
      break;
  }
  nlohmann::json json = nlohmann::json::object();
  json[std::string(cloudSaveOutcomeName(kind_))] = std::move(data);
  return json;
}

CloudSaveOutcome CloudSaveOutcome::fromJSON(const nlohmann::json& json) {
  auto [index, value] = singleCase(json, kOutcomeNames);
  const auto kind = static_cast<Kind>(index);
  if (!value->is_object()) fail("expected an object");
  switch (kind) {
    case Kind::saved:
      return saved(bytesOf(member(*value, "systemFields"), "systemFields"));
    case Kind::serverRecordChanged:
      return serverRecordChanged(CloudRecord::fromJSON(member(*value, "server")));
    case Kind::failed:
      return failed(textOf(member(*value, "code"), "code"));
    default:
      return of(kind);
  }
}

std::string CloudSaveOutcome::encodedJSON() const { return encodeSorted(toJSON()); }

CloudSaveOutcome CloudSaveOutcome::decodeJSON(std::string_view bytes) {
  return fromJSON(parseSyncJSON(bytes));
}

std::string_view zoneRemovalName(ZoneRemoval removal) noexcept {
  return kZoneRemovalNames[static_cast<std::size_t>(removal)];
}

std::optional<ZoneRemoval> zoneRemoval(std::string_view name) noexcept {
  for (std::size_t i = 0; i < kZoneRemovalNames.size(); ++i)
    if (kZoneRemovalNames[i] == name) return static_cast<ZoneRemoval>(i);
  return std::nullopt;
}

CloudIntakeError::CloudIntakeError(Kind kind, std::string text)
    : Error([&] {
        switch (kind) {
          case Kind::notAnEntity:
            return "The shared-folder record " + text + " is not an entity.";
          case Kind::missingSystemFields:
            return "The shared-folder record " + text + " came without its system fields.";
          case Kind::pinMismatch:
            break;
        }
        return "The pinned copy of " + text + " is missing or changed.";
      }()),
      kind_(kind),
      text_(std::move(text)) {}

CloudIntakeError CloudIntakeError::notAnEntity(std::string recordName) {
  return {Kind::notAnEntity, std::move(recordName)};
}
CloudIntakeError CloudIntakeError::missingSystemFields(std::string recordName) {
  return {Kind::missingSystemFields, std::move(recordName)};
}
CloudIntakeError CloudIntakeError::pinMismatch(std::string nameOrPath) {
  return {Kind::pinMismatch, std::move(nameOrPath)};
}

}  // namespace kivo
