// A 20 MiB attachment uploaded in 4 MiB parts through the blob transfer into the cloud
// folder and downloaded on a second library, beside copying the same bytes file to file twice
// with copy_file_range, in one run (ratio = transfer / copies). The transfer's share is hashing
// the source and each part, cutting slices, storing assets in the cloud database, pinning them,
// assembling, the whole-file check and the part rows.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "clouddb/cloud_blob_fixture.h"
#include "paired_samples.h"

namespace {

using namespace kivo;
namespace fs = std::filesystem;

constexpr std::int64_t kBlobBytes = 20 * test::cloud::kMiB;

// Copies a whole file with copy_file_range, as the plainest file-to-file transfer.
void copyFile(const fs::path& from, const fs::path& to) {
  const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  const int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  std::int64_t left = kBlobBytes;
  while (in >= 0 && out >= 0 && left > 0) {
    const ssize_t copied = ::copy_file_range(in, nullptr, out, nullptr, left, 0);
    if (copied <= 0) break;
    left -= copied;
  }
  if (out >= 0) ::fsync(out);
  if (in >= 0) ::close(in);
  if (out >= 0) ::close(out);
}

void BM_CloudBlobUploadAndDownload(benchmark::State& state) {
  test::TempDir dir;
  const fs::path cloud = dir.path() / "Cloud";
  test::cloud::BlobLibrary sender(dir.path() / "A", cloud, 4 * test::cloud::kMiB);
  test::cloud::BlobLibrary receiver(dir.path() / "B", cloud, 4 * test::cloud::kMiB);

  std::vector<double> transfer, copies;
  bool transferFirst = true;
  unsigned seed = 1;
  for (auto _ : state) {
    for (int sample = 0; sample < bench::sampleCount(); ++sample) {
      // Every sample a blob neither library nor the cloud holds yet.
      const std::string bytes = test::cloud::randomBytes(kBlobBytes, seed++);
      const std::string hash = sender.addBlob(bytes);
      const fs::path source = dir.path() / "copy-source";
      test::cloud::writeBytes(source, bytes);
      bench::alternately(
          transferFirst,
          [&] {
            transfer.push_back(bench::millisecondsOf([&] {
              sender.transfer->upload({hash});
              benchmark::DoNotOptimize(receiver.transfer->download(hash));
            }));
          },
          [&] {
            copies.push_back(bench::millisecondsOf([&] {
              copyFile(source, dir.path() / "copy-1");
              copyFile(dir.path() / "copy-1", dir.path() / "copy-2");
            }));
          });
      if (test::cloud::fileBytes(receiver.paths.root / "SyncDownloads" / hash) != bytes)
        state.SkipWithError("the download differs");
    }
  }
  bench::report(state, transfer, copies, 5);
}
BENCHMARK(BM_CloudBlobUploadAndDownload)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
