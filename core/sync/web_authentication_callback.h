#pragma once

#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <variant>

#include "foundation/error.h"
#include "foundation/main_executor.h"

namespace kivo {

// The person closed the sign-in page without finishing it.
class WebAuthenticationCancelled : public Cancelled {
 public:
  WebAuthenticationCancelled() = default;
};

// How the end of a browser sign-in reaches the sign-in flow: whoever runs the page calls the
// completion with the callback link or an error, from any thread, and the handler gets one
// result later, on the main thread.
struct WebAuthenticationCallback {
  WebAuthenticationCallback() = delete;

  // The callback link, or the error that ended the sign-in.
  using Result = std::variant<std::string, std::exception_ptr>;
  using Handler = std::function<void(Result)>;
  using Completion =
      std::function<void(std::optional<std::string> callbackURL, std::exception_ptr error)>;

  // A completion that keeps `handler` as long as it exists itself. An error wins over a link;
  // neither is WebAuthenticationCancelled. The handler is posted to `executor` and never runs
  // inside the completion call; a call after the executor is gone is dropped. Every call gives
  // one handler call: a second or late result is for the handler to judge.
  static Completion completion(MainExecutor& executor, Handler handler);
};

}  // namespace kivo
