// Push, pull and acknowledge: each checks what it is sent the way the client's own checks read,
// so that a client's mistake shows up as a refusal.
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>

#include "crypto/digest.h"
#include "server/routes/sync_service.h"
#include "server/routes/wire_checks.h"
#include "syncwire/sync_protocol.h"

namespace kivo {

using nlohmann::ordered_json;

namespace {

constexpr std::size_t kMaxMutations = SyncServiceLimits::maxMutations;
constexpr std::int64_t kMaxPage = 500;
// What a page's changes may take of the answer a client reads, the rest left for the page's
// own fields.
constexpr std::size_t kMaxPageChangeBytes = SyncWire::maxAnswerBytes - 1024;

// A pushed mutation by the wire rules: 400 "invalid_mutation" at the first rule broken.
SyncMutation validMutation(SyncMutation mutation) {
  try {
    SyncMutation::validate(mutation);
    return mutation;
  } catch (const SyncProtocolError&) {
    throw ServiceError(400, "invalid_mutation");
  }
}

// One mutation of a body read as JSON.
SyncMutation mutationRecord(const ordered_json& value) {
  if (!value.is_object()) throw ServiceError(400, "invalid_mutation");
  try {
    // Read straight from the text where it is in the wire's own form, as the client sends it.
    return validMutation(SyncMutation::fromText(value.dump()));
  } catch (const SyncDecodingError&) {
    throw ServiceError(400, "invalid_mutation");
  }
}

void checkCount(std::size_t mutations) {
  if (mutations == 0 || mutations > kMaxMutations) throw ServiceError(400, "invalid_batch");
}

// One result of a push as the answer sends it, each entity's wire text written from its row.
void appendResult(std::string& out, const SyncMutation& mutation, std::string_view status,
                  const std::optional<EntityText>& entity,
                  const std::optional<EntityText>& current) {
  out += "{\"mutationId\":" + ordered_json(mutation.mutationId).dump() + ",\"status\":\"";
  out += status;
  out += '"';
  if (entity) {
    out += ",\"entity\":";
    entity->appendWireText(out);
  }
  if (current) {
    out += ",\"current\":";
    current->appendWireText(out);
  }
  out += '}';
}

struct PushBatch {
  std::vector<SyncMutation> mutations;
  PushArguments arguments;
};

// The push's mutations, each checked, with its wire text: 400 at the first rule broken.
PushBatch batchOf(std::vector<SyncMutation> mutations, std::vector<std::string> texts) {
  PushBatch batch;
  batch.mutations = std::move(mutations);
  std::set<std::string_view> ids;
  for (const SyncMutation& mutation : batch.mutations) ids.insert(mutation.mutationId);
  if (ids.size() != batch.mutations.size()) throw ServiceError(400, "invalid_batch");
  PushArguments& a = batch.arguments;
  a.texts = std::move(texts);
  for (const std::string& text : a.texts) a.digests.push_back(sha256Hex(text));
  std::map<EntityKey, std::int64_t> entities;
  for (const SyncMutation& mutation : batch.mutations) {
    EntityKey key(SyncWire::entityTypeName(mutation.entityType), mutation.entityId);
    const auto [at, added] = entities.emplace(key, static_cast<std::int64_t>(entities.size()) + 1);
    if (added) {
      a.types.push_back(key.first);
      a.ids.push_back(key.second);
    }
    a.keys.push_back(at->second);
    a.mutationIds.push_back(mutation.mutationId);
    a.parents.push_back(mutation.parentRevision);
    for (const std::string& hash : mutation.blobRefs) {
      a.blobOf.push_back(static_cast<std::int64_t>(a.mutationIds.size()));
      a.blobs.push_back(hash);
    }
  }
  return batch;
}

// A push's body by the wire rules: 400 at the first rule broken. The body as the client writes
// it is read straight from its text, each mutation's text already its wire text; any other form
// is read as JSON, to the same verdicts.
PushBatch pushBatch(std::string_view body) {
  std::vector<SyncMutation> mutations;
  std::vector<std::string> texts;
  if (std::optional<SyncPushText> text = SyncPushText::fromCanonicalText(body)) {
    checkCount(text->mutations.size());
    for (SyncMutation& mutation : text->mutations)
      mutations.push_back(validMutation(std::move(mutation)));
    texts.assign(text->texts.begin(), text->texts.end());
  } else {
    const ordered_json parsed = parseRequestObject(body);
    const ordered_json& list = RequestFields(parsed, "invalid_batch").array("mutations");
    checkCount(list.size());
    for (const ordered_json& value : list) {
      mutations.push_back(mutationRecord(value));
      texts.push_back(mutations.back().wireText());
    }
  }
  return batchOf(std::move(mutations), std::move(texts));
}

// The answer of a push from the database's verdicts, `apply` handing them on in turn: the same
// mutation again is accepted again with the entity it made (the entity itself while it is still
// at that revision, else made again from what was pushed); a reused id with other content, a
// blob not committed, or a parent that is not the current revision is refused with the current
// entity. Pushes of one account are serialized there: sequences are numbered without gaps or
// repeats, and a revision is judged against the entity as the last push left it. `apply`: false
// when there is no such account, nullopt when nothing was judged (and then nor is the answer).
std::optional<std::string> pushAnswer(
    const PushBatch& batch, const std::function<std::optional<bool>(const PushVerdicts&)>& apply) {
  const std::vector<SyncMutation>& mutations = batch.mutations;
  std::string answer = "{\"results\":[";
  std::size_t count = 0;
  bool exhausted = false;
  const std::optional<bool> found = apply([&](const PushVerdict& verdict) {
    if (verdict.status == "sequence_exhausted") {
      exhausted = true;
      return;
    }
    // A verdict beyond the push's mutations is counted, not sent: the count below refuses it.
    if (count < mutations.size()) {
      if (count > 0) answer += ',';
      const bool accepted = verdict.status == "accepted";
      appendResult(answer, mutations[count], verdict.status,
                   accepted ? (verdict.made ? verdict.made : verdict.latest) : std::nullopt,
                   verdict.latest);
    }
    ++count;
  });
  if (!found) return std::nullopt;
  if (!*found) throw ServiceError(404, "account_not_found");
  if (exhausted) throw ServiceError(500, "sequence_exhausted");
  if (count != mutations.size())
    throw std::runtime_error("the database judged " + std::to_string(count) + " of a push's " +
                             std::to_string(mutations.size()) + " mutations");
  answer += "]}";
  return answer;
}

// Judged and written with the COMMIT, in one round trip however many mutations the push holds.
ordered_json push(RouteContext& context) {
  const PushBatch batch = pushBatch(context.request.body);
  context.rawAnswer = pushAnswer(batch, [&](const PushVerdicts& verdict) -> std::optional<bool> {
    return context.store.applyPush(context.session.accountId, batch.arguments, context.now,
                                   verdict);
  });
  return nullptr;
}

// A push whose signature verified with the key its token named before: the token's check, the
// nonce, the verdicts, the writes and the COMMIT in one round trip. A body that does not read
// well is refused the usual way.
std::optional<std::string> pushKnownToken(ServerStore& store,
                                          const ServerStore::KnownTokenCheck& check,
                                          const ServiceRequest& request) {
  std::optional<PushBatch> batch;
  try {
    batch.emplace(pushBatch(request.body));
  } catch (const ServiceError&) {
    return std::nullopt;
  }
  return pushAnswer(*batch, [&](const PushVerdicts& verdict) {
    return store.applyPushAfterCheck(check, batch->arguments, verdict);
  });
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

// The stored entities are written into the answer one at a time as they are read: a pull holds
// about one page, never the rows beyond it. `read` reads the page with a handler of each entity;
// nullopt when it read none.
std::optional<std::string> pullAnswer(
    const std::function<std::optional<ChangePage>(
        const std::function<void(std::int64_t, const EntityText&)>&)>& read) {
  std::string answer = "{\"changes\":[";
  bool first = true;
  const std::optional<ChangePage> page =
      read([&](std::int64_t pageBytes, const EntityText& entity) {
        if (first) answer.reserve(answer.size() + static_cast<std::size_t>(pageBytes) + 64);
        if (!first) answer += ',';
        first = false;
        entity.appendWireText(answer);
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
                                          const ServerStore::KnownTokenCheck& check,
                                          const ServiceRequest& request) {
  const std::optional<std::int64_t> from = validCursor(pullAfter(request));
  if (!from) return std::nullopt;
  return pullAnswer([&](const auto& change) {
    return store.changesAfterCheck(check, *from, kMaxPage,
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
      needingAccountKey({"POST",
                         "/v1/sync/push",
                         Credential::access,
                         kMaxServiceBody,
                         push,
                         {},
                         {},
                         pushKnownToken}),
      {"GET", "/v1/sync/pull", Credential::access, kMaxServiceBody, pull, {}, {}, pullKnownToken},
      needingAccountKey({"POST", "/v1/sync/ack", Credential::access, kMaxServiceBody, ack}),
  };
}

}  // namespace kivo
