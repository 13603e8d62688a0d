// The editor's view of a locked attachment against the work it cannot skip, side by side in one
// run (--benchmark_filter=LockedAttachmentMemory):
// - the first attachmentData of a 32 MiB locked attachment (size check, decryption on the worker,
//   answer through the main thread, insertion) against a bare ChunkedCipher::decryptData of the
//   same file;
// - a second attachmentData, answered from memory, against a bare lookup in a map of the same
//   shape.
// KIVO_BENCH_SAMPLES sets the samples per path (default 9).
#include <benchmark/benchmark.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "crypto/chunked_cipher.h"
#include "db/change_notifier.h"
#include "environment/locked_attachment_memory.h"
#include "foundation/clock.h"
#include "foundation/main_executor.h"
#include "paired_samples.h"
#include "privacy/locked_note_access.h"
#include "privacy/locked_note_payload.h"
#include "store/note_store.h"
#include "store/settings.h"
#include "synced_file.h"
#include "vault/note_vault.h"
#include "vault/vault_key_cache.h"

namespace kivo {
namespace {

using bench::millisecondsOf;
using bench::report;
using bench::sampleCount;

constexpr std::size_t kBytes = 32u << 20;

// Work for the worker, done at once on the calling thread.
class InlineWorker final : public BackgroundWorker {
 public:
  void run(std::function<void()> task) override { task(); }
};

// A library with a notes password, unlocked, and one locked note with a 32 MiB attachment.
struct LockedAttachmentLibrary {
  LockedAttachmentLibrary()
      : folder("kivo-locked-attachment-bench"),
        paths{folder.path() / "Library"},
        store((paths.createDirectories(), AppDatabase(paths.databaseURL())),
              std::make_shared<ChangeNotifier>("db-changed", folder.path() / "notify"), paths),
        vault(
            store, Settings(store.db()), std::make_shared<InMemoryVaultKeyCache>(), "bench",
            SystemClock::shared(), [] {}, main, worker),
        memory(store, vault, main, worker) {
    vault.createPassword("bench password", [](std::exception_ptr) {});
    main.runUntilIdle();
    if (!vault.access()) throw std::runtime_error("the vault did not unlock");
    noteId = store.createNote("Scans\n", std::chrono::system_clock::now()).id;
    vault.access()->lockNote(noteId);
    std::string bytes(kBytes, '\0');
    for (std::size_t i = 0; i < kBytes; ++i) bytes[i] = static_cast<char>(i * 2654435761u >> 13);
    name = vault.access()->addAttachmentData(bytes, "scan.bin", noteId);
  }

  std::optional<std::string> read() {
    std::optional<std::string> answer;
    memory.attachmentData(noteId, name,
                          [&](std::optional<std::string> bytes) { answer = std::move(bytes); });
    main.runUntilIdle();
    return answer;
  }

  bench::BenchFolder folder;
  AppPaths paths;
  NoteStore store;
  ManualMainExecutor main;
  InlineWorker worker;
  NoteVault vault;
  LockedAttachmentMemory memory;
  std::string noteId;
  std::string name;
};

void BM_LockedAttachmentMemoryFirstRead32MiB(benchmark::State& state) {
  LockedAttachmentLibrary library;
  const auto& access = *library.vault.access();
  const SymmetricKey key = access.requireKey();
  const std::string stored = access.withKey([&](const SymmetricKey& k) {
    return library.store.db().read([&](Connection& c) {
      return LockedNotePayload::open(*Note::fetchOne(c, library.noteId), k)
          .attachments.at(library.name);
    });
  });
  const auto file = library.paths.attachmentsURL() / library.noteId / stored;
  std::vector<double> memoryTimes, bareTimes;
  for (auto _ : state) {
    for (int i = 0, n = sampleCount(); i < n; ++i) {
      library.memory.removeAll();
      memoryTimes.push_back(millisecondsOf([&] {
        const auto bytes = library.read();
        if (!bytes || bytes->size() != kBytes) state.SkipWithError("not read");
      }));
      bareTimes.push_back(millisecondsOf([&] {
        benchmark::DoNotOptimize(ChunkedCipher::decryptData(file, key, stored, kBytes));
      }));
    }
  }
  report(state, memoryTimes, bareTimes, 1);
}
BENCHMARK(BM_LockedAttachmentMemoryFirstRead32MiB)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_LockedAttachmentMemoryCachedRead32MiB(benchmark::State& state) {
  LockedAttachmentLibrary library;
  if (!library.read()) state.SkipWithError("not read");
  // The bare reference: one lookup of a key of the same shape in a map of the same bytes.
  std::map<std::string, std::string> bare = library.memory.entries;
  const std::string key = LockedAttachmentMemory::cacheKey("data", library.noteId, library.name);
  std::vector<double> memoryTimes, bareTimes;
  for (auto _ : state) {
    for (int i = 0, n = sampleCount() * 20; i < n; ++i) {
      memoryTimes.push_back(millisecondsOf([&] { benchmark::DoNotOptimize(library.read()); }));
      bareTimes.push_back(millisecondsOf([&] {
        const auto it = bare.find(key);
        std::optional<std::string> copy;
        if (it != bare.end()) copy = it->second;
        benchmark::DoNotOptimize(copy);
      }));
    }
  }
  report(state, memoryTimes, bareTimes, 1);
}
BENCHMARK(BM_LockedAttachmentMemoryCachedRead32MiB)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
}  // namespace kivo
