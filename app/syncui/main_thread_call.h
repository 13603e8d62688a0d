#pragma once

#include <chrono>
#include <exception>
#include <future>
#include <memory>
#include <type_traits>
#include <utility>

#include "foundation/error.h"
#include "foundation/main_executor.h"

namespace kivo {

// Runs `task` on the main thread and waits for its result or exception; at once when called
// there. Cancelled when `alive` expires before the task ran, or when the main thread dropped it
// (it quit), so that a sync thread never waits for a main thread that is gone.
template <class F>
std::invoke_result_t<F&> callOnMain(MainExecutor& main, const std::weak_ptr<void>& alive, F task) {
  using Result = std::invoke_result_t<F&>;
  if (main.isCurrent()) {
    if (alive.expired()) throw Cancelled();
    return task();
  }
  auto promise = std::make_shared<std::promise<Result>>();
  auto future = promise->get_future();
  // Only the task holds the promise: a task dropped unrun breaks it, which the wait below
  // sees as its answer, and a task that ran is never taken for one that was dropped.
  MainExecutor::postIfPresent(main.presence(), main, [promise = std::move(promise), alive, &task] {
    try {
      // Checked on the main thread, where the owner ends: a task that runs sees it alive.
      if (alive.expired()) throw Cancelled();
      if constexpr (std::is_void_v<Result>) {
        task();
        promise->set_value();
      } else {
        promise->set_value(task());
      }
    } catch (...) {
      promise->set_exception(std::current_exception());
    }
  });
  while (future.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready) {
    // The task may have answered since the wait timed out: its answer counts.
    if (alive.expired() && future.wait_for(std::chrono::seconds(0)) != std::future_status::ready)
      throw Cancelled();
  }
  try {
    return future.get();
  } catch (const std::future_error&) {
    throw Cancelled();
  }
}

}  // namespace kivo
