// Input: the body of a pull answer as the service sends it. Reading ends in a page that
// follows the position it was asked from, or in invalidResponse; an accepted page encodes and
// reads back to itself and its sequences rise strictly up to its cursor. Read from its text it
// is the page the parsed JSON gives, and its own text is read without the parser.
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>

#include "fuzz_check.h"
#include "sync/http_sync_transport.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kivo;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const nlohmann::json answer = nlohmann::json::parse(text, nullptr, false);
  if (answer.is_discarded()) return 0;
  std::optional<SyncPullResult> parsed;
  try {
    parsed = HTTPSyncTransport::decodeAnswer<SyncPullResult>(answer);
  } catch (const SyncHTTPError&) {
  }
  try {
    fuzz::check(HTTPSyncTransport::decodeAnswerText<SyncPullResult>(text) == parsed);
  } catch (const SyncHTTPError& e) {
    fuzz::check(!parsed && e.kind() == SyncHTTPError::Kind::invalidResponse);
  }
  if (parsed) fuzz::check(SyncPullResult::fromCanonicalText(parsed->toJSON().dump()) == parsed);
  for (const std::int64_t after : {std::int64_t{0}, std::int64_t{2}}) {
    try {
      const SyncPullResult page = HTTPSyncTransport::decodeAnswer<SyncPullResult>(answer);
      HTTPSyncTransport::checkPullPage(after, page);
      fuzz::check(HTTPSyncTransport::decodeAnswer<SyncPullResult>(
                      nlohmann::json::parse(page.toJSON().dump())) == page);
      std::int64_t previous = after;
      for (const SyncEntity& change : page.changes) {
        fuzz::check(change.sequence > previous && change.sequence <= page.cursor);
        previous = change.sequence;
      }
      fuzz::check(page.cursor == previous && page.changes.size() <= 500);
    } catch (const SyncHTTPError& e) {
      fuzz::check(e.kind() == SyncHTTPError::Kind::invalidResponse);
    }
  }
  return 0;
}
