#include "sync/web_authentication_callback.h"

#include <memory>
#include <utility>

namespace kivo {

WebAuthenticationCallback::Completion WebAuthenticationCallback::completion(MainExecutor& executor,
                                                                            Handler handler) {
  auto shared = std::make_shared<Handler>(std::move(handler));
  return [presence = executor.presence(), target = &executor, shared](
             std::optional<std::string> callbackURL, std::exception_ptr error) {
    Result result;
    if (error)
      result = std::move(error);
    else if (!callbackURL)
      result = std::make_exception_ptr(WebAuthenticationCancelled());
    else
      result = std::move(*callbackURL);
    MainExecutor::postIfPresent(presence, *target,
                                [shared, result = std::move(result)] { (*shared)(result); });
  };
}

}  // namespace kivo
