#include "ocr/application_activation.h"

#include <vector>

namespace kivo {

ManualApplicationActivation::ManualApplicationActivation(bool active) { state_->active = active; }

bool ManualApplicationActivation::isActive() const {
  std::lock_guard lock(state_->mutex);
  return state_->active;
}

ObservationToken ManualApplicationActivation::add(std::map<int, std::function<void()>> State::*list,
                                                  std::function<void()> handler) {
  std::lock_guard lock(state_->mutex);
  const int id = state_->nextId++;
  ((*state_).*list)[id] = std::move(handler);
  return ObservationToken([weak = std::weak_ptr<State>(state_), list, id] {
    if (auto state = weak.lock()) {
      std::lock_guard lock(state->mutex);
      ((*state).*list).erase(id);
    }
  });
}

ObservationToken ManualApplicationActivation::observeResignActive(std::function<void()> handler) {
  return add(&State::resign, std::move(handler));
}

ObservationToken ManualApplicationActivation::observeBecomeActive(std::function<void()> handler) {
  return add(&State::become, std::move(handler));
}

void ManualApplicationActivation::setActive(bool active) {
  std::vector<std::function<void()>> handlers;
  {
    std::lock_guard lock(state_->mutex);
    if (state_->active == active) return;
    state_->active = active;
    for (const auto& [id, handler] : active ? state_->become : state_->resign)
      handlers.push_back(handler);
  }
  for (const auto& handler : handlers) handler();
}

std::size_t ManualApplicationActivation::observerCount() const {
  std::lock_guard lock(state_->mutex);
  return state_->resign.size() + state_->become.size();
}

}  // namespace kivo
