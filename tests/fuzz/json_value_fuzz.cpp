// JSON from MCP clients and the tool's input: parsing any bytes either gives a value whose
// compact text reads back to the same text, or fails with an "Invalid JSON at byte" error.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "automation/base/json_value.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  kivo::JSONValue value;
  try {
    value = kivo::JSONValue::parse(input);
  } catch (const kivo::JSONValue::ParseError& error) {
    if (std::string_view(error.what()).rfind("Invalid JSON at byte ", 0) != 0) std::abort();
    return 0;
  }
  for (const bool sorted : {false, true}) {
    const std::string text = value.compactText(sorted);
    const std::string again = kivo::JSONValue::parse(text).compactText(sorted);
    if (again != text) std::abort();
  }
  return 0;
}
