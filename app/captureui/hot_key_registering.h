#pragma once

#include <cstdint>
#include <functional>

#include "foundation/error.h"

namespace kivo {

// Why the desktop did not take a global shortcut. The controller turns it into the sentence the
// settings pane shows.
class GlobalHotKeyError final : public Error {
 public:
  enum class Kind { taken, unavailable };
  explicit GlobalHotKeyError(Kind kind)
      : Error(kind == Kind::taken ? "taken" : "unavailable"), kind_(kind) {}
  Kind kind() const noexcept { return kind_; }

 private:
  Kind kind_;
};

// The one global shortcut of the process, as the desktop holds it.
class HotKeyRegistering {
 public:
  virtual ~HotKeyRegistering() = default;
  // Replaces any current registration; throws GlobalHotKeyError, after which nothing is held.
  // `handler` runs on the main thread, after the desktop's event was handled.
  virtual void registerHotKey(std::uint32_t keyCode, std::uint64_t modifiers,
                              std::function<void()> handler) = 0;
  virtual void unregister() noexcept = 0;
  // False where this desktop offers no way to a global shortcut at all.
  virtual bool isAvailable() const noexcept { return true; }
};

}  // namespace kivo
