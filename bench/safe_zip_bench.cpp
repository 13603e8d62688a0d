// Extracting a 256 MiB DEFLATE archive of 1,000 files with every check on, beside bare zlib
// inflation of the same streams into memory: the ratio is what the checks, the CRC and the file
// writes cost. The archive is generated on first use in a private folder (KIVO_BENCH_DIR or the
// working folder) and removed at exit.
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "importing/safe_zip.h"
#include "importing/temporary_tree.h"
#include "paired_samples.h"
#include "synced_file.h"
#include "test_support/file_bytes.h"
#include "test_support/zip_builder.h"

namespace {

using kivo::SafeZip;
using kivo::bench::BenchFolder;

constexpr int kFiles = 1'000;
constexpr std::size_t kFileBytes = (256u << 20) / kFiles;

// Prose-like text from a fixed vocabulary: compresses about as well as real notes.
std::string noteText(std::size_t length, unsigned& state) {
  static const std::vector<std::string> words = [] {
    std::vector<std::string> out;
    unsigned s = 7;
    for (int i = 0; i < 4'000; ++i) {
      std::string word;
      const int letters = 2 + static_cast<int>((s >> 20) % 9);
      for (int k = 0; k < letters; ++k) {
        s = s * 1103515245u + 12345u;
        word.push_back(static_cast<char>('a' + (s >> 16) % 26));
      }
      out.push_back(word);
    }
    return out;
  }();
  std::string text;
  text.reserve(length + 16);
  while (text.size() < length) {
    state = state * 1103515245u + 12345u;
    text += words[(state >> 8) % words.size()];
    text += (state >> 4) % 13 == 0 ? ".\n" : " ";
  }
  text.resize(length);
  return text;
}

struct Archive {
  BenchFolder folder{"kivo-zip-bench"};
  std::vector<std::string> streams;
  std::uint64_t bytes = 0;

  Archive() {
    std::vector<kivo::test::ZipItem> items;
    unsigned state = 1;
    for (int i = 0; i < kFiles; ++i) {
      std::string text = noteText(kFileBytes, state);
      std::string stream = kivo::test::deflateRaw(text);
      items.push_back({.name = "export/page " + std::to_string(i) + ".md",
                       .data = std::move(text),
                       .payload = stream});
      streams.push_back(std::move(stream));
      bytes += kFileBytes;
    }
    kivo::test::putBytes(path(), kivo::test::zipArchive(items));
  }
  std::filesystem::path path() const { return folder.path() / "export.zip"; }
};

const Archive& archive() {
  static const Archive shared;
  return shared;
}

bool inflateAll(const Archive& a, unsigned char* out) {
  for (const std::string& stream : a.streams) {
    z_stream s{};
    if (inflateInit2(&s, -15) != Z_OK) return false;
    s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(stream.data()));
    s.avail_in = static_cast<uInt>(stream.size());
    s.next_out = out;
    s.avail_out = static_cast<uInt>(kFileBytes);
    const int result = inflate(&s, Z_FINISH);
    inflateEnd(&s);
    if (result != Z_STREAM_END) return false;
    benchmark::DoNotOptimize(out);
  }
  return true;
}

// Both in one loop, alternating which goes first; reports the mean of each and their ratio.
void BM_SafeZipExtractBesideBareInflate(benchmark::State& state) {
  using Clock = std::chrono::steady_clock;
  const Archive& a = archive();
  const auto memory = std::make_unique<unsigned char[]>(kFileBytes);
  const std::filesystem::path destination = a.folder.path() / "out";
  Clock::duration extractTime{}, inflateTime{};
  bool extractFirst = true;
  auto timeExtract = [&] {
    const auto start = Clock::now();
    benchmark::DoNotOptimize(SafeZip::extract(a.path(), destination, SafeZip::Limits::imports));
    extractTime += Clock::now() - start;
    if (kivo::TemporaryTree::remove(destination)) state.SkipWithError("removal failed");
  };
  auto timeInflate = [&] {
    const auto start = Clock::now();
    if (!inflateAll(a, memory.get())) state.SkipWithError("inflate failed");
    inflateTime += Clock::now() - start;
  };
  for (auto _ : state) {
    kivo::bench::alternately(extractFirst, timeExtract, timeInflate);
  }
  const double n = static_cast<double>(state.iterations());
  const double extractMs = std::chrono::duration<double, std::milli>(extractTime).count() / n;
  const double inflateMs = std::chrono::duration<double, std::milli>(inflateTime).count() / n;
  const double mib = static_cast<double>(a.bytes) / (1 << 20);
  state.counters["extract_ms"] = extractMs;
  state.counters["inflate_ms"] = inflateMs;
  state.counters["extract_MiB/s"] = mib / (extractMs / 1000);
  state.counters["inflate_MiB/s"] = mib / (inflateMs / 1000);
  state.counters["ratio"] = extractMs / inflateMs;
}
BENCHMARK(BM_SafeZipExtractBesideBareInflate)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(4);

}  // namespace
