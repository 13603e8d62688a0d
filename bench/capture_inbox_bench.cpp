#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "attachments/attachment_store.h"
#include "bench_store.h"
#include "captureinbox/capture_inbox.h"
#include "foundation/app_paths.h"
#include "foundation/uuid_v7.h"
#include "paired_samples.h"
#include "store/note_store.h"

using namespace kivo;

namespace {

constexpr int kFiles = 5;
constexpr std::size_t kFileBytes = 10 << 20;

// The floor of taking the item's bytes into the library: each file read whole, written to a
// new file in the library folder and synced.
bool readWriteSyncBare(const std::vector<std::filesystem::path>& sources,
                       const std::filesystem::path& folder) {
  std::filesystem::create_directories(folder);
  std::string bytes(kFileBytes, '\0');
  for (const auto& source : sources) {
    const int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) return false;
    const bool read = ::read(in, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
    ::close(in);
    const auto target = folder / source.filename();
    const int out = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (!read || out < 0) return false;
    const bool written =
        ::write(out, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size()) &&
        ::fsync(out) == 0;
    ::close(out);
    if (!written) return false;
  }
  return true;
}

// The drain of one save item with five files of 10 MiB beside the bare read, write and fsync
// of the same 50 MiB into the library folder, alternating which goes first; reports the median
// and 95th percentile of each and their ratios (drain / bare). Writing the item is not timed. The
// drain runs on the benchmark's thread, as on the main thread.
void BM_DrainBesideBareCopy(benchmark::State& state) {
  bench::BenchStore bench("kivo-capture-bench", /*notifying=*/true);
  const NoteStore& store = bench.store();
  const AppPaths& paths = bench.paths();
  AttachmentStore attachments(paths, store.db());
  // The shared container beside the library, in the same private bench folder.
  const std::filesystem::path container = paths.root.parent_path() / "group";
  const CaptureInbox inbox = CaptureInbox::inContainer(container);

  std::vector<std::filesystem::path> sources;
  std::vector<std::string> names;
  for (int i = 0; i < kFiles; ++i) {
    names.push_back("photo " + std::to_string(i) + ".jpg");
    sources.push_back(container.parent_path() / "src" / names.back());
    std::filesystem::create_directories(sources.back().parent_path());
    std::ofstream(sources.back(), std::ios::binary)
        << std::string(kFileBytes, static_cast<char>('a' + i));
  }

  std::vector<double> drains, bares;
  int round = 0;
  for (auto _ : state) {
    const auto now = std::chrono::system_clock::now();
    const std::string itemId = newUUIDv7(now);
    inbox.enqueue(CaptureRequest{1, itemId, CaptureRequest::Mode::save, {}, "shared", names},
                  sources);
    const auto bareFolder = paths.root / ("bare-" + std::to_string(round));
    auto drain = [&] {
      drains.push_back(bench::millisecondsOf([&] {
        if (inbox.drain(store, attachments, now).size() != 1) state.SkipWithError("not applied");
      }));
    };
    auto bare = [&] {
      bares.push_back(bench::millisecondsOf([&] {
        if (!readWriteSyncBare(sources, bareFolder)) state.SkipWithError("bare copy failed");
      }));
    };
    if (round++ % 2 == 0) {
      drain();
      bare();
    } else {
      bare();
      drain();
    }
    std::filesystem::remove_all(attachments.files.noteFolder(itemId));
    std::filesystem::remove_all(bareFolder);
  }
  bench::report(state, drains, bares, 1);
  state.SetBytesProcessed(state.iterations() * 2 * kFiles * static_cast<std::int64_t>(kFileBytes));
}
BENCHMARK(BM_DrainBesideBareCopy)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(bench::sampleCount());

}  // namespace
