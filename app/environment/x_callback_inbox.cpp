/*
 * Passes links to the handler, or holds up to maxPending of them and drops later ones.
 */
#include "environment/x_callback_inbox.h"

#include <utility>

#include "foundation/log.h"

namespace kivo {

void XCallbackInbox::enqueue(const std::string& url) {
  if (handler) {
    handler(url);
    return;
  }
  if (pending_.size() >= maxPending) {
    Log::of("app").error("x-callback: dropped a URL, too many waiting for the app to start");
    return;
  }
  pending_.push_back(url);
}

void XCallbackInbox::flush() {
  if (!handler || pending_.empty()) return;
  // Emptied first, so a flush from inside the handler delivers nothing twice.
  const std::vector<std::string> waiting = std::exchange(pending_, {});
  for (const auto& url : waiting) handler(url);
}

}  // namespace kivo
