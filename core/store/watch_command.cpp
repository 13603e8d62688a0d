#include "store/watch_command.h"

#include <unicode/uchar.h>

#include <array>
#include <cmath>
#include <limits>

#include "crypto/digest.h"
#include "foundation/text_normalization.h"
#include "parser/scalar_text.h"

namespace kivo {
namespace {

using json = nlohmann::json;
using DK = WatchDecodingError::Kind;

constexpr std::int64_t kReferenceEpochSeconds = 978'307'200;  // 2001-01-01 in Unix time
constexpr const char* kInvalidKeyCount = "Invalid number of keys found, expected one.";

bool sameText(const std::string& a, const std::string& b) {
  return a == b || TextNormalization::composed(a) == TextNormalization::composed(b);
}

[[noreturn]] void fail(DK kind, std::string description) {
  throw WatchDecodingError(kind, std::move(description));
}

const json& requireObject(const json& value, const char* what) {
  if (!value.is_object()) fail(DK::typeMismatch, std::string("Expected an object for ") + what);
  return value;
}

const json& member(const json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end()) fail(DK::keyNotFound, std::string("No value for key \"") + key + "\"");
  return *it;
}

std::string stringMember(const json& object, const char* key) {
  const json& value = member(object, key);
  if (!value.is_string()) fail(DK::typeMismatch, std::string("Expected a string for ") + key);
  return value.get<std::string>();
}

std::int64_t integerMember(const json& object, const char* key) {
  const json& value = member(object, key);
  if (value.is_number_unsigned()) {
    if (value.get<std::uint64_t>() >
        static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      fail(DK::dataCorrupted, std::string("Number out of range for ") + key);
    return static_cast<std::int64_t>(value.get<std::uint64_t>());
  }
  if (!value.is_number_integer())
    fail(DK::typeMismatch, std::string("Expected an integer for ") + key);
  return value.get<std::int64_t>();
}

bool boolMember(const json& object, const char* key) {
  const json& value = member(object, key);
  if (!value.is_boolean()) fail(DK::typeMismatch, std::string("Expected a Boolean for ") + key);
  return value.get<bool>();
}

std::string uuidMember(const json& object, const char* key) {
  auto uuid = canonicalUUID(stringMember(object, key));
  if (!uuid) fail(DK::dataCorrupted, std::string("Invalid UUID string for ") + key);
  return *uuid;
}

double dateSeconds(const json& object, const char* key) {
  const json& value = member(object, key);
  if (!value.is_number()) fail(DK::typeMismatch, std::string("Expected a date for ").append(key));
  return value.get<double>();
}

Timestamp dateMember(const json& object, const char* key) {
  auto time = timestampFromReferenceSeconds(dateSeconds(object, key));
  if (!time) fail(DK::dataCorrupted, std::string("Date out of range for ") + key);
  return *time;
}

// The one member of an enumeration object that names a case; others are ignored.
template <std::size_t N>
std::pair<std::size_t, const json*> caseMember(const json& value,
                                               const std::array<const char*, N>& cases) {
  if (!value.is_object()) fail(DK::typeMismatch, kInvalidKeyCount);
  std::size_t found = N;
  const json* payload = nullptr;
  for (std::size_t i = 0; i < N; ++i) {
    auto it = value.find(cases[i]);
    if (it == value.end()) continue;
    if (payload) fail(DK::typeMismatch, kInvalidKeyCount);
    found = i;
    payload = &*it;
  }
  if (!payload) fail(DK::typeMismatch, kInvalidKeyCount);
  requireObject(*payload, cases[found]);
  return {found, payload};
}

bool isTrimmable(UChar32 c) {
  if (c == 0x09 || (c >= 0x0A && c <= 0x0D) || c == 0x85) return true;
  const auto type = u_charType(c);
  return type == U_SPACE_SEPARATOR || type == U_LINE_SEPARATOR || type == U_PARAGRAPH_SEPARATOR;
}

}  // namespace

bool WatchNoteCommand::Create::operator==(const Create& other) const {
  return sameText(text, other.text);
}
bool WatchNoteCommand::Append::operator==(const Append& other) const {
  return revision == other.revision && sameText(noteID, other.noteID) && sameText(text, other.text);
}
bool WatchNoteCommand::SetTask::operator==(const SetTask& other) const {
  return revision == other.revision && utf16Offset == other.utf16Offset &&
         checked == other.checked && sameText(noteID, other.noteID) &&
         sameText(sourceSHA256, other.sourceSHA256) &&
         sameText(expectedMarker, other.expectedMarker);
}

std::string WatchNoteCommand::sourceHash(std::string_view text) { return sha256Hex(text); }

std::string_view rawValue(WatchNoteRefusal refusal) noexcept {
  switch (refusal) {
    case WatchNoteRefusal::epochMismatch:
      return "epochMismatch";
    case WatchNoteRefusal::identifierReused:
      return "identifierReused";
    case WatchNoteRefusal::privacy:
      return "privacy";
    case WatchNoteRefusal::missingTarget:
      return "missingTarget";
    case WatchNoteRefusal::staleTarget:
      return "staleTarget";
    case WatchNoteRefusal::readOnly:
      return "readOnly";
    case WatchNoteRefusal::invalidCommand:
      return "invalidCommand";
    case WatchNoteRefusal::expired:
      return "expired";
  }
  return "invalidCommand";
}

std::optional<WatchNoteRefusal> watchNoteRefusalFromRaw(std::string_view raw) noexcept {
  for (int i = 0; i <= static_cast<int>(WatchNoteRefusal::expired); ++i) {
    auto refusal = static_cast<WatchNoteRefusal>(i);
    if (rawValue(refusal) == raw) return refusal;
  }
  return std::nullopt;
}

WatchNoteResult WatchNoteResult::applied(std::string noteID, std::int64_t revision) {
  return {Kind::applied, std::move(noteID), revision, WatchNoteRefusal::invalidCommand};
}
WatchNoteResult WatchNoteResult::appliedArchived(std::string noteID, std::int64_t revision) {
  return {Kind::appliedArchived, std::move(noteID), revision, WatchNoteRefusal::invalidCommand};
}
WatchNoteResult WatchNoteResult::appliedTrashed(std::string noteID, std::int64_t revision) {
  return {Kind::appliedTrashed, std::move(noteID), revision, WatchNoteRefusal::invalidCommand};
}
WatchNoteResult WatchNoteResult::refused(WatchNoteRefusal refusal) {
  return {Kind::refused, {}, 0, refusal};
}

bool WatchNoteResult::operator==(const WatchNoteResult& other) const {
  if (kind != other.kind) return false;
  if (kind == Kind::refused) return refusal == other.refusal;
  return revision == other.revision && sameText(noteID, other.noteID);
}

namespace {
const char* errorName(WatchNoteError::Kind kind) {
  switch (kind) {
    case WatchNoteError::Kind::corruptEpoch:
      return "corruptEpoch";
    case WatchNoteError::Kind::corruptLibraryID:
      return "corruptLibraryID";
    case WatchNoteError::Kind::corruptReceipt:
      return "corruptReceipt";
    case WatchNoteError::Kind::receiptCapacity:
      return "receiptCapacity";
    case WatchNoteError::Kind::clock:
      return "clock";
    case WatchNoteError::Kind::futureCommand:
      return "futureCommand";
  }
  return "watch";
}
}  // namespace

WatchNoteError::WatchNoteError(Kind kind) : Error(errorName(kind)), kind_(kind) {}

WatchRequestMetadata WatchRequestMetadata::of(const WatchNoteCommand& command) {
  static constexpr const char* kKinds[] = {"create", "append", "task"};
  return {kKinds[command.action.index()], command.epoch, referenceSeconds(command.createdAt)};
}

double referenceSeconds(Timestamp time) noexcept {
  using namespace std::chrono;
  // In 128 bits: for dates before about 1708 the distance to 2001 overflows 64-bit nanoseconds.
  constexpr __int128 kNanosecondsPerSecond = 1'000'000'000;
  const __int128 since =
      static_cast<__int128>(duration_cast<nanoseconds>(time.time_since_epoch()).count()) -
      kReferenceEpochSeconds * kNanosecondsPerSecond;
  const auto whole = static_cast<std::int64_t>(since / kNanosecondsPerSecond);
  const auto fraction = static_cast<std::int64_t>(since % kNanosecondsPerSecond);
  return static_cast<double>(whole) + static_cast<double>(fraction) / 1e9;
}

std::optional<Timestamp> timestampFromReferenceSeconds(double seconds) noexcept {
  using namespace std::chrono;
  if (!std::isfinite(seconds)) return std::nullopt;
  const double unixSeconds = seconds + static_cast<double>(kReferenceEpochSeconds);
  // Keep well inside what 64-bit nanoseconds hold.
  if (std::fabs(unixSeconds) > 9.2e9) return std::nullopt;
  // Whole microseconds: a double of today's dates holds them exactly enough to come back as
  // they were written.
  return Timestamp(
      duration_cast<Timestamp::duration>(microseconds(std::llround(unixSeconds * 1e6))));
}

std::optional<std::string> canonicalUUID(std::string_view text) {
  if (text.size() != 36) return std::nullopt;
  std::string upper(text);
  for (std::size_t i = 0; i < upper.size(); ++i) {
    char& c = upper[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return std::nullopt;
    } else if (c >= 'a' && c <= 'f') {
      c = static_cast<char>(c - 'a' + 'A');
    } else if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) {
      return std::nullopt;
    }
  }
  return upper;
}

