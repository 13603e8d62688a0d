// Request lines from any process of the user: every line either decodes into a request that
// writes and reads back unchanged, or gets the fixed usage reply with id 0.
#include <cstdint>
#include <string>
#include <string_view>

#include "automation/socket/app_socket_messages.h"
#include "fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kivo;
  const std::string_view line(reinterpret_cast<const char*>(data), size);
  const auto request = AppSocketRequest::decode(line);
  if (!request) {
    fuzz::check(appSocketLine(AppSocketResponse::unreadableRequest().jsonValue()) ==
                "{\"id\":0,\"error\":{\"code\":\"usage\",\"message\":\"The request could not be "
                "read\"}}\n");
    return 0;
  }
  const std::string written = appSocketLine(request->jsonValue());
  fuzz::check(written.find('\n') == written.size() - 1);
  fuzz::check(AppSocketRequest::decode(std::string_view(written).substr(0, written.size() - 1)) ==
              request);
  return 0;
}
