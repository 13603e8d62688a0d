// Push, pull and acknowledge: each checks what it is sent the way the client's own checks read,
// so that a client's mistake shows up as a refusal.
#include <set>

#include "crypto/digest.h"
#include "server/routes/sync_service.h"
#include "server/routes/wire_checks.h"
#include "syncwire/sync_protocol.h"

namespace kivo {

using nlohmann::ordered_json;

namespace {

constexpr std::size_t kMaxMutations = 100;
constexpr std::int64_t kMaxPage = 500;
// What a page's changes may take of the answer a client reads, the rest left for the page's
// own fields.
constexpr std::size_t kMaxPageChangeBytes = SyncWire::maxAnswerBytes - 1024;

// A pushed mutation by the wire rules: 400 "invalid_mutation" at the first rule broken.
SyncMutation mutationRecord(const ordered_json& value) {
  if (!value.is_object()) throw ServiceError(400, "invalid_mutation");
  try {
    SyncMutation mutation = SyncMutation::fromJSON(nlohmann::json::parse(value.dump()));
    SyncMutation::validate(mutation);
    return mutation;
  } catch (const SyncProtocolError&) {
    throw ServiceError(400, "invalid_mutation");
  } catch (const SyncDecodingError&) {
    throw ServiceError(400, "invalid_mutation");
  }
}

ordered_json parsed(const std::string& text) { return ordered_json::parse(text); }

ordered_json result(const SyncMutation& mutation, std::string_view status,
                    const std::optional<std::string>& entity,
                    const std::optional<StoredEntity>& current) {
  ordered_json out = ordered_json::object();
  out["mutationId"] = mutation.mutationId;
  out["status"] = status;
  if (entity) out["entity"] = parsed(*entity);
  if (current) out["current"] = parsed(current->wire);
  return out;
}

// The verdict on one mutation, the account locked: the same mutation again is accepted again
// with the entity it made (the entity itself while it is still at that revision, else made
// again from what was pushed); a reused id with other content, a blob not committed, or a parent
// that is not the current revision is refused with the current entity.
ordered_json apply(RouteContext& context, const SyncMutation& mutation) {
  ServerStore& store = context.store;
  const std::string& account = context.session.accountId;
  const std::string type(SyncWire::entityTypeName(mutation.entityType));
  const std::string pushed = mutation.toJSON().dump();
  const std::string digest = sha256Hex(pushed);
  const std::optional<StoredEntity> current = store.entity(account, type, mutation.entityId);
  if (const std::optional<StoredMutation> earlier = store.mutation(account, mutation.mutationId)) {
    if (earlier->digest != digest)
      return result(mutation, "mutation_reused", std::nullopt, current);
    if (current && current->revision == earlier->revision &&
        current->sequence == earlier->sequence)
      return result(mutation, "accepted", current->wire, current);
    const SyncEntity made{mutation, earlier->revision, earlier->sequence, earlier->receivedAt};
    return result(mutation, "accepted", made.toJSON().dump(), current);
  }
  for (const std::string& hash : mutation.blobRefs)
    if (!store.blobCommitted(account, hash))
      return result(mutation, "missing_blob", std::nullopt, current);
  if (mutation.parentRevision != (current ? current->revision : 0))
    return result(mutation, "conflict", std::nullopt, current);
  const std::int64_t sequence = store.nextSequence(account);
  if (sequence > SyncWire::maxSafeInteger) throw ServiceError(500, "sequence_exhausted");
  const SyncEntity made{mutation, mutation.parentRevision + 1, sequence, context.now};
  const StoredEntity stored{made.revision, made.sequence, made.toJSON().dump()};
  store.putEntity(account, type, mutation.entityId, stored, context.now);
  store.recordMutation(account, mutation.mutationId,
                       {digest, made.revision, made.sequence, context.now});
  return result(mutation, "accepted", stored.wire, stored);
}

ordered_json push(RouteContext& context) {
  const ordered_json body = context.body();
  const ordered_json& list = RequestFields(body, "invalid_batch").array("mutations");
  if (list.empty() || list.size() > kMaxMutations) throw ServiceError(400, "invalid_batch");
  std::vector<SyncMutation> mutations;
  std::set<std::string> ids;
  for (const ordered_json& value : list) {
    mutations.push_back(mutationRecord(value));
    ids.insert(mutations.back().mutationId);
  }
  if (ids.size() != mutations.size()) throw ServiceError(400, "invalid_batch");
  // Pushes of one account take their turns: sequences are numbered without gaps or repeats, and
  // a revision is judged against the entity as the last push left it.
  if (!context.store.lockAccount(context.session.accountId))
    throw ServiceError(404, "account_not_found");
  ordered_json results = ordered_json::array();
  for (const SyncMutation& mutation : mutations) results.push_back(apply(context, mutation));
  return ordered_json{{"results", std::move(results)}};
}

std::int64_t cursorValue(std::optional<std::int64_t> value) {
  if (!value || *value < 0 || *value > SyncWire::maxSafeInteger)
    throw ServiceError(400, "invalid_cursor");
  return *value;
}

// The stored texts are sent as they are, read one at a time into the answer: a pull holds
// about one page, never the rows beyond it.
ordered_json pull(RouteContext& context) {
  const std::string_view query = context.request.query();
  const std::size_t equals = query.find('=');
  std::optional<std::int64_t> after;
  if (equals != std::string_view::npos && query.substr(0, equals) == "after")
    after = parseDecimal(query.substr(equals + 1));
  const std::int64_t from = cursorValue(after);
  // A pull changes nothing durable but its spent nonce: its commit need not wait for the disk.
  context.store.transaction().exec("SET LOCAL synchronous_commit = off");
  std::string answer = "{\"changes\":[";
  bool first = true;
  const ChangePage page = context.store.changesAfter(
      context.session.accountId, from, kMaxPage, static_cast<std::int64_t>(kMaxPageChangeBytes),
      [&](std::int64_t pageBytes, std::string_view wire) {
        if (first) answer.reserve(answer.size() + static_cast<std::size_t>(pageBytes) + 64);
        if (!first) answer += ',';
        first = false;
        answer += wire;
      });
  answer += "],\"cursor\":" + std::to_string(page.cursor) +
            ",\"hasMore\":" + (page.hasMore ? "true" : "false") + "}";
  context.rawAnswer = std::move(answer);
  return nullptr;
}

ordered_json ack(RouteContext& context) {
  const ordered_json body = context.body();
  const std::int64_t cursor = cursorValue(RequestFields(body, "invalid_cursor").integer("cursor"));
  if (cursor > context.store.accountSequence(context.session.accountId))
    throw ServiceError(400, "invalid_cursor");
  context.store.acknowledge(context.session.accountId, context.session.deviceId, cursor);
  return ordered_json{{"ok", true}};
}

}  // namespace

std::vector<Route> syncRoutes() {
  return {
      {"POST", "/v1/sync/push", Credential::access, kMaxServiceBody, push},
      {"GET", "/v1/sync/pull", Credential::access, kMaxServiceBody, pull},
      {"POST", "/v1/sync/ack", Credential::access, kMaxServiceBody, ack},
  };
}

}  // namespace kivo
