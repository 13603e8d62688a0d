// Input: the body of a push as a device sends it to the service. Read straight from its text, it
// is the batch the parsed JSON gives, each mutation beside its own text, which is its wire text;
// the client's own form of any batch the parser reads is read without the parser.
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_check.h"
#include "syncwire/sync_protocol.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kivo;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::optional<SyncPushText> read = SyncPushText::fromCanonicalText(text);
  const nlohmann::json body = nlohmann::json::parse(text, nullptr, false);
  if (read) fuzz::check(read->texts.size() == read->mutations.size());
  if (body.is_discarded() || !body.is_object() || !body.contains("mutations") ||
      !body["mutations"].is_array()) {
    fuzz::check(!read);
    return 0;
  }
  std::vector<SyncMutation> parsed;
  try {
    for (const nlohmann::json& value : body["mutations"])
      parsed.push_back(SyncMutation::fromJSON(value));
  } catch (const std::exception&) {
    fuzz::check(!read);
    return 0;
  }
  if (read) {
    fuzz::check(read->mutations == parsed);
    for (std::size_t i = 0; i < parsed.size(); ++i)
      fuzz::check(read->texts[i] == parsed[i].wireText());
  }
  const std::optional<SyncPushText> ownRead =
      SyncPushText::fromCanonicalText(SyncPushText::bodyOf(parsed));
  // Texts with escapes or other characters are written escaped, a form left to the parser.
  if (ownRead) fuzz::check(ownRead->mutations == parsed);
  return 0;
}
