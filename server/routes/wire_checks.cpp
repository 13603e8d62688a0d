#include "server/routes/wire_checks.h"

#include <charconv>
#include <set>
#include <vector>

#include "server/routes/service_request.h"
#include "syncwire/sync_wire.h"

namespace kivo {

using nlohmann::ordered_json;

namespace {

// Deeper documents than any record of the protocol are refused before they are built.
constexpr int kMaxDepth = 32;

struct RepeatedKey {};

bool isLowerHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

}  // namespace

ordered_json parseRequestObject(std::string_view body) {
  std::vector<std::set<std::string>> keys;
  auto callback = [&](int depth, ordered_json::parse_event_t event, ordered_json& parsed) {
    if (depth > kMaxDepth) throw RepeatedKey{};
    switch (event) {
      case ordered_json::parse_event_t::object_start:
        keys.emplace_back();
        break;
      case ordered_json::parse_event_t::object_end:
        keys.pop_back();
        break;
      case ordered_json::parse_event_t::key:
        if (!keys.back().insert(parsed.get<std::string>()).second) throw RepeatedKey{};
        break;
      default:
        break;
    }
    return true;
  };
  ordered_json value;
  try {
    value = ordered_json::parse(body.begin(), body.end(), callback);
  } catch (const RepeatedKey&) {
    throw ServiceError(400, "invalid_json");
  } catch (const ordered_json::exception&) {
    throw ServiceError(400, "invalid_json");
  }
  if (!value.is_object()) throw ServiceError(400, "invalid_json");
  return value;
}

RequestFields::RequestFields(const ordered_json& object, std::string code)
    : object_(object), code_(std::move(code)) {}

RequestFields RequestFields::of(const ordered_json& value, std::string code) {
  if (!value.is_object()) throw ServiceError(400, code);
  return RequestFields(value, std::move(code));
}

void RequestFields::refuse() const { throw ServiceError(400, code_); }

const ordered_json* RequestFields::present(std::string_view key) const {
  auto found = object_.find(key);
  if (found == object_.end() || found->is_null()) return nullptr;
  return &*found;
}

std::string RequestFields::text(std::string_view key) const {
  std::optional<std::string> value = optionalText(key);
  if (!value) refuse();
  return *value;
}

std::optional<std::string> RequestFields::optionalText(std::string_view key) const {
  const ordered_json* value = present(key);
  if (!value) return std::nullopt;
  if (!value->is_string()) refuse();
  return value->get<std::string>();
}

std::int64_t RequestFields::integer(std::string_view key) const {
  const ordered_json* value = present(key);
  if (!value || !value->is_number_integer()) refuse();
  if (value->is_number_unsigned() &&
      value->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX))
    refuse();
  return value->get<std::int64_t>();
}

bool RequestFields::boolean(std::string_view key) const {
  const ordered_json* value = present(key);
  if (!value || !value->is_boolean()) refuse();
  return value->get<bool>();
}

const ordered_json& RequestFields::object(std::string_view key) const {
  const ordered_json* value = present(key);
  if (!value || !value->is_object()) refuse();
  return *value;
}

const ordered_json& RequestFields::array(std::string_view key) const {
  const ordered_json* value = present(key);
  if (!value || !value->is_array()) refuse();
  return *value;
}

std::optional<std::int64_t> parseDecimal(std::string_view text) {
  if (text.empty() || (text.size() > 1 && text.front() == '0')) return std::nullopt;
  for (char c : text)
    if (c < '0' || c > '9') return std::nullopt;
  std::int64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::optional<std::size_t> decodedLength(std::string_view text) {
  try {
    return SyncWire::base64URLDecode(text).size();
  } catch (const SyncProtocolError&) {
    return std::nullopt;
  }
}

bool isUUIDv7(std::string_view text) {
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? text[i] != '-' : !isLowerHex(text[i])) return false;
  }
  return text[14] == '7' &&
         (text[19] == '8' || text[19] == '9' || text[19] == 'a' || text[19] == 'b');
}

}  // namespace kivo
