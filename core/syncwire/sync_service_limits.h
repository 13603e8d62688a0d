#pragma once

#include <cstddef>
#include <cstdint>

namespace kivo {

// The sync service's own limits, which the server enforces and the tests' double of it reads
// from the file the build writes from here (tests/sync_service), so that the two cannot differ.
struct SyncServiceLimits {
  SyncServiceLimits() = delete;
  // A sign-in or recovery flow's life: under the six minutes the client allows, so that a
  // server clock a little ahead still passes.
  static constexpr std::int64_t flowMilliseconds = 300'000;
  // How long a spent refresh token still renews its device's session, for the repeat of an
  // answer lost on the way.
  static constexpr std::int64_t refreshGraceMilliseconds = 60'000;
  // How far a signed request's time may be from the service's clock.
  static constexpr std::int64_t maxClockSkewMilliseconds = 300'000;
  // A transfer's life, the transfers one account may have open at once (the most a pending
  // list holds), and those one device may: a device that is not paired holds no more of the
  // account's than that, and the owner's new computer finds room.
  static constexpr std::int64_t transferMilliseconds = 600'000;
  static constexpr std::size_t maxOpenTransfers = 20;
  static constexpr std::size_t maxOpenTransfersPerDevice = 2;
  // The devices one account may have.
  static constexpr std::int64_t maxDevices = 1000;
  // The mutations of one push.
  static constexpr std::size_t maxMutations = 100;
  // The largest body of any request, and of the sign-in and token routes.
  static constexpr std::size_t maxServiceBody = 1'048'576;
  static constexpr std::size_t maxAuthBody = 65'536;
  // The oldest protocol an app may declare (its build's SyncWire::serverProtocol) and still be
  // served. An older app is answered 426 "client_outdated" with this Retry-After: only an
  // update mends it, so a build that knows no better than to retry comes back once a day.
  static constexpr std::int64_t oldestAppProtocol = 3;
  static constexpr int outdatedAppRetryAfterSeconds = 86'400;
};

}  // namespace kivo
