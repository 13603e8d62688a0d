// Input: the body of a push answer to two known mutations. Reading ends in one result per
// mutation, in order, each accepted one carrying exactly the mutation sent, or in
// invalidResponse. Read from its text it is the answer the parsed JSON gives, and its own text
// is read without the parser.
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>
#include <vector>

#include "fuzz_check.h"
#include "sync/http_sync_transport.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kivo;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const nlohmann::json answer = nlohmann::json::parse(text, nullptr, false);
  if (answer.is_discarded()) return 0;
  // The mutations of the seeds.
  const std::vector<SyncMutation> sent = {
      SyncMutation::make("m-1", SyncEntityType::note, "note-1", 0, false, "b25l", std::nullopt, {}),
      SyncMutation::make("m-2", SyncEntityType::tagPreference, "tag-1", 3, true, std::nullopt,
                         std::nullopt, {})};
  std::optional<SyncPushResult> parsed;
  try {
    parsed = HTTPSyncTransport::decodeAnswer<SyncPushResult>(answer);
  } catch (const SyncHTTPError&) {
  }
  try {
    fuzz::check(HTTPSyncTransport::decodeAnswerText<SyncPushResult>(text) == parsed);
  } catch (const SyncHTTPError& e) {
    fuzz::check(!parsed && e.kind() == SyncHTTPError::Kind::invalidResponse);
  }
  if (parsed) fuzz::check(SyncPushResult::fromCanonicalText(parsed->toJSON().dump()) == parsed);
  try {
    const SyncPushResult result = HTTPSyncTransport::decodeAnswer<SyncPushResult>(answer);
    HTTPSyncTransport::checkPushAnswer(sent, result);
    fuzz::check(result.results.size() == sent.size());
    for (std::size_t i = 0; i < sent.size(); ++i) {
      fuzz::check(result.results[i].mutationId == sent[i].mutationId);
      if (result.results[i].status == SyncMutationResult::Status::accepted)
        fuzz::check(result.results[i].entity && result.results[i].entity->mutation == sent[i]);
    }
    fuzz::check(HTTPSyncTransport::decodeAnswer<SyncPushResult>(
                    nlohmann::json::parse(result.toJSON().dump())) == result);
  } catch (const SyncHTTPError& e) {
    fuzz::check(e.kind() == SyncHTTPError::Kind::invalidResponse);
  }
  return 0;
}
