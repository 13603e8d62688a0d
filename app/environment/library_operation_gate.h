#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <utility>
#include <vector>

namespace kivo {

// Counts the library-wide operations now running (backups, restores, sync actions, imports of
// opened files); menus and models refuse a second one while the count is above 0. Main thread.
class LibraryOperationGate {
 public:
  using Token = std::uint64_t;

  std::int64_t active() const noexcept { return active_; }

  void begin() { setActive(active_ + 1); }
  // An end without its begin leaves 0 and tells nobody.
  void end() { setActive(std::max<std::int64_t>(active_ - 1, 0)); }
  // Observers hear only a change of the count.
  void setActive(std::int64_t value) {
    value = std::max<std::int64_t>(value, 0);
    if (value == active_) return;
    active_ = value;
    // A copy: an observer may stop observing from inside its call.
    const auto observers = observers_;
    for (const auto& [token, handler] : observers) handler();
  }

  Token observe(std::function<void()> handler) {
    observers_.emplace_back(++lastToken_, std::move(handler));
    return lastToken_;
  }
  void stopObserving(Token token) {
    std::erase_if(observers_, [token](const auto& entry) { return entry.first == token; });
  }

 private:
  std::int64_t active_ = 0;
  Token lastToken_ = 0;
  std::vector<std::pair<Token, std::function<void()>>> observers_;
};

}  // namespace kivo
