#pragma once

#include <chrono>
#include <filesystem>
#include <string_view>

#include "automation/socket/app_socket_messages.h"
#include "automation/base/automation_context.h"
#include "automation/base/automation_error.h"

namespace kivo {

// One request to the application that serves a library, over a connection of its own.
struct AppSocketClient {
  AppSocketClient() = delete;

  static constexpr std::string_view notRunningMessage =
      "Kivo Notes is not running with this library";
  static constexpr std::string_view timeoutMessage = "Kivo Notes did not answer in time";

  // Connects within connectTimeout, checks that the peer is this user, writes the request and
  // reads the reply within ioTimeout. The reply's error object is returned, not thrown; every
  // failure of the exchange itself throws AutomationError (app_unavailable or internal).
  static AppSocketResponse send(const AppSocketRequest& request,
                                const std::filesystem::path& library,
                                const std::filesystem::path& caches,
                                std::chrono::milliseconds connectTimeout,
                                std::chrono::milliseconds ioTimeout);
  // No application serves the library (as opposed to every other failure).
  static bool isNotRunning(const AutomationError& error);
  // The caches folder of the context's user, under which long socket paths are hashed.
  static std::filesystem::path cachesFolder(const AutomationContext& context);
};

}  // namespace kivo
