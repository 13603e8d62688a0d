#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>

#include "db/observation_token.h"

namespace kivo {

// Whether the application is the active one, and word when it stops or starts being so. The
// desktop application implements it over its GUI's application state; tests and tools use
// ManualApplicationActivation. Handlers run on the main thread.
class ApplicationActivation {
 public:
  virtual ~ApplicationActivation() = default;
  virtual bool isActive() const = 0;
  virtual ObservationToken observeResignActive(std::function<void()> handler) = 0;
  virtual ObservationToken observeBecomeActive(std::function<void()> handler) = 0;
};

// Activation changed by hand; setActive calls the handlers of a change at once, on the
// calling thread.
class ManualApplicationActivation final : public ApplicationActivation {
 public:
  explicit ManualApplicationActivation(bool active = true);
  bool isActive() const override;
  ObservationToken observeResignActive(std::function<void()> handler) override;
  ObservationToken observeBecomeActive(std::function<void()> handler) override;

  void setActive(bool active);
  std::size_t observerCount() const;

 private:
  struct State {
    std::mutex mutex;
    bool active = true;
    int nextId = 0;
    std::map<int, std::function<void()>> resign;
    std::map<int, std::function<void()>> become;
  };
  ObservationToken add(std::map<int, std::function<void()>> State::*list,
                       std::function<void()> handler);
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace kivo
