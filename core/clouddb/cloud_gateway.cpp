#include "clouddb/cloud_gateway.h"

namespace kivo {

void CloudGatewayEventStream::yield(CloudGatewayEvent event) {
  {
    std::lock_guard lock(mutex_);
    if (finished_) return;
    pending_.push_back(std::move(event));
  }
  ready_.notify_all();
}

void CloudGatewayEventStream::finish() {
  {
    std::lock_guard lock(mutex_);
    finished_ = true;
  }
  ready_.notify_all();
}

std::optional<CloudGatewayEvent> CloudGatewayEventStream::next(std::stop_token stop) {
  std::unique_lock lock(mutex_);
  if (!ready_.wait(lock, stop, [&] { return finished_ || !pending_.empty(); })) throw Cancelled();
  if (pending_.empty()) return std::nullopt;
  CloudGatewayEvent event = std::move(pending_.front());
  pending_.pop_front();
  return event;
}

}  // namespace kivo
