// ENEX exports come from anywhere: any bytes read without failing, and what the reader holds
// stays within its limits. Values are valid UTF-8, bodies and resources respect their byte
// limits, and the resources accepted from one file never pass the run budget.
#include <cstdint>
#include <string>
#include <string_view>

#include "foundation/utf8.h"
#include "fuzz_check.h"
#include "importing/enex_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view document(reinterpret_cast<const char*>(data), size);
  const kivo::ENEXLimits limits{64, 100, 256};
  std::int64_t accepted = 0;
  kivo::ENEXReader reader(limits, kivo::decodeENEXBase64, [&](kivo::ENEXNote note) {
    using kivo::detail::isValidUtf8;
    for (const std::string* value : {&note.title, &note.created, &note.updated, &note.sourceURL})
      kivo::fuzz::check(isValidUtf8(*value) && value->size() <= 65'535 + size);
    for (const std::string& tag : note.tags) kivo::fuzz::check(isValidUtf8(tag) && !tag.empty());
    kivo::fuzz::check(note.content.size() <= 256);
    for (const kivo::ENEXResource& resource : note.resources) {
      if (!resource.data) continue;
      kivo::fuzz::check(resource.data->size() <= 64);
      accepted += static_cast<std::int64_t>(resource.data->size());
    }
    return true;
  });
  reader.parserMemory = 1 << 20;
  reader.parse(document);
  // A note cut off by an error took its accepted resources along.
  kivo::fuzz::check(accepted <= reader.decodedTotal() && reader.decodedTotal() <= 100);
  kivo::fuzz::check(!(reader.tooDeep() && reader.notEnex()));
  return 0;
}
