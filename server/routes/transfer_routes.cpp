// Device transfers: the receiving device starts one and polls; the sending device prepares a
// challenge and offers the sealed package. The server only relays them.
#include <algorithm>
#include <array>

#include "foundation/uuid_v7.h"
#include "server/routes/rate_limits.h"
#include "server/routes/sync_service.h"
#include "server/routes/wire_checks.h"
#include "syncwire/sync_account_proof.h"
#include "syncwire/sync_wire.h"

namespace kivo {

using nlohmann::ordered_json;

namespace {

constexpr std::int64_t kTransferMilliseconds = SyncServiceLimits::transferMilliseconds;
constexpr std::size_t kMaxOpenTransfers = SyncServiceLimits::maxOpenTransfers;
constexpr std::size_t kMaxOpenPerDevice = SyncServiceLimits::maxOpenTransfersPerDevice;
constexpr std::size_t kKeyBytes = SyncAccountProof::publicKeyBytes;
constexpr const char* kChallengeKeys[] = {"version",   "accountId",       "transferId",
                                          "expiresAt", "senderPublicKey", "recipientPublicKey"};

std::string transferId(const ordered_json& body) {
  const std::string id = RequestFields(body).text("transferId");
  if (!SyncWire::isValidIdentifier(id)) throw ServiceError(404, "transfer_not_found");
  return id;
}

// A transfer of the session's account that is not finished. `receiver` true: it must be the
// session device's own; false: another device's.
StoredTransfer openTransfer(RouteContext& context, const std::string& id,
                            std::optional<bool> receiver) {
  std::optional<StoredTransfer> transfer = context.store.transfer(context.session.accountId, id);
  if (!transfer || transfer->finished) throw ServiceError(404, "transfer_not_found");
  if (receiver && (transfer->deviceId == context.session.deviceId) != *receiver)
    throw ServiceError(404, "transfer_not_found");
  if (transfer->expiresAt <= context.now) throw ServiceError(410, "transfer_expired");
  return *transfer;
}

// The challenge's or package's members, each of its type, in their order.
ordered_json transferRecord(const ordered_json& value, bool package, const std::string& code) {
  const RequestFields fields = RequestFields::of(value, code);
  ordered_json record = ordered_json::object();
  for (const char* key : kChallengeKeys) {
    const std::string_view name = key;
    if (name == "version" || name == "expiresAt") {
      record[key] = fields.integer(name);
    } else {
      record[key] = fields.text(name);
    }
  }
  if (package) record["wrappedMasterKey"] = fields.text("wrappedMasterKey");
  return record;
}

void checkForTransfer(const ordered_json& record, const StoredTransfer& transfer,
                      const std::string& code) {
  if (!SyncAccountProof::isTransferRecord(nlohmann::json::parse(record.dump()),
                                          record.contains("wrappedMasterKey")) ||
      record["accountId"] != transfer.accountId ||
      record["recipientPublicKey"] != transfer.publicKey)
    throw ServiceError(400, code);
}

// Transfers of one account started from one address in a transfer's life: with the limit per
// device, a computer that is not paired holds no more than half the account's open transfers,
// however many devices it signs in.
constexpr RateRule kTransferStarts{"transfer-start", 10, kTransferMilliseconds};

ordered_json start(RouteContext& context) {
  const ordered_json body = context.body();
  const std::string publicKey = RequestFields(body, "invalid_key").text("publicKey");
  if (decodedLength(publicKey) != kKeyBytes) throw ServiceError(400, "invalid_key");
  RateLimits::admit(context.store.transaction(), kTransferStarts,
                    addressSubject(context.request.remoteAddress) + " account:" +
                        context.session.accountId,
                    context.now);
  // Starts of one account are serialized, so that the limits of open transfers hold.
  context.store.lockAccount(context.session.accountId);
  const std::vector<StoredTransfer> open =
      context.store.openTransfers(context.session.accountId, context.now);
  const auto own = std::ranges::count(open, context.session.deviceId, &StoredTransfer::deviceId);
  if (open.size() >= kMaxOpenTransfers || static_cast<std::size_t>(own) >= kMaxOpenPerDevice)
    throw ServiceError(409, "too_many_transfers");
  const StoredTransfer transfer{newUUIDv7(Timestamp(std::chrono::milliseconds(context.now))),
                                context.session.accountId,
                                context.session.deviceId,
                                publicKey,
                                context.now + kTransferMilliseconds,
                                std::nullopt,
                                std::nullopt,
                                false};
  context.store.createTransfer(transfer);
  ordered_json out = ordered_json::object();
  out["transferId"] = transfer.id;
  out["accountId"] = transfer.accountId;
  out["publicKey"] = transfer.publicKey;
  out["expiresAt"] = transfer.expiresAt;
  return out;
}

ordered_json pending(RouteContext& context) {
  ordered_json list = ordered_json::array();
  for (const StoredTransfer& transfer :
       context.store.openTransfers(context.session.accountId, context.now)) {
    if (transfer.deviceId == context.session.deviceId) continue;
    ordered_json entry = ordered_json::object();
    entry["transferId"] = transfer.id;
    entry["accountId"] = transfer.accountId;
    entry["publicKey"] = transfer.publicKey;
    entry["expiresAt"] = transfer.expiresAt;
    entry["deviceId"] = transfer.deviceId;
    list.push_back(std::move(entry));
  }
  return ordered_json{{"transfers", std::move(list)}};
}

ordered_json prepare(RouteContext& context) {
  const ordered_json body = context.body();
  const ordered_json challenge = transferRecord(
      RequestFields(body, "invalid_challenge").object("challenge"), false, "invalid_challenge");
  const StoredTransfer transfer =
      openTransfer(context, challenge["transferId"].get<std::string>(), false);
  checkForTransfer(challenge, transfer, "invalid_challenge");
  requireAccountProof(
      context, RequestFields(body).optionalText("signature"),
      SyncAccountProof::transferText("challenge", nlohmann::json::parse(challenge.dump())));
  if (challenge["expiresAt"] != transfer.expiresAt) throw ServiceError(400, "invalid_challenge");
  context.store.setTransferChallenge(context.session.accountId, transfer.id, challenge.dump());
  return ordered_json{{"ok", true}};
}

// What the sending device left for the receiving one; 404 "transfer_not_ready" until it has.
ordered_json relayed(RouteContext& context, const char* member) {
  const ordered_json body = context.body();
  const StoredTransfer transfer = openTransfer(context, transferId(body), true);
  const std::optional<std::string>& stored =
      std::string_view(member) == "challenge" ? transfer.challenge : transfer.package;
  if (!stored) throw ServiceError(404, "transfer_not_ready");
  ordered_json out = ordered_json::object();
  out[member] = ordered_json::parse(*stored);
  return out;
}

ordered_json challengeOf(RouteContext& context) { return relayed(context, "challenge"); }

ordered_json offer(RouteContext& context) {
  const ordered_json body = context.body();
  const ordered_json package = transferRecord(
      RequestFields(body, "invalid_package").object("package"), true, "invalid_package");
  const StoredTransfer transfer =
      openTransfer(context, package["transferId"].get<std::string>(), false);
  checkForTransfer(package, transfer, "invalid_package");
  requireAccountProof(
      context, RequestFields(body).optionalText("signature"),
      SyncAccountProof::transferText("package", nlohmann::json::parse(package.dump())));
  bool matches = true;
  if (transfer.challenge) {
    const ordered_json prepared = ordered_json::parse(*transfer.challenge);
    for (const char* key : kChallengeKeys) matches = matches && package[key] == prepared[key];
  }
  if (package["expiresAt"].get<std::int64_t>() > transfer.expiresAt || !matches)
    throw ServiceError(400, "invalid_package");
  context.store.setTransferPackage(context.session.accountId, transfer.id, package.dump());
  return ordered_json{{"ok", true}};
}

ordered_json receive(RouteContext& context) { return relayed(context, "package"); }

// The receiving device ends its own transfer, done or given up; another's is not its to end.
ordered_json acknowledge(RouteContext& context) {
  const ordered_json body = context.body();
  const std::string id = transferId(body);
  const std::optional<StoredTransfer> transfer = context.store.transfer(context.session.accountId, id);
  if (!transfer || transfer->deviceId != context.session.deviceId)
    throw ServiceError(404, "transfer_not_found");
  context.store.finishTransfer(context.session.accountId, id);
  return ordered_json{{"ok", true}};
}

// A transfer is named by its id: twenty ids in a row that name none of the device's, from one
// device or one address, stop every transfer request of theirs for ten minutes, a right id
// included. Never counted by account, so that no one elsewhere holds the owner's pairing up.
constexpr RateRule kTransferGuesses{"transfer", 0, 0, 20, 600'000};

std::array<std::string, 2> guessSubjects(const RouteContext& context) {
  return {"device:" + context.session.accountId + "/" + context.session.deviceId,
          addressSubject(context.request.remoteAddress)};
}

void admitTransfer(RouteContext& context) {
  for (const std::string& subject : guessSubjects(context))
    RateLimits::admit(context.store.transaction(), kTransferGuesses, subject, context.now);
}

void refusedTransfer(RouteContext& context, const ServiceError& error) {
  if (error.code() != "transfer_not_found") return;
  for (const std::string& subject : guessSubjects(context))
    RateLimits::failed(context.store.transaction(), kTransferGuesses, subject, context.now);
}

// Every route that names a transfer, with its guesses counted; one that names a transfer ends
// the run.
Route named(std::string_view path, RouteHandler handler) {
  RouteHandler counted = [handler = std::move(handler)](RouteContext& context) {
    ordered_json out = handler(context);
    for (const std::string& subject : guessSubjects(context))
      RateLimits::succeeded(context.store.transaction(), kTransferGuesses, subject);
    return out;
  };
  return {"POST",        path,           Credential::access, kMaxServiceBody, std::move(counted),
          admitTransfer, refusedTransfer};
}

}  // namespace

std::vector<Route> transferRoutes() {
  return {
      {"GET", "/v1/transfers/pending", Credential::access, kMaxServiceBody, pending},
      {"POST", "/v1/transfers/start", Credential::access, kMaxServiceBody, start},
      needingAccountKey(named("/v1/transfers/prepare", prepare)),
      named("/v1/transfers/challenge", challengeOf),
      needingAccountKey(named("/v1/transfers/offer", offer)),
      named("/v1/transfers/receive", receive),
      named("/v1/transfers/ack", acknowledge),
  };
}

}  // namespace kivo
