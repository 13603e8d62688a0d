// A push's body as the client writes it, read the way the sync server reads it (each mutation
// straight from the text, checked by the wire rules, its text digested), beside the JSON
// parser's tree of the same body alone, sampled alternately in one run (ratio = reading / the
// parser's tree, which the server built before, then wrote each mutation out and read it
// again). Bodies of 1 and 100 mutations of 600 bytes of ciphertext.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "crypto/digest.h"
#include "foundation/uuid_v7.h"
#include "paired_samples.h"
#include "syncwire/sync_protocol.h"
#include "syncwire/sync_wire.h"

namespace {

using namespace kivo;

// Bodies a sample, a one-mutation push's number; fewer of larger ones.
constexpr int kBodies = 2000;

void BM_PushBodyRead(benchmark::State& state) {
  const auto count = static_cast<int>(state.range(0));
  const int bodies = std::max(20, kBodies / count);
  std::vector<SyncMutation> mutations;
  for (int i = 0; i < count; ++i)
    mutations.push_back(
        SyncMutation::make(newUUIDv7(std::chrono::system_clock::now()), SyncEntityType::note,
                           newUUIDv7(std::chrono::system_clock::now()), 41, false,
                           SyncWire::base64URLEncode(std::string(600, 's')), std::nullopt, {}));
  const std::string body = SyncPushText::bodyOf(mutations);
  std::size_t sink = 0;
  std::vector<double> read, parsed;
  for (auto _ : state) {
    for (int i = 0, n = bench::sampleCount(); i < n; ++i) {
      read.push_back(bench::millisecondsOf([&] {
        for (int b = 0; b < bodies; ++b) {
          const std::optional<SyncPushText> push = SyncPushText::fromCanonicalText(body);
          if (!push) state.SkipWithError("the client's body was not read directly");
          for (std::size_t m = 0; push && m < push->mutations.size(); ++m) {
            SyncMutation::validate(push->mutations[m]);
            sink += sha256Hex(push->texts[m]).size();
          }
        }
      }));
      parsed.push_back(bench::millisecondsOf([&] {
        for (int b = 0; b < bodies; ++b)
          sink += nlohmann::ordered_json::parse(body)["mutations"].size();
      }));
    }
  }
  benchmark::DoNotOptimize(sink);
  bench::report(state, read, parsed, static_cast<std::size_t>(count));
}
BENCHMARK(BM_PushBodyRead)->Arg(1)->Arg(100)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