json toJson(const WatchNoteCommand::Action& action) {
  json out = json::object();
  std::visit(
      [&](const auto& a) {
        using A = std::decay_t<decltype(a)>;
        if constexpr (std::is_same_v<A, WatchNoteCommand::Create>) {
          out["create"] = {{"text", a.text}};
        } else if constexpr (std::is_same_v<A, WatchNoteCommand::Append>) {
          out["append"] = {{"noteID", a.noteID}, {"revision", a.revision}, {"text", a.text}};
        } else {
          out["setTask"] = {{"noteID", a.noteID},
                            {"revision", a.revision},
                            {"sourceSHA256", a.sourceSHA256},
                            {"utf16Offset", a.utf16Offset},
                            {"expectedMarker", a.expectedMarker},
                            {"checked", a.checked}};
        }
      },
      action);
  return out;
}

json toJson(const WatchNoteCommand& command) {
  return {{"id", command.id},
          {"epoch", command.epoch},
          {"createdAt", referenceSeconds(command.createdAt)},
          {"action", toJson(command.action)}};
}

json toJson(const WatchNoteResult& result) {
  switch (result.kind) {
    case WatchNoteResult::Kind::applied:
      return {{"applied", {{"noteID", result.noteID}, {"revision", result.revision}}}};
    case WatchNoteResult::Kind::appliedArchived:
      return {{"appliedArchived", {{"noteID", result.noteID}, {"revision", result.revision}}}};
    case WatchNoteResult::Kind::appliedTrashed:
      return {{"appliedTrashed", {{"noteID", result.noteID}, {"revision", result.revision}}}};
    case WatchNoteResult::Kind::refused:
      break;
  }
  return {{"refused", {{"_0", rawValue(result.refusal)}}}};
}

