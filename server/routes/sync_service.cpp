#include "server/routes/sync_service.h"

#include <chrono>
#include <optional>

#include "foundation/log.h"
#include "server/routes/wire_checks.h"
#include "syncwire/sync_request_signing.h"
#include "syncwire/sync_service_limits.h"

namespace kivo {

using nlohmann::ordered_json;

namespace {

// A statement that lost to another transaction runs again this often before the request fails.
constexpr int kAttempts = 3;
constexpr int kRetryAfterSeconds = 1;
// Signed requests from one address whose token or signature does not pass, before that address
// waits for the rest of the window: far more than a device that lost its session sends.
constexpr int kRefusedCredentials = 100;
constexpr std::int64_t kRefusedCredentialsWindowMs = 10'000;

const Log& serverLog() { return Log::of("server"); }

bool isMediaType(const std::optional<std::string>& header, std::string_view type) {
  if (!header) return false;
  std::string_view value = *header;
  value = value.substr(0, value.find(';'));
  while (!value.empty() && value.back() == ' ') value.remove_suffix(1);
  while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
  return value == type;
}

// The settings of a request's transaction, sent with its first statement.
void settle(PgTransaction& transaction, const ServiceRequest& request) {
  // A GET changes nothing durable but its spent nonce and the device's last-seen time: its
  // commit need not wait for the disk. A nonce lost in a crash lets only a read be replayed.
  if (request.method == "GET") transaction.commitWithoutWaitingForTheDisk();
  // The planner is left its own choice: every statement of a request names its rows by an
  // index's keys, which it probes once a table outgrows a few pages, and a plan made while a
  // table was smaller is made again when the table's statistics are renewed.
}

}  // namespace

std::optional<std::int64_t> declaredProtocol(const ServiceRequest& request) {
  const std::optional<std::string> text = request.header(kSyncProtocolHeader);
  if (!text) return std::nullopt;
  if (text->empty() || text->size() > 9 || text->front() == '0') return 0;
  for (char c : *text)
    if (c < '0' || c > '9') return 0;
  return std::stoll(*text);
}

ServiceError outdatedApp() {
  return ServiceError(426, "client_outdated", SyncServiceLimits::outdatedAppRetryAfterSeconds);
}

ordered_json RouteContext::body() const { return parseRequestObject(request.body); }

Route needingAccountKey(Route route) {
  route.accountKey = true;
  return route;
}

void requireCertified(const Session& session) {
  if (!session.certified) throw ServiceError(403, "account_key_required");
}

SyncService::SyncService(PgPool& pool, SessionLifetimes lifetimes, Clock& clock, BlobService* blobs)
    : pool_(pool),
      lifetimes_(lifetimes),
      clock_(clock),
      blobs_(blobs),
      refusedCredentials_(kRefusedCredentials, kRefusedCredentialsWindowMs) {
  for (auto* area : {&syncRoutes, &accountRoutes, &transferRoutes})
    for (Route& route : (*area)()) routes_.push_back(std::move(route));
  if (blobs_)
    for (Route& route : blobRoutes(*blobs_)) routes_.push_back(std::move(route));
}

std::int64_t SyncService::nowMs() const {
  return std::chrono::duration_cast<std::chrono::milliseconds>(clock_.now().time_since_epoch())
      .count();
}

namespace {

// A path served with other methods only (HEAD and OPTIONS among them): the answer names them.
ServiceAnswer methodNotAllowed(std::string allowed) {
  ServiceAnswer answer = ServiceAnswer::failure(ServiceError(405, "method_not_allowed"));
  answer.headers.emplace_back("Allow", std::move(allowed));
  return answer;
}

}  // namespace

ServiceAnswer SyncService::handle(const ServiceRequest& request) {
  const std::string_view path = request.path();
  try {
    if (echo_ && path == kEchoPath) {
      if (request.method != "POST") return methodNotAllowed("POST");
      return ServiceAnswer::json(R"({"ok":true})");
    }
    for (const auto& [pagePath, page] : pages_) {
      if (pagePath != path) continue;
      if (request.method != "GET") return methodNotAllowed("GET");
      return page;
    }
    const Route* found = nullptr;
    std::string allowed;
    for (const Route& route : routes_) {
      if (route.path != path) continue;
      if (allowed.find(route.method) == std::string::npos)
        allowed.append(allowed.empty() ? "" : ", ").append(route.method);
      if (route.method == request.method) found = &route;
    }
    if (!found && !allowed.empty()) return methodNotAllowed(allowed);
    if (!found) throw ServiceError(404, "not_found");
    if (request.method == "GET" && !request.body.empty())
      throw ServiceError(400, "unexpected_body");
    if (request.method == "POST" &&
        !isMediaType(request.header("Content-Type"), "application/json"))
      throw ServiceError(415, "unsupported_media_type");
    if (request.body.size() > found->maxBody) throw ServiceError(413, "payload_too_large");
    return run(*found, request);
  } catch (const ServiceError& error) {
    return ServiceAnswer::failure(error);
  }
}

bool SyncService::answersAtOnce(std::string_view path) const {
  for (const auto& page : pages_)
    if (page.first == path) return true;
  return false;
}

std::size_t SyncService::maxBody(std::string_view method, std::string_view path) const {
  for (const Route& route : routes_)
    if (route.method == method && route.path == path) return route.maxBody;
  return kMaxServiceBody;
}

std::optional<ServerStore::KnownTokenCheck> SyncService::knownTokenCheck(
    const ServiceRequest& request) {
  const std::string digest = tokenDigest(bearerToken(request));
  const std::optional<SigningKeys::KnownToken> known = signingKeys_.token(digest);
  if (!known) return std::nullopt;
  const std::int64_t now = nowMs();
  std::optional<SignedParts> signed_;
  try {
    signed_ = verifiedSignature(request, digest, known->key.get(), now);
  } catch (const ServiceError&) {
    // Refused the usual way, which also counts it against its address.
  }
  if (!signed_ || signed_->skewed) return std::nullopt;
  // Its `now` is set when its transaction runs.
  return ServerStore::KnownTokenCheck{digest,
                                      known->accountId,
                                      known->deviceId,
                                      known->signingKey,
                                      {signed_->nonce, signed_->time}};
}

std::optional<ServiceAnswer> SyncService::runKnownToken(const Route& route,
                                                        const ServiceRequest& request,
                                                        PgConnection& connection,
                                                        ServerStore::KnownTokenCheck check) {
  PgTransaction transaction(connection);
  settle(transaction, request);
  ServerStore store(transaction);
  // The token's expiry is judged when its transaction runs, after any wait for the connection.
  check.now = nowMs();
  check.certified = route.accountKey;
  std::optional<std::string> answer = route.knownToken(store, check, request);
  if (!answer) return std::nullopt;
  return ServiceAnswer::json(std::move(*answer));
}

ServiceAnswer SyncService::run(const Route& route, const ServiceRequest& request) {
  const std::optional<std::int64_t> declared = declaredProtocol(request);
  if (route.credential != Credential::none && declared &&
      *declared < SyncServiceLimits::oldestAppProtocol)
    throw outdatedApp();
  // A made-up token costs no connection and no transaction, nor does an address that keeps
  // sending them.
  if (route.credential != Credential::none) {
    refusedCredentials_.admit(request.remoteAddress, nowMs());
    try {
      bearerToken(request);
    } catch (const ServiceError& error) {
      noteRefusal(request, error);
      throw;
    }
  }
  // Checked once, before a connection is leased: the signature takes the processor, not the
  // database.
  std::optional<ServerStore::KnownTokenCheck> known;
  if (route.knownToken) known = knownTokenCheck(request);
  // One transaction at READ COMMITTED, its rows locked in the order PgTransaction gives, but
  // for a route that commits a part first (commitSoFar: a blob's commit reads the object store
  // between two); one that lost a deadlock or a serialization runs again, whole.
  for (int attempt = 1;; ++attempt) {
    // Once a part of the request committed (its nonce among it), it is not run again here.
    bool partlyCommitted = false;
    try {
      PgPool::Lease connection = pool_.acquire();
      if (known) {
        if (std::optional<ServiceAnswer> answer =
                runKnownToken(route, request, *connection, *known))
          return std::move(*answer);
        // The check did not hold, or the route left the request to the usual way (a body or
        // query that does not read): the usual way from here on, at every attempt, and for the
        // token's later requests until one is let through again.
        signingKeys_.forgetToken(known->digest);
        known.reset();
      }
      PgTransaction transaction(*connection);
      settle(transaction, request);
      const auto commit = [&] { transaction.commit(); };
      ServerStore store(transaction);
      const std::int64_t now = nowMs();
      // Refused before its signature verified: nothing is written.
      const Authentication authentication = [&] {
        try {
          return authenticate(store, signingKeys_, request, route.credential, now);
        } catch (const ServiceError& error) {
          noteRefusal(request, error);
          throw;
        }
      }();
      if (authentication.refusal) {
        commit();
        return ServiceAnswer::failure(*authentication.refusal);
      }
      // Its nonce is spent all the same. An app that declares no protocol is of a build from
      // before certificates, which never presents one: it is told to update, not to pair.
      if (route.accountKey && !authentication.session.certified) {
        commit();
        return ServiceAnswer::failure(declared ? ServiceError(403, "account_key_required")
                                               : outdatedApp());
      }
      const auto commitSoFar = [&] {
        transaction.commit();
        partlyCommitted = true;
        transaction.begin();
        transaction.savepoint();
      };
      RouteContext context{request,     authentication.session, store, lifetimes_, now, commitSoFar,
                           std::nullopt};
      if (route.admit) route.admit(context);
      if (!transaction.hasSavepoint()) transaction.savepoint();
      try {
        ordered_json answer = route.handler(context);
        commit();
        if (context.rawAnswer) return ServiceAnswer::json(std::move(*context.rawAnswer));
        return ServiceAnswer::json(answer.dump());
      } catch (const ServiceError& error) {
        // The route's writes go; the spent nonce stays.
        transaction.rollbackToSavepoint();
        if (route.refused) route.refused(context, error);
        commit();
        return ServiceAnswer::failure(error);
      }
    } catch (const ServiceError& error) {
      return ServiceAnswer::failure(error);
    } catch (const PgError& error) {
      if (error.duringCommit() && error.connectionLost()) {
        // The database may have committed: run again, the request would meet its own spent
        // nonce. The device sends it again, and a push applied is answered as the first was.
        pool_.discardIdle();
        serverLog().error("a commit's outcome is unknown: " + error.message());
        return ServiceAnswer::failure(ServiceError(503, "service_unavailable", kRetryAfterSeconds));
      }
      if (partlyCommitted) {
        // Run again, the request would meet its own spent nonce: the device sends it anew.
        if (error.connectionLost()) pool_.discardIdle();
        serverLog().error("a request failed after a part of it committed: " + error.message());
        return ServiceAnswer::failure(ServiceError(503, "service_unavailable", kRetryAfterSeconds));
      }
      if (error.retryable() && attempt < kAttempts) {
        // Rows are locked in one order (PgTransaction): a lost turn is rare, and each is logged.
        serverLog().notice("a request lost its turn in the database and runs again: " +
                           error.message());
        continue;
      }
      if (error.retryable() || error.busy()) {
        // Rows held too long by another request, or turns lost to others every time: the
        // request may go through in a moment.
        serverLog().error("a request waited too long in the database: " + error.message());
        return ServiceAnswer::failure(ServiceError(503, "service_unavailable", kRetryAfterSeconds));
      }
      if (error.connectionLost()) {
        // The connection may have been one the database dropped while it was idle: one more
        // attempt on a new connection tells whether the database itself is away.
        pool_.discardIdle();
        if (attempt == 1) continue;
        serverLog().error("the database is unavailable: " + error.message());
        return ServiceAnswer::failure(ServiceError(503, "service_unavailable", kRetryAfterSeconds));
      }
      serverLog().fault("a request failed in the database: " + error.message());
      return ServiceAnswer::failure(ServiceError(500, "internal_error"));
    } catch (const std::exception& error) {
      serverLog().fault(std::string("a request failed: ") + error.what());
      return ServiceAnswer::failure(ServiceError(500, "internal_error"));
    }
  }
}

void SyncService::noteRefusal(const ServiceRequest& request, const ServiceError& error) {
  if (error.status() == 401 &&
      (error.code() == "invalid_token" || error.code() == "invalid_signature"))
    refusedCredentials_.failed(request.remoteAddress, nowMs());
}

void SyncService::addRoutes(std::vector<Route> routes) {
  for (Route& route : routes) routes_.push_back(std::move(route));
}

void SyncService::addPage(std::string path, ServiceAnswer answer) {
  pages_.emplace_back(std::move(path), std::move(answer));
}

void SyncService::sweep() {
  // One server process sweeps at a time; the others find the lock taken and leave it.
  constexpr std::int64_t kSweepLock = 4'226'117'302;
  std::optional<PgPool::Lease> connection;
  try {
    connection.emplace(pool_.acquire());
    if (!(*connection)->tryLockSession(kSweepLock)) return;
  } catch (const std::exception& error) {
    serverLog().error(std::string("the sweep could not start: ") + error.what());
    return;
  }
  struct Unlock {
    PgConnection& connection;
    std::int64_t lock;
    ~Unlock() {
      try {
        connection.unlockSession(lock);
      } catch (const std::exception&) {
        // A connection that is gone has given up its locks with it.
      }
    }
  } unlock{**connection, kSweepLock};
  try {
    PgTransaction transaction(**connection);
    ServerStore store(transaction);
    const std::int64_t now = nowMs();
    constexpr std::int64_t kDay = 24LL * 60 * 60 * 1000;
    // A nonce is refused by its time once it is older than the skew; twice that leaves room for
    // clocks of several server processes that differ a little.
    store.sweep(now - 2 * kMaxClockSkewMilliseconds, now - lifetimes_.refreshMilliseconds,
                now - kDay);
    store.sweepMutations(now - kMutationRetryMilliseconds);
    transaction.commit();
  } catch (const std::exception& error) {
    serverLog().error(std::string("the sweep of expired rows failed: ") + error.what());
  }
  if (!blobs_) return;
  try {
    sweepBlobs(pool_, *blobs_, nowMs());
  } catch (const std::exception& error) {
    serverLog().error(std::string("the sweep of blobs failed: ") + error.what());
  }
}

}  // namespace kivo
