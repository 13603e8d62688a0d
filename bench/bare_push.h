#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "bare_https.h"
#include "crypto/curve25519.h"
#include "crypto/symmetric_key.h"
#include "db/app_database.h"
#include "foundation/uuid_v7.h"
#include "syncengine/sync_engine.h"
#include "syncwire/sync_request_signing.h"
#include "syncwire/sync_wire.h"

namespace kivo::bench {

// What a bare push took: each request's seconds and the mutations the service accepted.
struct BarePushTimes {
  std::vector<double> seconds;
  std::size_t accepted = 0;
  std::size_t failedRequests = 0;
};

// Push bodies sent to the service's storing route as one device, one after another on one
// kept-alive connection: each request is signed before its clock starts and its answer read
// after it stops, so the figure is the requests alone. `signingSeed` is base64url, as a device
// is handed it; `accessToken` the device's bearer.
inline BarePushTimes pushBare(const std::string& serviceURL, const std::string& ca,
                              const std::string& signingSeed, const std::string& accessToken,
                              const std::vector<std::string>& bodies) {
  static constexpr std::string_view kPath = "/v1/sync/push";
  const Ed25519PrivateKey key(SymmetricKey(SyncWire::base64URLDecode(signingSeed)));
  const std::string url = serviceURL + std::string(kPath);
  BareConnection connection(ca, "");
  BarePushTimes times;
  for (const std::string& body : bodies) {
    const auto now = std::chrono::system_clock::now();
    const std::int64_t ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
    const std::string nonce = newUUIDv7(now);
    const std::string signature = SyncWire::base64URLEncode(
        key.sign(syncSigningString("POST", kPath, ms, nonce, accessToken, body)));
    curl_slist* headers = nullptr;
    for (const std::string& header :
         {"Authorization: Bearer " + accessToken, "X-Morvelin-Time: " + std::to_string(ms),
          "X-Morvelin-Nonce: " + nonce, "X-Morvelin-Signature: " + signature,
          syncProtocolHeaderLine(), std::string("Content-Type: application/json")})
      headers = curl_slist_append(headers, header.c_str());
    long status = 0;
    const auto start = std::chrono::steady_clock::now();
    status = connection.post(url, body, headers);
    times.seconds.push_back(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    curl_slist_free_all(headers);
    const nlohmann::json answer = nlohmann::json::parse(connection.answer(), nullptr, false);
    if (status != 200 || !answer.is_object() || !answer.contains("results")) {
      ++times.failedRequests;
      continue;
    }
    for (const nlohmann::json& result : answer.at("results"))
      if (result.value("status", "") == "accepted") ++times.accepted;
  }
  return times;
}

// A push request's body as the transport builds its own.
inline std::string pushBody(nlohmann::ordered_json mutations) {
  return nlohmann::ordered_json{{"mutations", std::move(mutations)}}.dump();
}

// The push bodies of every mutation the library at `database` had accepted, in the order the
// service took them, cut into batches by the engine's own bounds on a batch: the requests of a
// push that sent them as one device, one after another.
inline std::vector<std::string> acceptedPushBodies(const std::filesystem::path& database) {
  std::map<std::int64_t, SyncMutation> taken;
  AppDatabase(database).read([&](Connection& c) {
    auto rows = c.prepare("SELECT wireEntity FROM sync_shadow");
    while (rows.step()) {
      SyncEntity entity = SyncEntity::fromWire(rows.columnBytes(0));
      taken.emplace(entity.sequence, std::move(entity.mutation));
    }
  });
  std::vector<std::string> bodies;
  nlohmann::ordered_json batch = nlohmann::ordered_json::array();
  std::int64_t estimate = 32;
  for (const auto& [sequence, mutation] : taken) {
    const std::int64_t next = estimate + SyncEngine::batchCost(mutation);
    if (!batch.empty() &&
        (batch.size() == SyncEngine::kMaxBatchMutations || next > SyncEngine::kMaxBatchBytes)) {
      bodies.push_back(pushBody(std::exchange(batch, nlohmann::ordered_json::array())));
      estimate = 32;
    }
    estimate += SyncEngine::batchCost(mutation);
    batch.push_back(mutation.toJSON());
  }
  if (!batch.empty()) bodies.push_back(pushBody(std::move(batch)));
  return bodies;
}

}  // namespace kivo::bench
