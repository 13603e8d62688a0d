#include "backupui/open_files_socket.h"

#include "automation/socket/app_socket_client.h"
#include "foundation/log.h"

namespace kivo {
namespace fs = std::filesystem;

namespace {

// "scheme:" before any slash: a link, which goes its own way.
bool isLink(const std::string& item) {
  const std::size_t colon = item.find(':');
  return colon != std::string::npos && colon > 0 && item.find('/') > colon;
}

}  // namespace

bool handFilesToRunningApplication(const std::vector<std::string>& items, const fs::path& library) {
  if (items.empty()) return false;
  AppSocketRequest request;
  request.id = 1;
  request.method = "openFiles";
  request.paths.emplace();
  for (const std::string& item : items) {
    if (isLink(item)) return false;
    std::error_code error;
    const fs::path absolute = fs::absolute(item, error);
    if (error) return false;
    request.paths->push_back(absolute.lexically_normal().string());
  }
  try {
    const AppSocketResponse response = AppSocketClient::send(
        request, library, AppSocketClient::cachesFolder(AutomationContext::productionContext()),
        std::chrono::seconds(2), std::chrono::seconds(10));
    if (response.error) {
      Log::of("app").notice("the running application refused the opened files: " +
                            response.error->message);
      return false;
    }
    return true;
  } catch (const std::exception&) {
    return false;  // none runs: this launch opens the library itself
  }
}

}  // namespace kivo
