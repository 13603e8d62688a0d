#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "db/observation_token.h"

namespace kivo {

// The observers of one model: each is told which property really changed. Observers may add
// or end observations while they are told; one added is told from the next change on, one
// ended is not told again. A model's views subscribe through this.
template <class Property>
class PropertyObservers {
 public:
  using Observer = std::function<void(Property)>;

  ObservationToken observe(Observer observer) {
    const std::int64_t id = ++state_->nextId;
    state_->observers.emplace_back(id, std::move(observer));
    return ObservationToken([weak = std::weak_ptr<State>(state_), id] {
      if (auto state = weak.lock())
        std::erase_if(state->observers, [&](const auto& entry) { return entry.first == id; });
    });
  }

  // An observer told earlier may end another's observation (its view closes): that one is not
  // told any more, since whatever it captured may be gone.
  void notify(Property property) const {
    const std::shared_ptr<State> state = state_;
    const auto observers = state->observers;
    for (const auto& [id, observer] : observers) {
      const bool observing = std::any_of(state->observers.begin(), state->observers.end(),
                                         [id = id](const auto& entry) { return entry.first == id; });
      if (observing) observer(property);
    }
  }

  // Stores `value` in `field`; observers hear of it only when it differs from what was there.
  template <class T, class U>
  bool assign(T& field, U&& value, Property property) const {
    const bool changed = !(field == value);
    field = std::forward<U>(value);
    if (changed) notify(property);
    return changed;
  }

 private:
  struct State {
    std::int64_t nextId = 0;
    std::vector<std::pair<std::int64_t, Observer>> observers;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace kivo
