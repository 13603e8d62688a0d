#include "automation/net/https_fetcher.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <future>
#include <mutex>
#include <optional>
#include <vector>

#include "automation/net/fetch_errors.h"

namespace kivo {
namespace {

bool isRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

AutomationError unsupportedRedirect() {
  return fetchFailedError("redirected to an unsupported address");
}

// What a successful download hands back.
struct Downloaded {
  std::vector<std::uint8_t> body;
  std::optional<std::string> contentDisposition;
  DownloadURL finalURL;
};

// One fetch after the first guard check: runs the exchanges on an off-pool thread and settles
// the caller's promise exactly once, by the first of success, a failure found on the way, a
// timer, or cancellation. Timers hold it weakly.
class Download final : public FetchTransport::Receiver,
                       public std::enable_shared_from_this<Download> {
 public:
  Download(const HTTPSFetcher& fetcher, DownloadURL url, std::vector<HostAddress> addresses,
           FetchDeadline deadline)
      : transport_(fetcher.transport),
        lookup_(fetcher.lookup),
        maxBytes_(fetcher.maxBytes),
        maxRedirects_(fetcher.maxRedirects),
        idleTimeout_(std::max(fetcher.requestTimeout, 0.0)),
        deadline_(std::move(deadline)),
        current_(std::move(url)),
        addresses_(std::move(addresses)) {}

  std::future<Downloaded> result() { return promise_.get_future(); }

  void start() {
    {
      std::lock_guard lock(mutex_);
      if (finished_) return;  // cancelled before the start: no request is sent
      std::weak_ptr<Download> weak = weak_from_this();
      deadlineTimer_ = lookup_.schedule(delayOfSeconds(deadline_.remaining()), [weak] {
        if (auto self = weak.lock()) self->fail(fetchFailedError("timed out"));
      });
      lastActivity_ = deadline_.now();
      scheduleIdleCheck(idleTimeout_);
    }
    OffPoolExecutor::shared().run([self = shared_from_this()] { self->run(); });
  }

  void fail(const std::exception_ptr& error) {
    if (!settle()) return;
    promise_.set_exception(error);
  }
  template <class E>
  void fail(const E& error) {
    fail(std::make_exception_ptr(error));
  }

 private:
  // Marks the download finished; false when it already was. Stops the timers and the exchange.
  bool settle() {
    Timer deadline, idle;
    {
      std::lock_guard lock(mutex_);
      if (finished_) return false;
      finished_ = true;
      deadline = std::move(deadlineTimer_);
      idle = std::move(idleTimer_);
    }
    deadline.cancel();
    idle.cancel();
    stop_.request_stop();
    return true;
  }

  bool isFinished() {
    std::lock_guard lock(mutex_);
    return finished_;
  }

  // Records progress; false once the download is finished.
  bool touch() {
    std::lock_guard lock(mutex_);
    if (finished_) return false;
    lastActivity_ = deadline_.now();
    return true;
  }

  // Arms the idle timer for `delay`; when it finds progress since, it waits for the rest.
  // Called with the mutex held.
  void scheduleIdleCheck(double delay) {
    std::weak_ptr<Download> weak = weak_from_this();
    idleTimer_ = lookup_.schedule(delayOfSeconds(delay), [weak] {
      if (auto self = weak.lock()) self->checkIdle();
    });
  }

  void checkIdle() {
    {
      std::lock_guard lock(mutex_);
      if (finished_) return;
      const double silent = static_cast<double>(deadline_.now() - lastActivity_) / 1e9;
      if (silent < idleTimeout_) {
        scheduleIdleCheck(idleTimeout_ - silent);
        return;
      }
    }
    fail(fetchFailedError("timed out"));
  }

  void run() {
    try {
      exchangeAll();
    } catch (const AutomationError&) {
      fail(std::current_exception());
    } catch (const Cancelled&) {
      // Only our own stop request cancels a redirect lookup: the download is finished already.
      fail(std::current_exception());
    } catch (const std::exception& e) {
      fail(fetchFailedError(e.what()));
    }
    std::vector<std::uint8_t>().swap(body_);
  }

  void exchangeAll() {
    for (;;) {
      if (!touch()) return;
      redirectTo_.reset();
      response_.reset();
      const FetchTransport::Outcome outcome = transport_->exchange(
          {current_, addresses_, std::max(deadline_.remaining(), 0.001)}, *this, stop_.get_token());
      if (isFinished()) return;
      using Kind = FetchTransport::Outcome::Kind;
      switch (outcome.kind) {
        case Kind::timedOut:
          throw fetchFailedError("timed out");
        case Kind::refusedAddress:
          throw localAddressRefusal();
        case Kind::failed:
          throw fetchFailedError(outcome.description);
        case Kind::stopped:
          if (!redirectTo_) throw fetchFailedError("cancelled");
          break;
        case Kind::completed:
          break;
      }
      // Whatever answered must be an address we accept, the redirect hops' included.
      NetworkGuard::checkPeerAddress(outcome.peerAddress, lookup_.acceptedAddresses);
      if (redirectTo_) {
        follow(std::move(*redirectTo_));
        continue;
      }
      if (!response_) throw fetchFailedError("no response");
      if (body_.empty()) throw fetchFailedError("empty response");
      if (!settle()) return;
      promise_.set_value(Downloaded{std::move(body_), response_->contentDisposition, current_});
      return;
    }
  }

  void follow(DownloadURL target) {
    addresses_ =
        NetworkGuard::check(target.host, lookup_, deadline_.remaining(), stop_.get_token());
    current_ = std::move(target);
  }

  bool head(const FetchTransport::Head& head) override {
    if (!touch()) return false;
    if (isRedirect(head.status) && head.location) {
      if (++redirects_ > maxRedirects_) {
        fail(fetchFailedError("too many redirects"));
        return false;
      }
      std::optional<DownloadURL> target = current_.resolving(*head.location);
      if (!target) {
        fail(unsupportedRedirect());
        return false;
      }
      try {
        validateDownloadURL(*target);
      } catch (const AutomationError& e) {
        if (e.code() == ErrorCode::invalidURL) {
          fail(e);
        } else {
          fail(unsupportedRedirect());
        }
        return false;
      }
      redirectTo_ = std::move(*target);
      return false;  // the body of a redirect is never read
    }
    if (head.status < 200 || head.status > 299) {
      fail(fetchFailedError("HTTP " + std::to_string(head.status)));
      return false;
    }
    if (head.contentLength && *head.contentLength > maxBytes_) {
      fail(tooLarge());
      return false;
    }
    if (head.contentLength && *head.contentLength > 0)
      body_.reserve(static_cast<std::size_t>(*head.contentLength));
    response_ = head;
    return true;
  }

  bool data(std::string_view chunk) override {
    if (!response_ || !touch()) return false;
    if (maxBytes_ - static_cast<std::int64_t>(body_.size()) <
        static_cast<std::int64_t>(chunk.size())) {
      std::vector<std::uint8_t>().swap(body_);
      fail(tooLarge());
      return false;
    }
    // Same element type on both sides, so the copy is one block move, not a byte loop.
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(chunk.data());
    body_.insert(body_.end(), bytes, bytes + chunk.size());
    return true;
  }

  AutomationError tooLarge() const {
    return fetchFailedError("larger than " + byteCountText(maxBytes_));
  }

  const std::shared_ptr<FetchTransport> transport_;
  const HostLookup lookup_;
  const std::int64_t maxBytes_;
  const std::int64_t maxRedirects_;
  const double idleTimeout_;
  const FetchDeadline deadline_;

  std::mutex mutex_;  // guards the four below
  bool finished_ = false;
  Timer deadlineTimer_;
  Timer idleTimer_;
  std::uint64_t lastActivity_ = 0;

  std::promise<Downloaded> promise_;  // set once, by whoever finished the download
  std::stop_source stop_;

  // Touched only by the exchange thread.
  DownloadURL current_;
  std::vector<HostAddress> addresses_;
  std::vector<std::uint8_t> body_;
  std::optional<FetchTransport::Head> response_;
  std::optional<DownloadURL> redirectTo_;
  std::int64_t redirects_ = 0;
};

}  // namespace

double FetchDeadline::remaining() const {
  const std::uint64_t at = now();
  return end > at ? static_cast<double>(end - at) / 1e9 : 0;
}

std::uint64_t HTTPSFetcher::steadyNanoseconds() {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                        std::chrono::steady_clock::now().time_since_epoch())
                                        .count());
}

URLFetcher::Result HTTPSFetcher::fetch(const std::string& text, std::stop_token stop) const {
  std::optional<DownloadURL> url = DownloadURL::parse(text);
  if (!url) throw AutomationError(ErrorCode::invalidURL, "Invalid URL: " + text);
  validateDownloadURL(*url);
  const FetchDeadline deadline{
      now() + static_cast<std::uint64_t>(delayOfSeconds(totalTimeout).count()), now};
  throwIfCancelled(stop);

  std::vector<HostAddress> addresses;
  try {
    addresses = NetworkGuard::check(url->host, lookup, deadline.remaining(), stop);
  } catch (...) {
    throwIfCancelled(stop);
    throw;
  }

  auto download =
      std::make_shared<Download>(*this, std::move(*url), std::move(addresses), deadline);
  std::future<Downloaded> result = download->result();
  {
    std::stop_callback onStop(stop, [download] { download->fail(Cancelled()); });
    download->start();
    result.wait();
  }
  Downloaded downloaded = result.get();
  std::optional<std::string> filename = contentDispositionFilename(downloaded.contentDisposition);
  if (!filename) filename = urlPathFilename(downloaded.finalURL);
  return Result{std::move(downloaded.body), std::move(filename)};
}

}  // namespace kivo
