// Push, pull and acknowledge: each checks what it is sent the way the client's own checks read,
// so that a client's mistake shows up as a refusal.
#include <algorithm>
#include <map>
#include <memory>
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
// The largest push whose reads go with the token's lookup: its body is read before the token is
// known to be real, and a made-up token must not buy the parsing of a large one.
constexpr std::size_t kMaxEarlyPushBody = 64 * 1024;
// What a page's changes may take of the answer a client reads, the rest left for the page's
// own fields.
constexpr std::size_t kMaxPageChangeBytes = SyncWire::maxAnswerBytes - 1024;

// A pushed mutation by the wire rules: 400 "invalid_mutation" at the first rule broken.
SyncMutation mutationRecord(const ordered_json& value) {
  if (!value.is_object()) throw ServiceError(400, "invalid_mutation");
  try {
    // Read straight from the text where it is in the wire's own form, as the client sends it.
    SyncMutation mutation = SyncMutation::fromText(value.dump());
    SyncMutation::validate(mutation);
    return mutation;
  } catch (const SyncProtocolError&) {
    throw ServiceError(400, "invalid_mutation");
  } catch (const SyncDecodingError&) {
    throw ServiceError(400, "invalid_mutation");
  }
}

// One result of a push as the answer sends it, the entities' texts as they are stored.
std::string resultText(const SyncMutation& mutation, std::string_view status,
                       const std::string* entity, const StoredEntity* current) {
  std::string out = "{\"mutationId\":" + ordered_json(mutation.mutationId).dump() +
                    ",\"status\":\"" + std::string(status) + "\"";
  if (entity) out += ",\"entity\":" + *entity;
  if (current) out += ",\"current\":" + current->wire;
  out += '}';
  return out;
}

struct PushBatch {
  std::vector<SyncMutation> mutations;
  std::vector<std::string> ids;
  std::vector<EntityKey> keys;
  std::vector<std::string> hashes;
};

// A push's body by the wire rules: 400 at the first rule broken.
PushBatch pushBatch(const ordered_json& body) {
  const ordered_json& list = RequestFields(body, "invalid_batch").array("mutations");
  if (list.empty() || list.size() > kMaxMutations) throw ServiceError(400, "invalid_batch");
  PushBatch batch;
  std::set<std::string> ids;
  for (const ordered_json& value : list) {
    batch.mutations.push_back(mutationRecord(value));
    ids.insert(batch.mutations.back().mutationId);
  }
  if (ids.size() != batch.mutations.size()) throw ServiceError(400, "invalid_batch");
  batch.ids.assign(ids.begin(), ids.end());
  for (const SyncMutation& mutation : batch.mutations) {
    batch.keys.emplace_back(SyncWire::entityTypeName(mutation.entityType), mutation.entityId);
    batch.hashes.insert(batch.hashes.end(), mutation.blobRefs.begin(), mutation.blobRefs.end());
  }
  return batch;
}

// The account's lock and the push's reads go with the token's lookup, one round trip fewer. A
// body that does not read well, or a large one, sends none: the handler reads it once the
// request is authenticated, as without them.
std::optional<EarlyReads> pushEarly(const ServiceRequest& request) {
  if (request.body.size() > kMaxEarlyPushBody) return std::nullopt;
  std::shared_ptr<const PushBatch> batch;
  try {
    batch = std::make_shared<const PushBatch>(pushBatch(parseRequestObject(request.body)));
  } catch (const ServiceError&) {
    return std::nullopt;
  }
  return EarlyReads{[batch](const std::string& tokenDigest) {
                      return ServerStore::pushReadsOfToken(tokenDigest, batch->keys, batch->ids,
                                                           batch->hashes);
                    },
                    batch,
                    {}};
}

