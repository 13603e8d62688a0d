#include "syncwire/sync_protocol.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <set>
#include <string_view>

#include "syncwire/sync_json_object.h"
#include "syncwire/sync_plain_text.h"

namespace kivo {

using nlohmann::json;
using nlohmann::ordered_json;

namespace {

constexpr std::size_t kMaxBlobRefs = 1'000;
constexpr std::array<std::string_view, 4> kStatusNames = {"accepted", "conflict", "missing_blob",
                                                          "mutation_reused"};

ordered_json optionalText(const std::optional<std::string>& value) {
  return value ? ordered_json(*value) : ordered_json(nullptr);
}

// What the library's dump writes for each value. Printable ASCII other than the quote and the
// backslash (identifiers, hashes, base64url) goes as it is; any other text is left to the
// library, so that its escaping, and its refusal of broken UTF-8, stay as they are.
void appendText(std::string& out, std::string_view text) {
  if (!isPlainJSONText(text)) {
    out += ordered_json(std::string(text)).dump();
    return;
  }
  out += '"';
  out += text;
  out += '"';
}

void appendOptionalText(std::string& out, const std::optional<std::string>& text) {
  if (text)
    appendText(out, *text);
  else
    out += "null";
}

void appendInteger(std::string& out, std::int64_t value) {
  std::array<char, 24> digits{};
  const auto end = std::to_chars(digits.data(), digits.data() + digits.size(), value).ptr;
  out.append(digits.data(), end);
}

void appendTexts(std::string& out, const std::vector<std::string>& texts) {
  out += '[';
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (i > 0) out += ',';
    appendText(out, texts[i]);
  }
  out += ']';
}

// The mutation's nine members in their order, without the braces.
void appendMutationMembers(std::string& out, const SyncMutation& m) {
  out += "\"mutationId\":";
  appendText(out, m.mutationId);
  out += ",\"entityType\":";
  appendText(out, SyncWire::entityTypeName(m.entityType));
  out += ",\"entityId\":";
  appendText(out, m.entityId);
  out += ",\"parentRevision\":";
  appendInteger(out, m.parentRevision);
  out += m.tombstone ? ",\"tombstone\":true" : ",\"tombstone\":false";
  out += ",\"payloadFormat\":";
  appendInteger(out, m.payloadFormat);
  out += ",\"ciphertext\":";
  appendOptionalText(out, m.ciphertext);
  out += ",\"payloadRef\":";
  appendOptionalText(out, m.payloadRef);
  out += ",\"blobRefs\":";
  appendTexts(out, m.blobRefs);
}

// Room for the members around the ciphertext, which is most of the text.
std::size_t textSize(const SyncMutation& m) {
  return (m.ciphertext ? m.ciphertext->size() : 0) + 65 * m.blobRefs.size() + 384;
}

}  // namespace

SyncMutation SyncMutation::make(std::string mutationId, SyncEntityType entityType,
                                std::string entityId, std::int64_t parentRevision, bool tombstone,
                                std::optional<std::string> ciphertext,
                                std::optional<std::string> payloadRef,
                                std::vector<std::string> blobRefs) {
  return {std::move(mutationId),
          entityType,
          std::move(entityId),
          parentRevision,
          tombstone,
          SyncWire::payloadFormat,
          std::move(ciphertext),
          std::move(payloadRef),
          std::move(blobRefs)};
}

