#pragma once

#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <string_view>
#include <vector>

#include "foundation/clock.h"
#include "server/routes/service_request.h"
#include "server/routes/sessions.h"
#include "server/storage/pg_connection.h"
#include "server/storage/server_store.h"

namespace kivo {

// What a route handler works with: the request, its checked session and the transaction that
// commits before the answer is sent.
struct RouteContext {
  const ServiceRequest& request;
  const Session& session;
  ServerStore& store;
  const SessionLifetimes& lifetimes;
  std::int64_t now;

  // The body as one JSON object (400 "invalid_json" otherwise).
  nlohmann::ordered_json body() const;
};

using RouteHandler = std::function<nlohmann::ordered_json(RouteContext&)>;

// One route of the contract: what it needs as bearer token, its body limit, and its handler.
struct Route {
  std::string_view method;
  std::string_view path;
  Credential credential;
  std::size_t maxBody;
  RouteHandler handler;
};

// The routes of each area, for the route table.
std::vector<Route> syncRoutes();
std::vector<Route> accountRoutes();
std::vector<Route> transferRoutes();

// The largest body any request may carry, and what the sign-in and token routes take.
inline constexpr std::size_t kMaxServiceBody = 1'048'576;
inline constexpr std::size_t kMaxAuthBody = 65'536;

// The service behind the HTTP layer: sends each method and path to its route, checks the
// signed request, runs the route in one transaction and commits it before answering. It keeps
// nothing between requests: every server process on the same database answers alike.
class SyncService {
 public:
  SyncService(PgPool& pool, SessionLifetimes lifetimes, Clock& clock);

  // The answer to one request; never throws. A database that cannot be reached is answered 503
  // with Retry-After.
  ServiceAnswer handle(const ServiceRequest& request);
  // The bare route of the load benchmark's floor: no session, no database.
  static constexpr std::string_view kEchoPath = "/echo";
  // Deletes expired nonces, tokens, transfers and flows.
  void sweep();

 private:
  ServiceAnswer run(const Route& route, const ServiceRequest& request);
  std::int64_t nowMs() const;

  PgPool& pool_;
  SessionLifetimes lifetimes_;
  Clock& clock_;
  std::vector<Route> routes_;
};

}  // namespace kivo
