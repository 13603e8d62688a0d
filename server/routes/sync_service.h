#pragma once

#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>
#include <vector>

#include "foundation/clock.h"
#include "server/blobs/blob_rows.h"
#include "server/routes/rate_limits.h"
#include "server/routes/service_request.h"
#include "server/routes/sessions.h"
#include "server/storage/pg_connection.h"
#include "server/storage/server_store.h"
#include "syncwire/sync_service_limits.h"

namespace kivo {

// What a route handler works with: the request, its checked session and the transaction that
// commits before the answer is sent.
struct RouteContext {
  const ServiceRequest& request;
  const Session& session;
  ServerStore& store;
  const SessionLifetimes& lifetimes;
  std::int64_t now;
  // Commits what the request wrote so far and begins the rest anew (its writes undone alone on a
  // refusal, as before): storage is talked to between the two, holding no row locks.
  std::function<void()> commitSoFar = [] {};
  // An answer the handler wrote itself, sent as it stands in place of the handler's JSON.
  std::optional<std::string> rawAnswer;

  // The body as one JSON object (400 "invalid_json" otherwise).
  nlohmann::ordered_json body() const;
};

using RouteHandler = std::function<nlohmann::ordered_json(RouteContext&)>;
// What a route counts against its rate limits: `admit` before the handler (its writes stay
// whatever the handler does; a ServiceError refuses the request), `refused` after a handler's
// refusal, once its writes are undone.
using RouteAdmission = std::function<void(RouteContext&)>;
using RouteRefusal = std::function<void(RouteContext&, const ServiceError&)>;
// A route's whole answer (its transaction committed) in one round trip, for a request
// whose signature verified already with the key its token named before (SigningKeys::token):
// nullopt, with nothing written, when the database finds that the check does not hold or the
// request does not read well; the request then goes the usual way, which also answers whatever
// the route would refuse. A ServiceError it throws once its transaction committed answers it.
using RouteKnownToken = std::function<std::optional<std::string>(
    ServerStore&, const ServerStore::KnownTokenCheck&, const ServiceRequest&)>;

// One route of the contract: what it needs as bearer token, its body limit, and its handler.
struct Route {
  std::string_view method;
  std::string_view path;
  Credential credential;
  std::size_t maxBody;
  RouteHandler handler;
  RouteAdmission admit = {};
  RouteRefusal refused = {};
  RouteKnownToken knownToken = {};
  // Taken only from a device the account's key certified (403 "account_key_required"): the
  // route changes what the server keeps or who may use the account.
  bool accountKey = false;
};

// The route, taken only from a certified device.
Route needingAccountKey(Route route);

// The routes of each area, for the route table.
std::vector<Route> syncRoutes();
std::vector<Route> accountRoutes();
std::vector<Route> transferRoutes();
std::vector<Route> blobRoutes(BlobService& blobs);

// 403 "account_key_required" unless the session's device is certified.
void requireCertified(const Session& session);

// The protocol the request's app declares: none when it declares none (a build from before
// declarations), 0 for a value that is no protocol number.
std::optional<std::int64_t> declaredProtocol(const ServiceRequest& request);
// The one answer to an app older than this server serves: 426 "client_outdated" with a
// Retry-After of a day.
ServiceError outdatedApp();

// 403 "account_key_required" unless `signature` is the account signing key's over `text`, the
// key its stored envelope names: the device must hold the account's keys, not only a session.
void requireAccountProof(RouteContext& context, const std::optional<std::string>& signature,
                         const std::string& text);

// How long an accepted mutation is remembered for a device that sends it again (its answer was
// lost): the longest a device keeps retrying one before it counts as gone.
inline constexpr std::int64_t kMutationRetryMilliseconds = 30LL * 24 * 60 * 60 * 1000;

// The largest body any request may carry, and what the sign-in and token routes take.
inline constexpr std::size_t kMaxServiceBody = SyncServiceLimits::maxServiceBody;
inline constexpr std::size_t kMaxAuthBody = SyncServiceLimits::maxAuthBody;

// The service behind the HTTP layer: sends each method and path to its route, checks the
// signed request, runs the route in one transaction and commits it before answering. It keeps
// nothing between requests but the devices' keys made ready and which key each access token
// named, each used only while the database still stores it so: every server process on the same
// database answers alike.
class SyncService {
 public:
  // Without `blobs` the blob routes are not served.
  SyncService(PgPool& pool, SessionLifetimes lifetimes, Clock& clock, BlobService* blobs = nullptr);

  // The answer to one request; never throws. A database that cannot be reached is answered 503
  // with Retry-After.
  ServiceAnswer handle(const ServiceRequest& request);
  // Whether the answer to that path is a fixed page (the server's info, the sign-in page): made
  // without the database, it need not wait for a thread that may block.
  bool answersAtOnce(std::string_view path) const;
  // The largest body the route of that method and path takes (kMaxServiceBody for a path it
  // does not know), so that the HTTP layer reads no more of it.
  std::size_t maxBody(std::string_view method, std::string_view path) const;
  // The bare route of the load benchmark's floor: no session, no database; served only once
  // serveEcho() asks for it.
  static constexpr std::string_view kEchoPath = "/echo";
  void serveEcho() { echo_ = true; }
  // The clock every expiry the service signs or checks is read on, a blob URL's too.
  Clock& clock() const { return clock_; }
  // Deletes expired nonces, tokens, transfers and flows, and blobs left behind.
  void sweep();
  // Routes of the layers above (sign-in), served like the contract's own.
  void addRoutes(std::vector<Route> routes);
  // A fixed answer to GET of a path (a page and its script).
  void addPage(std::string path, ServiceAnswer answer);

 private:
  ServiceAnswer run(const Route& route, const ServiceRequest& request);
  // The check of a request whose token is known and whose signature verifies with the key the
  // token named; nullopt otherwise.
  std::optional<ServerStore::KnownTokenCheck> knownTokenCheck(const ServiceRequest& request);
  // The answer of a route with `knownToken` for that check; nullopt when it does not hold.
  std::optional<ServiceAnswer> runKnownToken(const Route& route, const ServiceRequest& request,
                                             PgConnection& connection,
                                             ServerStore::KnownTokenCheck check);
  std::int64_t nowMs() const;
  // Counts a refusal of the request's token or signature against its address.
  void noteRefusal(const ServiceRequest& request, const ServiceError& error);

  PgPool& pool_;
  SessionLifetimes lifetimes_;
  Clock& clock_;
  BlobService* blobs_;
  std::vector<Route> routes_;
  std::vector<std::pair<std::string, ServiceAnswer>> pages_;
  bool echo_ = false;
  // Kept in this process only: its check must cost no connection.
  FailureBudget refusedCredentials_;
  SigningKeys signingKeys_;
};

}  // namespace kivo