namespace {

// The wire rules; `proofRequired` false lets a tombstone without its deletion proof through, as
// stored before tombstones carried one.
void checkRules(const SyncMutation& m, bool proofRequired) {
  SyncWire::validateIdentifier(m.mutationId);
  SyncWire::validateIdentifier(m.entityId);
  // Taken as unsigned, a negative revision fails the same test.
  if (static_cast<std::uint64_t>(m.parentRevision) >
      static_cast<std::uint64_t>(SyncWire::maxSafeInteger - 1))
    throw SyncProtocolError::invalidRevision();
  if (m.payloadFormat != SyncWire::payloadFormat) throw SyncProtocolError::unsupportedVersion();
  if (m.blobRefs.size() > kMaxBlobRefs)
    throw SyncProtocolError::invalidPayload("more than 1000 blob references");
  if (std::set<std::string_view>(m.blobRefs.begin(), m.blobRefs.end()).size() != m.blobRefs.size())
    throw SyncProtocolError::invalidPayload("a blob reference is listed twice");
  for (const std::string& ref : m.blobRefs) SyncWire::validateHash(ref);
  if (m.ciphertext && SyncWire::base64URLDecodedSize(*m.ciphertext) >
                          static_cast<std::size_t>(SyncWire::maxInlineCiphertextBytes))
    throw SyncProtocolError::invalidPayload("the inline ciphertext is too large");
  if (m.payloadRef) {
    SyncWire::validateHash(*m.payloadRef);
    if (std::find(m.blobRefs.begin(), m.blobRefs.end(), *m.payloadRef) == m.blobRefs.end())
      throw SyncProtocolError::invalidPayload("the payload reference is not a blob reference");
  }
  if (m.tombstone) {
    if (!m.blobRefs.empty() || m.payloadRef)
      throw SyncProtocolError::invalidPayload("a tombstone carries data");
    if (proofRequired && !m.ciphertext)
      throw SyncProtocolError::invalidPayload("a deletion without proof");
  } else if (m.ciphertext.has_value() == m.payloadRef.has_value()) {
    throw SyncProtocolError::invalidPayload("a change needs exactly one payload");
  }
}

}  // namespace

void SyncMutation::validate(const SyncMutation& m) { checkRules(m, true); }

void SyncMutation::validateStored(const SyncMutation& m) { checkRules(m, false); }

ordered_json SyncMutation::toJSON() const {
  ordered_json out = ordered_json::object();
  out["mutationId"] = mutationId;
  out["entityType"] = SyncWire::entityTypeName(entityType);
  out["entityId"] = entityId;
  out["parentRevision"] = parentRevision;
  out["tombstone"] = tombstone;
  out["payloadFormat"] = payloadFormat;
  out["ciphertext"] = optionalText(ciphertext);
  out["payloadRef"] = optionalText(payloadRef);
  out["blobRefs"] = blobRefs;
  return out;
}

std::string SyncMutation::wireText() const {
  std::string out;
  out.reserve(textSize(*this));
  out += '{';
  appendMutationMembers(out, *this);
  out += '}';
  return out;
}

SyncMutation SyncMutation::fromJSON(const json& value) {
  const SyncJSONObject o(value);
  SyncMutation m;
  m.mutationId = o.text("mutationId");
  const std::optional<SyncEntityType> type = SyncWire::entityType(o.text("entityType"));
  if (!type) throw SyncDecodingError("unknown entity type");
  m.entityType = *type;
  m.entityId = o.text("entityId");
  m.parentRevision = o.integer("parentRevision");
  m.tombstone = o.boolean("tombstone");
  m.payloadFormat = o.integer("payloadFormat");
  m.ciphertext = o.optionalText("ciphertext");
  m.payloadRef = o.optionalText("payloadRef");
  m.blobRefs = o.texts("blobRefs");
  return m;
}

ordered_json SyncEntity::toJSON() const {
  ordered_json out = mutation.toJSON();
  out["revision"] = revision;
  out["sequence"] = sequence;
  out["receivedAt"] = receivedAt;
  return out;
}

std::string SyncEntity::wireText() const { return wireTextAfter(mutation.wireText()); }

std::string SyncEntity::wireTextAfter(std::string mutationText) const {
  std::string out;
  out.reserve(mutationText.size() + maxAddedBytes);
  appendWireText(out, mutationText, revision, sequence, receivedAt);
  return out;
}

void SyncEntity::appendWireText(std::string& out, std::string_view mutationText,
                                std::int64_t revision, std::int64_t sequence,
                                std::int64_t receivedAt) {
  // JSON's white space may stand around the object.
  constexpr std::string_view kSpace = " \t\n\r";
  const std::size_t first = mutationText.find_first_not_of(kSpace);
  const std::size_t end = mutationText.find_last_not_of(kSpace);
  if (first == std::string_view::npos || end == first || mutationText[first] != '{' ||
      mutationText[end] != '}')
    throw SyncDecodingError("a mutation's text is no JSON object");
  const std::size_t last = mutationText.find_last_not_of(kSpace, end - 1);
  // The mutation's members, then three more, and its closing brace after them.
  out.append(mutationText.substr(0, end));
  if (mutationText[last] != '{') out += ',';
  out += "\"revision\":";
  appendInteger(out, revision);
  out += ",\"sequence\":";
  appendInteger(out, sequence);
  out += ",\"receivedAt\":";
  appendInteger(out, receivedAt);
  out += '}';
}