json toJson(const WatchRequestMetadata& metadata) {
  return {{"kind", metadata.kind}, {"epoch", metadata.epoch}, {"createdAt", metadata.createdAt}};
}

json toJson(const WatchReceiptOutcome& outcome) {
  if (outcome.kind == WatchReceiptOutcome::Kind::refused)
    return {{"refused", {{"_0", rawValue(outcome.refusal)}}}};
  json applied = {{"revision", outcome.revision}};
  if (outcome.createdNoteID) applied["createdNoteID"] = *outcome.createdNoteID;
  return {{"applied", applied}};
}

WatchNoteCommand::Action watchActionFromJson(const json& value) {
  static constexpr std::array<const char*, 3> kCases{"create", "append", "setTask"};
  auto [index, payload] = caseMember(value, kCases);
  const json& p = *payload;
  switch (index) {
    case 0:
      return WatchNoteCommand::Create{stringMember(p, "text")};
    case 1:
      return WatchNoteCommand::Append{stringMember(p, "noteID"), integerMember(p, "revision"),
                                      stringMember(p, "text")};
    default:
      return WatchNoteCommand::SetTask{
          stringMember(p, "noteID"),         integerMember(p, "revision"),
          stringMember(p, "sourceSHA256"),   integerMember(p, "utf16Offset"),
          stringMember(p, "expectedMarker"), boolMember(p, "checked")};
  }
}

