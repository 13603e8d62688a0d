/*
 * A thread posts a numbered ping to the main loop and waits for the answer up to the threshold. If
 * none comes, it signals the main thread, whose handler records its own stack, and then waits on
 * for the late answer to learn how long the hang lasted. mutex_ guards the counters and the stop
 * flag, and is released while posting, sampling and calling onHang_.
 */
#include "diagnostics/hang_watchdog.h"

#include <execinfo.h>
#include <semaphore.h>
#include <signal.h>
#include <time.h>

#include <cstdio>
#include <memory>

namespace kivo {
namespace {

constexpr std::size_t kMaxSampled = 256;

// Filled by the sampling signal's handler on the main thread: async-signal-safe calls only.
struct Sample {
  void* addresses[kMaxSampled] = {};
  std::atomic<int> count{0};
  sem_t done;
  Sample() { ::sem_init(&done, 0, 0); }
};

// One instance serves the whole process. sampleMainThread() calls this before it sends the signal,
// so the handler finds the object already built.
Sample& sample() {
  static Sample instance;
  return instance;
}

int samplingSignal() { return SIGRTMIN + 4; }

void onSample(int) {
  // The signal can land between a failing call on the main thread and its check of errno, so the
  // value must survive the handler.
  int saved = errno;
  auto& s = sample();
  s.count = ::backtrace(s.addresses, static_cast<int>(kMaxSampled));
  ::sem_post(&s.done);
  errno = saved;
}

}  // namespace

HangWatchdog::HangWatchdog(Post post, OnHang onHang, DiagnosticsVersions versions,
                           std::chrono::milliseconds threshold)
    : post_(std::move(post)),
      onHang_(std::move(onHang)),
      versions_(std::move(versions)),
      threshold_(threshold) {}

HangWatchdog::~HangWatchdog() { stop(); }

void HangWatchdog::start() {
  if (thread_.joinable()) return;
  {
    std::lock_guard lock(mutex_);
    stopping_ = false;
  }
  mainThread_ = ::pthread_self();
  // The first backtrace call may load a library and allocate memory, which must not happen inside
  // the signal handler, so it is made here.
  void* warm[4];
  ::backtrace(warm, 4);
  struct sigaction action {};
  action.sa_handler = onSample;
  action.sa_flags = SA_RESTART;
  sigemptyset(&action.sa_mask);
  ::sigaction(samplingSignal(), &action, nullptr);
  thread_ = std::thread([this] { watch(); });
}

// Must not be called from onHang_, which runs on the watching thread: a thread cannot join itself.
// The join also waits for a running sample or callback.
void HangWatchdog::stop() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  if (thread_.joinable()) thread_.join();
}

std::vector<DiagnosticsRecord::Frame> HangWatchdog::sampleMainThread() {
  auto& s = sample();
  // Drains a post left by an earlier sample that came after its deadline; it would otherwise end
  // the wait below at once.
  while (::sem_trywait(&s.done) == 0) {
  }
  s.count = 0;
  if (::pthread_kill(mainThread_, samplingSignal()) != 0) return {};
  struct timespec deadline {};
  ::clock_gettime(CLOCK_REALTIME, &deadline);
  deadline.tv_sec += 1;
  // After EINTR the wait resumes against the same absolute deadline, so interruptions do not
  // extend the one second.
  while (::sem_timedwait(&s.done, &deadline) != 0) {
    if (errno != EINTR) return {};
  }
  // The first address is the sampling handler itself.
  int count = s.count.load();
  if (count <= 1) return {};
  return CrashHandler::framesFor(const_cast<const void* const*>(s.addresses + 1),
                                 static_cast<std::size_t>(count - 1));
}

void HangWatchdog::watch() {
  using Clock = std::chrono::steady_clock;
  std::unique_lock lock(mutex_);
  while (!stopping_) {
    const std::uint64_t ping = ++sent_;
    const auto sent = Clock::now();
    // The steady clock measures the duration, unaffected by clock changes; the wall clock only
    // dates the start of the hang.
    const auto sentWall = std::chrono::system_clock::now();
    lock.unlock();
    post_([this, ping, alive = std::weak_ptr<const bool>(alive_)] {
      if (alive.expired()) return;
      {
        std::lock_guard answer(mutex_);
        answered_ = std::max(answered_, ping);
      }
      changed_.notify_all();
    });
    lock.lock();
    auto answered = [&] { return stopping_ || answered_ >= ping; };
    if (!changed_.wait_for(lock, threshold_, answered)) {
      lock.unlock();
      auto frames = sampleMainThread();
      lock.lock();
      // This wait has no timeout: a hang that never ends gives no record, but stop() can still end
      // the wait through stopping_.
      changed_.wait(lock, answered);
      if (stopping_) break;
      double seconds = std::chrono::duration<double>(Clock::now() - sent).count();
      char text[32];
      std::snprintf(text, sizeof text, "%.3f", seconds);
      auto now = std::chrono::system_clock::now();
      DiagnosticsRecord record(DiagnosticsRecord::Kind::hang, now, sentWall, now,
                               versions_.appVersion, versions_.appBuild, versions_.osVersion,
                               {{"hangSeconds", text}},
                               {DiagnosticsRecord::CallStack{true, std::move(frames)}}, false);
      lock.unlock();
      if (onHang_) onHang_(std::move(record));
      lock.lock();
    }
    // A calm loop is asked again a little later.
    changed_.wait_for(lock, std::chrono::milliseconds(250), [&] { return stopping_; });
  }
}

}  // namespace kivo
