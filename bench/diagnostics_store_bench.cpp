#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include "diagnostics/diagnostics_store.h"
#include "foundation/durable_file.h"
#include "paired_samples.h"
#include "synced_file.h"

using namespace kivo;
using kivo::bench::AlternatingTimes;
using kivo::bench::BenchFolder;

namespace {

DiagnosticsRecord crashRecord() {
  DiagnosticsRecord record;
  record.kind = DiagnosticsRecord::Kind::crash;
  record.receivedAt = std::chrono::system_clock::now();
  record.appVersion = "1.4";
  record.osVersion = "Linux 6.1.0 (bookworm)";
  record.facts = {{"signal", "11"}, {"terminationReason", "Namespace SIGNAL, Code 11"}};
  DiagnosticsRecord::CallStack stack{true, {}};
  for (int i = 0; i < 200; ++i) {
    DiagnosticsRecord::Frame frame;
    frame.depth = i;
    frame.binaryName = "libkivo_core.so";
    frame.binaryUUID = "0A1B2C3D-4E5F-6789-ABCD-EF0123456789";
    frame.offset = 4096u + static_cast<std::uint64_t>(i);
    frame.address = 0x7f0000000000u + static_cast<std::uint64_t>(i);
    stack.frames.push_back(frame);
  }
  record.stacks = {stack};
  return record;
}

// DiagnosticsStore::write (sanitising, encoding, the durable write and pruning a folder that
// already holds 20 reports, so every write removes one) beside the bare durable write of the
// same bytes, alternating which goes first; reports the mean of each and their ratio.
void BM_StoreWriteBesideBareWrite(benchmark::State& state) {
  BenchFolder folder("kivo-diagnostics-bench");
  DiagnosticsStore store(folder.path() / "Kivo Notes Diagnostics", DiagnosticsRetention::standard);
  const DiagnosticsRecord record = crashRecord();
  const std::string bytes =
      DiagnosticsStore::encodeWithinLimit(record.sanitized(), store.retention().maxFileBytes);
  auto when = std::chrono::system_clock::now();
  for (int i = 0; i < 20; ++i) store.write(record, when + std::chrono::seconds(i));
  const auto bareFolder = folder.path() / "bare";
  std::filesystem::create_directories(bareFolder);

  AlternatingTimes times;
  int round = 0;
  for (auto _ : state) {
    ++round;
    times.time(
        [&] {
          benchmark::DoNotOptimize(store.write(record, when + std::chrono::seconds(20 + round)));
        },
        [&] {
          writeFileDurably(bareFolder / ("report-" + std::to_string(round % 20) + ".json"), bytes,
                           0600);
        });
  }
  times.report(state, "write", "bare");
}
BENCHMARK(BM_StoreWriteBesideBareWrite)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