// The verdict on each mutation in its turn, the account locked: the same mutation again is
// accepted again with the entity it made (the entity itself while it is still at that revision,
// else made again from what was pushed); a reused id with other content, a blob not committed,
// or a parent that is not the current revision is refused with the current entity. What the
// verdicts need is read with the account's lock in one round trip (the token's lookup's, for a
// small push), and what they made is written with the COMMIT, however many mutations the push
// holds.
ordered_json push(RouteContext& context) {
  const bool early = context.early && !context.early->results.empty();
  const std::shared_ptr<const PushBatch> batch =
      early ? std::static_pointer_cast<const PushBatch>(context.early->request)
            : std::make_shared<const PushBatch>(pushBatch(context.body()));
  const std::vector<SyncMutation>& mutations = batch->mutations;
  const std::vector<EntityKey>& keys = batch->keys;
  ServerStore& store = context.store;
  const std::string& account = context.session.accountId;
  // Pushes of one account take their turns: sequences are numbered without gaps or repeats, and
  // a revision is judged against the entity as the last push left it. The token's account is
  // the session's, so what was read with its lookup is this account's.
  PushReads reads = early ? ServerStore::pushReads(context.early->results)
                          : store.lockForPush(account, keys, batch->ids, batch->hashes);
  const std::optional<std::int64_t> locked = reads.sequence;
  if (!locked) throw ServiceError(404, "account_not_found");
  std::map<EntityKey, StoredEntity>& current = reads.entities;
  const std::map<std::string, StoredMutation>& earlier = reads.mutations;
  const std::set<std::string>& committed = reads.committedBlobs;

  std::int64_t sequence = *locked;
  std::vector<std::pair<EntityKey, StoredEntity>> made;
  std::vector<std::pair<std::string, StoredMutation>> recorded;
  std::string answer = "{\"results\":[";
  for (std::size_t i = 0; i < mutations.size(); ++i) {
    const SyncMutation& mutation = mutations[i];
    if (i > 0) answer += ',';
    const auto found = current.find(keys[i]);
    const StoredEntity* now = found == current.end() ? nullptr : &found->second;
    const std::string wire = mutation.wireText();
    const std::string digest = sha256Hex(wire);
    if (const auto seen = earlier.find(mutation.mutationId); seen != earlier.end()) {
      const StoredMutation& first = seen->second;
      if (first.digest != digest) {
        answer += resultText(mutation, "mutation_reused", nullptr, now);
      } else if (now && now->revision == first.revision && now->sequence == first.sequence) {
        answer += resultText(mutation, "accepted", &now->wire, now);
      } else {
        const std::string again =
            SyncEntity{mutation, first.revision, first.sequence, first.receivedAt}.wireTextAfter(
                wire);
        answer += resultText(mutation, "accepted", &again, now);
      }
      continue;
    }
    const bool blobsReady =
        std::all_of(mutation.blobRefs.begin(), mutation.blobRefs.end(),
                    [&](const std::string& hash) { return committed.contains(hash); });
    if (!blobsReady) {
      answer += resultText(mutation, "missing_blob", nullptr, now);
      continue;
    }
    if (mutation.parentRevision != (now ? now->revision : 0)) {
      answer += resultText(mutation, "conflict", nullptr, now);
      continue;
    }
    if (++sequence > SyncWire::maxSafeInteger) throw ServiceError(500, "sequence_exhausted");
    const SyncEntity entity{mutation, mutation.parentRevision + 1, sequence, context.now};
    // A later mutation of the same push meets the entity as this one left it.
    StoredEntity& stored = current[keys[i]];
    stored = StoredEntity{entity.revision, entity.sequence, entity.wireTextAfter(wire)};
    made.emplace_back(keys[i], stored);
    recorded.emplace_back(mutation.mutationId,
                          StoredMutation{digest, entity.revision, entity.sequence, context.now});
    answer += resultText(mutation, "accepted", &stored.wire, &stored);
  }
  answer += "]}";
  store.storePush(account, made, recorded, sequence, context.now);
  context.rawAnswer = std::move(answer);
  return nullptr;
}

std::optional<std::int64_t> validCursor(std::optional<std::int64_t> value) {
  if (!value || *value < 0 || *value > SyncWire::maxSafeInteger) return std::nullopt;
  return value;
}

std::int64_t cursorValue(std::optional<std::int64_t> value) {
  if (!validCursor(value)) throw ServiceError(400, "invalid_cursor");
  return *value;
}

// The pull's `after` as its query gives it; nullopt when it gives none.
std::optional<std::int64_t> pullAfter(const ServiceRequest& request) {
  const std::string_view query = request.query();
  const std::size_t equals = query.find('=');
  if (equals == std::string_view::npos || query.substr(0, equals) != "after") return std::nullopt;
  return parseDecimal(query.substr(equals + 1));
}

// The stored texts are sent as they are, read one at a time into the answer: a pull holds
// about one page, never the rows beyond it. `read` reads the page with a handler of each text;
// nullopt when it read none.
std::optional<std::string> pullAnswer(
    const std::function<std::optional<ChangePage>(
        const std::function<void(std::int64_t, std::string_view)>&)>& read) {
  std::string answer = "{\"changes\":[";
  bool first = true;
  const std::optional<ChangePage> page = read([&](std::int64_t pageBytes, std::string_view wire) {
    if (first) answer.reserve(answer.size() + static_cast<std::size_t>(pageBytes) + 64);
    if (!first) answer += ',';
    first = false;
    answer += wire;
  });
  if (!page) return std::nullopt;
  answer += "],\"cursor\":" + std::to_string(page->cursor) +
            ",\"hasMore\":" + (page->hasMore ? "true" : "false") + "}";
  return answer;
}

ordered_json pull(RouteContext& context) {
  const std::int64_t from = cursorValue(pullAfter(context.request));
  context.rawAnswer = pullAnswer([&](const auto& change) {
    return context.store.changesAfter(context.session.accountId, from, kMaxPage,
                                      static_cast<std::int64_t>(kMaxPageChangeBytes), change,
                                      /*thenCommit=*/true);
  });
  return nullptr;
}

// A pull whose signature verified with the key its token named before: the token's check, the
// nonce, the page and the COMMIT in one round trip.
std::optional<std::string> pullKnownToken(ServerStore& store,
                                          const ServerStore::KnownTokenClaim& claim,
                                          const ServiceRequest& request) {
  const std::optional<std::int64_t> from = validCursor(pullAfter(request));
  if (!from) return std::nullopt;
  return pullAnswer([&](const auto& change) {
    return store.changesAfterClaim(claim, *from, kMaxPage,
                                   static_cast<std::int64_t>(kMaxPageChangeBytes), change);
  });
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
      {"POST", "/v1/sync/push", Credential::access, kMaxServiceBody, push, {}, {}, pushEarly},
      {"GET",
       "/v1/sync/pull",
       Credential::access,
       kMaxServiceBody,
       pull,
       {},
       {},
       {},
       pullKnownToken},
      {"POST", "/v1/sync/ack", Credential::access, kMaxServiceBody, ack},
  };
}

}  // namespace kivo
