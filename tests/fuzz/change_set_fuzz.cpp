// Input: a change set's JSON form on the first line, the base text after it. Decoding and
// applying must never read outside the text, round-trip exactly, and produce the length the
// change set promises; offset conversions must agree both ways.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "foundation/change_set.h"
#include "foundation/text_offsets.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::size_t newline = input.find('\n');
  const std::string_view json = input.substr(0, newline);
  const std::string_view text = newline == std::string_view::npos ? "" : input.substr(newline + 1);

  for (std::size_t byte = 0; byte <= text.size() && byte < 4096; ++byte) {
    try {
      std::int64_t units = kivo::TextOffsets::utf16Offset(byte, text);
      if (!kivo::TextOffsets::isScalarBoundary(units, text)) std::abort();
      if (kivo::TextOffsets::utf8Offset(units, text) != static_cast<std::int64_t>(byte)) {
        std::abort();
      }
    } catch (const kivo::TextOffsetError&) {
    }
  }

  kivo::ChangeSet changeSet;
  try {
    changeSet = kivo::ChangeSet::decode(json);
  } catch (const kivo::ChangeSetDecodeError&) {
    return 0;
  }
  if (!(kivo::ChangeSet::decode(changeSet.encode()) == changeSet)) std::abort();
  try {
    const std::string result = changeSet.apply(text);
    const auto length = kivo::TextOffsets::utf16Offset(result.size(), result);
    if (length != changeSet.targetLength()) std::abort();
  } catch (const kivo::ChangeSetError&) {
  }
  return 0;
}
