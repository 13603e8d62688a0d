// Editing locked notes against the work they cannot skip, side by side in one run
// (--benchmark_filter=LockedSession):
// - LockedNoteAccess::commitText of a 1 MiB locked note against NoteStore::commitText of the same
//   text on a plain note of the same library (the cost of resealing the whole payload);
// - decryptAttachmentData of a 64 MiB locked attachment against a bare ChunkedCipher::decryptData
//   of the same file (the cost of finding it through the payload).
// KIVO_BENCH_SAMPLES sets the samples per path (default 9).
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "crypto/chunked_cipher.h"
#include "db/change_notifier.h"
#include "paired_samples.h"
#include "privacy/locked_note_access.h"
#include "privacy/locked_note_payload.h"
#include "store/note_store.h"
#include "synced_file.h"

namespace kivo {
namespace {

using bench::millisecondsOf;
using bench::report;
using bench::sampleCount;

// One library on disk with an access to its locked notes.
struct LockedLibrary {
  LockedLibrary()
      : folder("kivo-locked-session-bench"),
        paths{folder.path() / "Library"},
        store((paths.createDirectories(), AppDatabase(paths.databaseURL())),
              std::make_shared<ChangeNotifier>("db-changed", folder.path() / "notify"), paths),
        access(store, SymmetricKey::random(), CryptoEnvelope{}) {}

  std::string lockedNote(const std::string& text) {
    const std::string id = store.createNote(text, std::chrono::system_clock::now()).id;
    access.lockNote(id);
    return id;
  }

  bench::BenchFolder folder;
  AppPaths paths;
  NoteStore store;
  LockedNoteAccess access;
};

// About `bytes` of note text in lines of words.
std::string textOf(std::size_t bytes, char variant) {
  std::string text = "Travel notes\n";
  while (text.size() < bytes)
    text += "A line of an ordinary note with #tag and words " + std::string(1, variant) + "\n";
  return text;
}

void BM_LockedSessionCommit1MiB(benchmark::State& state) {
  LockedLibrary library;
  const std::string texts[2] = {textOf(1 << 20, 'a'), textOf(1 << 20, 'b')};
  const std::string locked = library.lockedNote(texts[0]);
  const std::string plain = library.store.createNote(texts[0], std::chrono::system_clock::now()).id;
  std::int64_t lockedRevision = library.store.note(locked)->revision;
  std::int64_t plainRevision = library.store.note(plain)->revision;
  std::vector<double> lockedTimes, plainTimes;
  for (auto _ : state) {
    for (int i = 0, n = sampleCount(); i < n; ++i) {
      const std::string& text = texts[(i + 1) % 2];
      const auto now = std::chrono::system_clock::now();
      lockedTimes.push_back(millisecondsOf([&] {
        lockedRevision = library.access.commitText(locked, text, lockedRevision, now).revision;
      }));
      plainTimes.push_back(millisecondsOf([&] {
        plainRevision = library.store.commitText(plain, text, plainRevision, now, false).revision;
      }));
    }
  }
  report(state, lockedTimes, plainTimes, 1);
}
BENCHMARK(BM_LockedSessionCommit1MiB)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_LockedSessionDecrypt64MiB(benchmark::State& state) {
  LockedLibrary library;
  const std::string id = library.lockedNote("Scans\n");
  const std::size_t size = 64u << 20;
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(i * 2654435761u >> 13);
  const std::string name = library.access.addAttachmentData(bytes, "scan.bin", id);
  bytes.clear();
  bytes.shrink_to_fit();
  const SymmetricKey key = library.access.requireKey();
  const std::string stored = library.access.withKey([&](const SymmetricKey& k) {
    return library.store.db().read([&](Connection& c) {
      return LockedNotePayload::open(*Note::fetchOne(c, id), k).attachments.at(name);
    });
  });
  const auto file = library.paths.attachmentsURL() / id / stored;
  std::vector<double> accessTimes, bareTimes;
  for (auto _ : state) {
    for (int i = 0, n = sampleCount(); i < n; ++i) {
      accessTimes.push_back(millisecondsOf(
          [&] { benchmark::DoNotOptimize(library.access.decryptAttachmentData(name, id, size)); }));
      bareTimes.push_back(millisecondsOf(
          [&] { benchmark::DoNotOptimize(ChunkedCipher::decryptData(file, key, stored, size)); }));
    }
  }
  report(state, accessTimes, bareTimes, 1);
}
BENCHMARK(BM_LockedSessionDecrypt64MiB)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
}  // namespace kivo