std::string SyncEntity::sortedText() const {
  const SyncMutation& m = mutation;
  std::string out;
  out.reserve(textSize(m));
  out += "{\"blobRefs\":";
  appendTexts(out, m.blobRefs);
  out += ",\"ciphertext\":";
  appendOptionalText(out, m.ciphertext);
  out += ",\"entityId\":";
  appendText(out, m.entityId);
  out += ",\"entityType\":";
  appendText(out, SyncWire::entityTypeName(m.entityType));
  out += ",\"mutationId\":";
  appendText(out, m.mutationId);
  out += ",\"parentRevision\":";
  appendInteger(out, m.parentRevision);
  out += ",\"payloadFormat\":";
  appendInteger(out, m.payloadFormat);
  out += ",\"payloadRef\":";
  appendOptionalText(out, m.payloadRef);
  out += ",\"receivedAt\":";
  appendInteger(out, receivedAt);
  out += ",\"revision\":";
  appendInteger(out, revision);
  out += ",\"sequence\":";
  appendInteger(out, sequence);
  out += m.tombstone ? ",\"tombstone\":true}" : ",\"tombstone\":false}";
  return out;
}

SyncEntity SyncEntity::fromWire(const std::vector<std::uint8_t>& bytes) {
  return fromText(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

SyncEntity SyncEntity::fromJSON(const json& value) {
  SyncEntity e;
  e.mutation = SyncMutation::fromJSON(value);
  const SyncJSONObject o(value);
  e.revision = o.integer("revision");
  e.sequence = o.integer("sequence");
  e.receivedAt = o.integer("receivedAt");
  check(e);
  return e;
}

void SyncEntity::check(const SyncEntity& e) {
  SyncMutation::validateStored(e.mutation);
  // parentRevision is at most 2^53 - 2 once validated: the sum cannot overflow.
  if (e.revision != e.mutation.parentRevision + 1 || e.sequence < 1 ||
      e.sequence > SyncWire::maxSafeInteger || e.receivedAt < 0)
    throw SyncProtocolError::invalidRevision();
}

ordered_json SyncMutationResult::toJSON() const {
  ordered_json out = ordered_json::object();
  out["mutationId"] = mutationId;
  out["status"] = kStatusNames[static_cast<std::size_t>(status)];
  if (entity) out["entity"] = entity->toJSON();
  if (current) out["current"] = current->toJSON();
  return out;
}

SyncMutationResult SyncMutationResult::fromJSON(const json& value) {
  const SyncJSONObject o(value);
  SyncMutationResult r;
  r.mutationId = o.text("mutationId");
  const std::string status = o.text("status");
  const auto found = std::find(kStatusNames.begin(), kStatusNames.end(), status);
  if (found == kStatusNames.end()) throw SyncDecodingError("unknown mutation status");
  r.status = static_cast<Status>(found - kStatusNames.begin());
  if (const json* entity = o.optional("entity")) r.entity = SyncEntity::fromJSON(*entity);
  if (const json* current = o.optional("current")) r.current = SyncEntity::fromJSON(*current);
  return r;
}

ordered_json SyncPushResult::toJSON() const {
  ordered_json list = ordered_json::array();
  for (const SyncMutationResult& result : results) list.push_back(result.toJSON());
  return ordered_json{{"results", std::move(list)}};
}

SyncPushResult SyncPushResult::fromJSON(const json& value) {
  const SyncJSONObject o(value);
  return {o.array("results", [](const json& r) { return SyncMutationResult::fromJSON(r); })};
}

ordered_json SyncPullResult::toJSON() const {
  ordered_json list = ordered_json::array();
  for (const SyncEntity& change : changes) list.push_back(change.toJSON());
  ordered_json out = ordered_json::object();
  out["changes"] = std::move(list);
  out["cursor"] = cursor;
  out["hasMore"] = hasMore;
  return out;
}

SyncPullResult SyncPullResult::fromJSON(const json& value) {
  const SyncJSONObject o(value);
  SyncPullResult page;
  page.changes = o.array("changes", [](const json& e) { return SyncEntity::fromJSON(e); });
  page.cursor = o.integer("cursor");
  page.hasMore = o.boolean("hasMore");
  return page;
}

}  // namespace kivo
