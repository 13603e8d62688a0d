#include "capture/capture_lock_guard.h"

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

namespace kivo {
namespace {

// One guard's lock handling: once it succeeded the capture's files are gone, and later locks of
// the note find nothing left to do.
struct Handling {
  std::mutex mutex;
  CaptureLockGuard::LockHandling run;
  bool cleaned = false;

  void operator()() {
    std::lock_guard lock(mutex);
    if (cleaned) return;
    if (run) run();
    cleaned = true;
  }
};

struct Registry {
  std::mutex mutex;
  // Shared, so that a guard going away while a lock runs its handling stays safe.
  std::map<std::string, std::vector<std::pair<const CaptureLockGuard*, std::shared_ptr<Handling>>>>
      guards;
};

Registry& registry() {
  static Registry* shared = new Registry;
  return *shared;
}

}  // namespace

CaptureLockGuard::CaptureLockGuard(std::string noteId, LockHandling handleLock)
    : noteId_(std::move(noteId)) {
  auto handling = std::make_shared<Handling>();
  handling->run = std::move(handleLock);
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  r.guards[noteId_].emplace_back(this, std::move(handling));
}

CaptureLockGuard::~CaptureLockGuard() {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  auto found = r.guards.find(noteId_);
  if (found == r.guards.end()) return;
  std::erase_if(found->second, [this](const auto& entry) { return entry.first == this; });
  if (found->second.empty()) r.guards.erase(found);
}

void CaptureLockGuard::noteWillLock(const std::string& noteId) {
  std::vector<std::shared_ptr<Handling>> handlings;
  {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    auto found = r.guards.find(noteId);
    if (found != r.guards.end())
      for (const auto& entry : found->second) handlings.push_back(entry.second);
  }
  for (const auto& handling : handlings) (*handling)();
}

}  // namespace kivo
