#pragma once

#include <functional>
#include <memory>

namespace kivo {

// What relocks the notes and the application: the application stopped or started being the
// active one, or the computer or session went out of the user's hands (sleep, screens asleep,
// session switched away, screen locked, screen saver started).
enum class VaultLifecycleEvent { appResigned, appBecameActive, deviceLocked };

// Keeps an observation alive: events stop when it is destroyed.
class VaultLifecycleObservation {
 public:
  virtual ~VaultLifecycleObservation() = default;
};

// The system's events, delivered on the main thread. Each observe registers its own observer,
// so two observers of one source each get every event.
class VaultLifecycleSource {
 public:
  virtual ~VaultLifecycleSource() = default;
  virtual std::unique_ptr<VaultLifecycleObservation> observe(
      std::function<void(VaultLifecycleEvent)> handler) = 0;
};

}  // namespace kivo
