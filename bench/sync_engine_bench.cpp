// A push of 1,000 changed notes through SyncEngine::run (preparing, sealing and queueing them,
// ten signed push requests, recording every acceptance, pulling the accepted entities back and
// settling them) beside bare POSTs of the same ten request bodies to the test service's echo
// route over the same HTTPS client, against one local sync service, sampled alternately in one
// run (--benchmark_filter=SyncEngine; ratio = engine run / bare POSTs).
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "http/https_client.h"
#include "paired_samples.h"
#include "sync/own_sync_service.h"
#include "sync/sync_test_service.h"
#include "syncengine/engine_fixture.h"
#include "test_support/temp_dir.h"

namespace {

using namespace kivo;

constexpr int kNotes = 1'000;

Timestamp at(std::int64_t seconds) {
  return Timestamp(std::chrono::seconds(1'765'000'000 + seconds));
}

void BM_SyncEnginePushThousandChangedNotes(benchmark::State& state) {
  test::OwnSyncService own("kivo-sync-engine-bench");
  test::SyncTestService service;
  test::EngineAccount account(service);
  test::TempDir folder;
  test::EngineLibrary library(service, account.join(folder.path() / "Library"));
  std::vector<std::string> ids;
  for (int i = 0; i < kNotes; ++i)
    ids.push_back(library.store.createNote("Note " + std::to_string(i) + "\n\nfirst", at(i)).id);
  library.engine->run();
  library.transport->takePushBodies();

  const nlohmann::json ready = nlohmann::json::parse(test::fixtureFile("service.json"));
  const std::string echo = service.url() + "/test/echo";
  const std::string token = "X-Kivo-Control-Token: " + ready.at("controlToken").get<std::string>();
  HttpsClient client(service.clientOptions());

  std::vector<double> engine, bare;
  std::int64_t uploaded = 0;
  int round = 0;
  std::vector<std::string> bodies;
  for (auto _ : state) {
    for (int sample = 0; sample < bench::sampleCount(); ++sample) {
      ++round;
      for (int i = 0; i < kNotes; ++i)
        library.store.commitText(ids[i],
                                 "Note " + std::to_string(i) + "\n\nround " + std::to_string(round),
                                 *library.store.revision(ids[i]), at(kNotes + round), false);
      const auto runEngine = [&] {
        engine.push_back(bench::millisecondsOf([&] { uploaded = library.engine->run().uploaded; }));
      };
      // The bodies of the previous round when the echo goes first: they are as large.
      const auto postBodies = [&] {
        bare.push_back(bench::millisecondsOf([&] {
          for (const std::string& body : bodies) {
            HttpsRequest request;
            request.url = echo;
            request.method = "POST";
            request.headers = {"Content-Type: application/json", token};
            request.body = body;
            request.maxResponseBytes = 65'536;
            if (client.perform(request).status != 200) state.SkipWithError("the echo failed");
          }
        }));
      };
      if (sample % 2 == 1) {
        postBodies();
        runEngine();
        bodies = library.transport->takePushBodies();
      } else {
        runEngine();
        bodies = library.transport->takePushBodies();
        postBodies();
      }
      if (uploaded != kNotes) state.SkipWithError("the run did not push every note");
    }
  }
  bench::report(state, engine, bare, static_cast<std::size_t>(uploaded));
}
BENCHMARK(BM_SyncEnginePushThousandChangedNotes)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
