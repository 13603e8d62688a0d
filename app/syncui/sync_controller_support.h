#pragma once

// What the controller's source files share: its log, the service's times in milliseconds since
// 1970, the service's answers that only the person can mend, and the hop back to the main
// thread.

#include <chrono>
#include <cstdint>
#include <utility>

#include "foundation/log.h"
#include "foundation/timestamp.h"
#include "syncwire/sync_credentials.h"
#include "syncui/main_thread_call.h"
#include "syncui/sync_controller.h"

namespace kivo {

namespace sync_controller_support {

inline const Log& syncLog() { return Log::of("sync"); }

inline std::int64_t millisecondsSince1970(Timestamp t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

inline Timestamp fromMilliseconds(std::int64_t ms) {
  return Timestamp(std::chrono::duration_cast<Timestamp::duration>(std::chrono::milliseconds(ms)));
}

// The service no longer serves this build's protocol: retrying cannot mend it, updating does.
inline bool appOutdated(const SyncHTTPError& e) { return e.answered(426, "client_outdated"); }

// The certificate, presented again when the service took no change without it, was refused.
inline bool certificateRefused(const SyncHTTPError& e) {
  return e.answered(403, "account_key_required") || e.answered(400, "invalid_certificate");
}

}  // namespace sync_controller_support

template <class F>
auto SyncController::onMain(F task) {
  return callOnMain(main_, alive_, std::move(task));
}

}  // namespace kivo
