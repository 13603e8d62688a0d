#include "automation/net/host_resolver.h"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>
#include <exception>
#include <future>

#include "automation/net/fetch_errors.h"

namespace kivo {

std::vector<HostAddress> SystemResolver::addresses(const std::string& host) {
  std::optional<std::vector<HostAddress>> found = lookup_(host);
  if (!found) throw HostNotFound(host);
  return std::move(*found);
}

std::optional<std::vector<HostAddress>> SystemResolver::systemLookup(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* first = nullptr;
  if (::getaddrinfo(host.c_str(), nullptr, &hints, &first) != 0) return std::nullopt;
  std::vector<HostAddress> found;
  for (const addrinfo* entry = first; entry; entry = entry->ai_next) {
    if (!entry->ai_addr) continue;
    if (entry->ai_family == AF_INET) {
      const auto* in = reinterpret_cast<const sockaddr_in*>(entry->ai_addr);
      const auto* bytes = reinterpret_cast<const std::uint8_t*>(&in->sin_addr);
      found.emplace_back(bytes, bytes + 4);
    } else if (entry->ai_family == AF_INET6) {
      const auto* in6 = reinterpret_cast<const sockaddr_in6*>(entry->ai_addr);
      const auto* bytes = reinterpret_cast<const std::uint8_t*>(&in6->sin6_addr);
      found.emplace_back(bytes, bytes + 16);
    }
  }
  ::freeaddrinfo(first);
  return found;
}

const std::shared_ptr<LookupGate>& LookupGate::shared() {
  static const std::shared_ptr<LookupGate> gate = std::make_shared<LookupGate>(4);
  return gate;
}

bool LookupGate::tryAcquire() {
  bool acquired = false;
  {
    std::lock_guard lock(mutex_);
    if (running_ < limit_) {
      ++running_;
      acquired = true;
    }
  }
  if (acquired && afterAcquire) afterAcquire();
  return acquired;
}

void LookupGate::release() {
  {
    std::lock_guard lock(mutex_);
    --running_;
  }
  if (afterRelease) afterRelease();
}

int LookupGate::running() const {
  std::lock_guard lock(mutex_);
  return running_;
}

namespace {

// One resolution: settled once, by whichever of the lookup, the timer and a stop request
// comes first; the caller waits on the promise.
struct Once {
  std::mutex mutex;
  bool settled = false;
  std::promise<std::vector<HostAddress>> promise;
  Timer timer;

  template <class Settle>
  void finish(Settle&& settle) {
    Timer taken;
    {
      std::lock_guard lock(mutex);
      if (settled) return;
      settled = true;
      taken = std::move(timer);
    }
    taken.cancel();
    settle(promise);
  }
  void fail(std::exception_ptr error) {
    finish([&](auto& p) { p.set_exception(error); });
  }
  bool isSettled() {
    std::lock_guard lock(mutex);
    return settled;
  }
};

}  // namespace

std::vector<HostAddress> resolve(const std::string& host, std::shared_ptr<HostResolver> resolver,
                                 std::shared_ptr<LookupGate> gate, double timeout,
                                 const TimerScheduler& schedule, std::stop_token stop) {
  throwIfCancelled(stop);
  if (!gate->tryAcquire()) throw fetchFailedError("busy");
  if (stop.stop_requested()) {
    gate->release();
    throw Cancelled();
  }
  if (!(timeout > 0)) {
    gate->release();
    throw fetchFailedError("timed out");
  }

  auto once = std::make_shared<Once>();
  std::future<std::vector<HostAddress>> answer = once->promise.get_future();
  // The timer is armed before the lookup starts, so a lookup that has begun always has one.
  std::weak_ptr<Once> weak = once;
  Timer timer = schedule(delayOfSeconds(timeout), [weak] {
    if (auto o = weak.lock()) o->fail(std::make_exception_ptr(fetchFailedError("timed out")));
  });
  {
    std::lock_guard lock(once->mutex);
    if (!once->settled) once->timer = std::move(timer);
  }
  std::stop_callback onStop(stop, [once] { once->fail(std::make_exception_ptr(Cancelled())); });

  OffPoolExecutor::shared().run([once, resolver, gate, host] {
    if (once->isSettled()) {
      gate->release();
      return;
    }
    std::vector<HostAddress> found;
    std::exception_ptr error;
    try {
      found = resolver->addresses(host);
    } catch (...) {
      error = std::current_exception();
    }
    // The slot goes back before the caller hears the answer, so a caller that got one can
    // count on the slot being free again.
    gate->release();
    if (error) {
      once->fail(error);
    } else {
      once->finish([&](auto& p) { p.set_value(std::move(found)); });
    }
  });

  return answer.get();
}

}  // namespace kivo
