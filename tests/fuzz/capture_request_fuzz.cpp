// Input: the bytes of a "request.json" as another program may leave it in the capture inbox.
// Decoding must never crash; a decoded request must survive its own encoding, and one that
// passes the rules must hold only names that stay inside its item folder.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "captureinbox/capture_request.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const auto request = kivo::CaptureRequest::fromJson(bytes);
  if (!request) return 0;
  if (kivo::CaptureRequest::fromJson(request->json()) != request) std::abort();
  if (request->validationFailure()) return 0;
  if (!kivo::CaptureRequest::isCanonicalID(request->itemId)) std::abort();
  if (request->files.size() > kivo::CaptureRequest::maxFiles) std::abort();
  for (const auto& name : request->files)
    if (name.find('/') != std::string_view::npos || name == "." || name == ".." || name.empty())
      std::abort();
  return 0;
}
