// Input: a render request or a render result as the export page would receive or send it; every
// input goes through both decoders. Each either refuses it with an EditorDecodingError or yields
// a value that holds what the strict reading promises and encodes back to itself; any other
// exception or a crash is a fault.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "editor/editor_decoding_error.h"
#include "editor/render_request.h"
#include "editor/theme.h"

namespace {

void require(bool condition) {
  if (!condition) std::abort();
}

void checkRequest(std::string_view input) {
  kivo::RenderRequest request;
  try {
    request = kivo::RenderRequest::decode(input);
  } catch (const kivo::EditorDecodingError&) {
    return;
  }
  require(kivo::validateThemeVariables(request.theme) == request.theme);
  require(request.typography.rejectedFonts().empty());
  if (request.attachmentSizes) {
    for (const auto& [name, size] : *request.attachmentSizes) require(size >= 0);
  }
  require(kivo::RenderRequest::decode(kivo::toJson(request).dump()) == request);
}

void checkResult(std::string_view input) {
  kivo::RenderResult result;
  try {
    result = kivo::RenderResult::decode(input);
  } catch (const kivo::EditorDecodingError&) {
    return;
  }
  require(kivo::RenderResult::decode(kivo::toJson(result).dump()) == result);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  checkRequest(input);
  checkResult(input);
  return 0;
}
