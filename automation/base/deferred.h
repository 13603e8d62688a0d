#pragma once

#include <concepts>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace kivo {

// A value given outright, or one worked out from the system the first time it is read (once, on
// whichever thread reads first), so that a command that never reads it never pays for it. Reads
// like a const T; copies share what was worked out.
template <typename T>
class Deferred {
 public:
  Deferred() : Deferred(T{}) {}
  // Implicit, like the conversions below: it stands in for a plain T.
  template <typename U>
    requires(!std::same_as<std::remove_cvref_t<U>, Deferred> && std::constructible_from<T, U &&>)
  Deferred(U&& value)
      : state_(std::make_shared<State>()) {
    state_->value.emplace(std::forward<U>(value));
  }

  // `make` runs at the first read; what it throws reaches that read, and the next one tries again.
  static Deferred computed(std::function<T()> make) {
    auto state = std::make_shared<State>();
    state->make = std::move(make);
    return Deferred(std::move(state));
  }

  const T& get() const {
    State& state = *state_;
    if (state.make) std::call_once(state.once, [&] { state.value.emplace(state.make()); });
    return *state.value;
  }
  operator const T&() const { return get(); }
  // A text reads as a view too, as the std::string it stands in for does.
  operator std::string_view() const
    requires std::same_as<T, std::string>
  {
    return get();
  }

  friend bool operator==(const Deferred& a, const T& b) { return a.get() == b; }

 private:
  struct State {
    std::once_flag once;
    std::function<T()> make;
    std::optional<T> value;
  };
  explicit Deferred(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

}  // namespace kivo
