#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <utility>
#include <vector>

#include "db/observation_token.h"

namespace kivo {

// The token of a registered handler; ids come from one counter per owner, start at 1 and are
// never reused.
struct HandlerToken {
  std::int64_t id = 0;
  bool operator==(const HandlerToken&) const = default;
};

// An ordered list of handlers, run in registration order on the main thread.
template <class... Args>
class HandlerList {
 public:
  using Handler = std::function<void(Args...)>;

  void add(HandlerToken token, Handler handler) {
    entries_.emplace_back(token, std::move(handler));
  }
  void remove(HandlerToken token) {
    std::erase_if(entries_, [&](const auto& entry) { return entry.first == token; });
  }
  // Runs a snapshot, so a handler that registers another does not disturb this run.
  void run(Args... args) const {
    auto snapshot = entries_;
    for (const auto& [token, handler] : snapshot) handler(args...);
  }

 private:
  std::vector<std::pair<HandlerToken, Handler>> entries_;
};

// Observers of a model's observable fields, told after a field took a new value.
class ChangeObservers {
 public:
  using Map = std::map<std::int64_t, std::function<void()>>;

  // A token may outlive the model; ending it then does nothing.
  ObservationToken observe(std::function<void()> onChange) {
    const std::int64_t id = ++nextId_;
    observers_->emplace(id, std::move(onChange));
    return ObservationToken([weak = std::weak_ptr<Map>(observers_), id] {
      if (auto observers = weak.lock()) observers->erase(id);
    });
  }
  void notify() const {
    auto snapshot = *observers_;
    for (const auto& [id, observer] : snapshot) observer();
  }

 private:
  std::int64_t nextId_ = 0;
  std::shared_ptr<Map> observers_ = std::make_shared<Map>();
};

}  // namespace kivo
