#pragma once

#include <chrono>
#include <exception>
#include <future>
#include <memory>
#include <string>

#include "environment/app_environment.h"
#include "foundation/error.h"
#include "syncui/main_thread_call.h"

namespace kivo {

// Unlocks the environment's vault from a sync thread and waits for the answer; the unlock's
// error passes on, and Cancelled once `alive` expired.
inline void unlockVaultFromSync(AppEnvironment& environment, const std::weak_ptr<void>& alive,
                                const std::string& password) {
  auto promise = std::make_shared<std::promise<void>>();
  auto unlocked = promise->get_future();
  callOnMain(environment.main(), alive, [&] {
    environment.vault().unlock(password, [promise](std::exception_ptr error) {
      if (error)
        promise->set_exception(error);
      else
        promise->set_value();
    });
  });
  while (unlocked.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready) {
    if (alive.expired()) throw Cancelled();
  }
  unlocked.get();
}

}  // namespace kivo
