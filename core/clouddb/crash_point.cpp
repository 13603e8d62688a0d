#include "clouddb/crash_point.h"

#include <signal.h>
#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <cstdlib>

#include "foundation/app_paths.h"
#include "foundation/log.h"

namespace kivo {

namespace {

[[noreturn]] void killThisProcess() {
  std::fflush(nullptr);
  ::kill(::getpid(), SIGKILL);
  ::_exit(137);  // not reached: SIGKILL cannot be caught
}

}  // namespace

struct CrashPoint::ProcessArming {
  std::mutex mutex;
  std::string label;
  Arming arming;
  bool fired = false;

  // Read once, at the first crash point the process makes.
  static ProcessArming* get() {
    static ProcessArming* const arming = []() -> ProcessArming* {
      if (!AppPaths::isTestRun()) return nullptr;
      const char* text = std::getenv(environmentVariable);
      if (text == nullptr || *text == '\0') return nullptr;
      auto parsed = parseEnvironment(text);
      if (!parsed) {
        Log::of("cloudkit")
            .error(std::string(environmentVariable) +
                   " is not <label>:<count>:kill and is ignored: " + text);
        return nullptr;
      }
      auto* made = new ProcessArming;  // lives as long as the process
      made->label = std::move(parsed->first);
      made->arming = parsed->second;
      return made;
    }();
    return arming;
  }

  void hit(std::string_view hitLabel) {
    if (hitLabel != label) return;
    std::unique_lock lock(mutex);
    if (fired) return;
    if (arming.remaining > 0) {
      --arming.remaining;
      return;
    }
    fired = true;
    killThisProcess();
  }
};

CrashPoint::CrashPoint() : inert_(false), processArming_(ProcessArming::get()) {}

CrashPoint::CrashPoint(Inert) : inert_(true), processArming_(ProcessArming::get()) {}

const std::shared_ptr<CrashPoint>& CrashPoint::disabled() {
  static const std::shared_ptr<CrashPoint> point(new CrashPoint(Inert{}));
  return point;
}

std::optional<std::pair<std::string, CrashPoint::Arming>> CrashPoint::parseEnvironment(
    std::string_view text) {
  constexpr std::string_view kKill = ":kill";
  if (text.size() <= kKill.size() || text.substr(text.size() - kKill.size()) != kKill)
    return std::nullopt;
  text.remove_suffix(kKill.size());
  const std::size_t colon = text.rfind(':');
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  const std::string_view count = text.substr(colon + 1);
  Arming arming{0, Mode::kill};
  auto [end, error] = std::from_chars(count.data(), count.data() + count.size(), arming.remaining);
  if (count.empty() || error != std::errc() || end != count.data() + count.size())
    return std::nullopt;
  return std::make_pair(std::string(text.substr(0, colon)), arming);
}

void CrashPoint::arm(const std::string& label, std::int64_t count, Mode mode) {
  std::lock_guard lock(mutex_);
  armed_.insert_or_assign(label, Arming{count, mode});
}

void CrashPoint::hit(std::string_view label) {
  if (processArming_ != nullptr) processArming_->hit(label);
  if (inert_) return;
  std::unique_lock lock(mutex_);
  recorded_.emplace_back(label);
  auto found = armed_.find(label);
  if (found == armed_.end()) return;
  if (found->second.remaining > 0) {
    --found->second.remaining;
    return;
  }
  const Mode mode = found->second.mode;
  armed_.erase(found);
  lock.unlock();
  if (mode == Mode::kill) killThisProcess();
  throw CrashInjected(std::string(label));
}

std::vector<std::string> CrashPoint::recordedLabels() const {
  std::lock_guard lock(mutex_);
  return recorded_;
}

}  // namespace kivo