WatchNoteCommand watchCommandFromJson(const json& value) {
  requireObject(value, "WatchNoteCommand");
  return {uuidMember(value, "id"), uuidMember(value, "epoch"), dateMember(value, "createdAt"),
          watchActionFromJson(member(value, "action"))};
}

WatchNoteRefusal watchRefusalFromJson(const json& value) {
  if (!value.is_string()) fail(DK::typeMismatch, "Expected a string for WatchNoteRefusal");
  auto refusal = watchNoteRefusalFromRaw(value.get<std::string>());
  if (!refusal) fail(DK::dataCorrupted, "Cannot initialize WatchNoteRefusal from invalid value");
  return *refusal;
}

WatchNoteResult watchResultFromJson(const json& value) {
  static constexpr std::array<const char*, 4> kCases{"applied", "appliedArchived", "appliedTrashed",
                                                     "refused"};
  auto [index, payload] = caseMember(value, kCases);
  if (index == 3) return WatchNoteResult::refused(watchRefusalFromJson(member(*payload, "_0")));
  std::string noteID = stringMember(*payload, "noteID");
  std::int64_t revision = integerMember(*payload, "revision");
  if (index == 0) return WatchNoteResult::applied(std::move(noteID), revision);
  if (index == 1) return WatchNoteResult::appliedArchived(std::move(noteID), revision);
  return WatchNoteResult::appliedTrashed(std::move(noteID), revision);
}

WatchRequestMetadata watchRequestMetadataFromJson(const json& value) {
  requireObject(value, "WatchRequestMetadata");
  return {stringMember(value, "kind"), uuidMember(value, "epoch"), dateSeconds(value, "createdAt")};
}

WatchReceiptOutcome watchReceiptOutcomeFromJson(const json& value) {
  static constexpr std::array<const char*, 2> kCases{"applied", "refused"};
  auto [index, payload] = caseMember(value, kCases);
  WatchReceiptOutcome outcome;
  if (index == 1) {
    outcome.kind = WatchReceiptOutcome::Kind::refused;
    outcome.refusal = watchRefusalFromJson(member(*payload, "_0"));
    return outcome;
  }
  outcome.kind = WatchReceiptOutcome::Kind::applied;
  outcome.revision = integerMember(*payload, "revision");
  auto it = payload->find("createdNoteID");
  if (it != payload->end() && !it->is_null()) {
    if (!it->is_string()) fail(DK::typeMismatch, "Expected a string for createdNoteID");
    outcome.createdNoteID = it->get<std::string>();
  }
  return outcome;
}

bool isValidWatchText(std::string_view text) {
  if (text.size() > 16384 || text.find('\0') != std::string_view::npos) return false;
  for (std::size_t i = 0; i < text.size();) {
    std::size_t length = 1;
    char32_t c = decodeScalarAt(text, i, length);
    if (!isTrimmable(static_cast<UChar32>(c))) return true;
    i += length;
  }
  return false;
}

}  // namespace kivo
