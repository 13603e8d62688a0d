// Locking notes against what it cannot do without, side by side in one run
// (--benchmark_filter=NoteLocking):
// - NotePrivacy::unlock (read the envelope, derive, open the vault key) against one bare
//   PKCS5_PBKDF2_HMAC at the envelope's iteration count;
// - lockNote of a text-only note of the generated 100,000-note library against a bare
//   'rebuild' of both full-text indexes, which every lock runs and which is therefore its floor.
// KIVO_BENCH_SAMPLES sets the samples per path (default 9).
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <memory>
#include <string>
#include <vector>

#include "db/change_notifier.h"
#include "db/note_privacy.h"
#include "large_library.h"
#include "paired_samples.h"
#include "privacy/locked_note_access.h"
#include "store/note_store.h"
#include "synced_file.h"

namespace kivo {
namespace {

using bench::millisecondsOf;
using bench::report;
using bench::sampleCount;

constexpr const char* kPassword = "correct horse battery staple";

// A store over `db` whose files live in a private folder.
struct BenchStore {
  explicit BenchStore(const AppDatabase& db)
      : folder("kivo-locking-bench"),
        paths{folder.path() / "Library"},
        store((paths.createDirectories(), db),
              std::make_shared<ChangeNotifier>("db-changed", folder.path() / "notify"), paths) {}
  bench::BenchFolder folder;
  AppPaths paths;
  NoteStore store;
};

void BM_NoteLockingUnlock(benchmark::State& state) {
  BenchStore bench(AppDatabase::inMemory());
  NotePrivacy privacy(bench.store);
  privacy.setPassword(kPassword);
  const CryptoEnvelope envelope = *privacy.envelope();
  std::vector<double> unlockTimes, bareTimes;
  for (auto _ : state) {
    for (int i = 0, n = sampleCount(); i < n; ++i) {
      unlockTimes.push_back(
          millisecondsOf([&] { benchmark::DoNotOptimize(privacy.unlock(kPassword)); }));
      bareTimes.push_back(millisecondsOf([&] {
        unsigned char out[32];
        PKCS5_PBKDF2_HMAC(kPassword, static_cast<int>(std::char_traits<char>::length(kPassword)),
                          reinterpret_cast<const unsigned char*>(envelope.salt.data()),
                          static_cast<int>(envelope.salt.size()),
                          static_cast<int>(envelope.iterations), EVP_sha256(), sizeof out, out);
        benchmark::DoNotOptimize(out);
      }));
    }
  }
  report(state, unlockTimes, bareTimes, 1);
}
BENCHMARK(BM_NoteLockingUnlock)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_NoteLockingLockNote(benchmark::State& state) {
  const AppDatabase& db = bench::LargeLibrary::shared().db();
  BenchStore bench(db);
  // The library's own notes key, so that every locked note stays readable by it.
  const std::shared_ptr<LockedNoteAccess> access =
      NotePrivacy(bench.store).unlock(bench::LargeLibrary::kNotesPassword);
  const int samples = sampleCount();
  const auto ids = db.read([&](Connection& c) {
    std::vector<std::string> ids;
    auto s = c.prepare(
        "SELECT id FROM note WHERE isLocked = 0 AND deletedAt IS NULL AND NOT EXISTS (SELECT 1 "
        "FROM attachment a WHERE a.noteId = note.id) AND NOT EXISTS (SELECT 1 FROM "
        "privacy_transition p WHERE p.noteId = note.id) ORDER BY id LIMIT ?");
    s.bindAll(static_cast<std::int64_t>(samples));
    while (s.step()) ids.push_back(s.columnText(0));
    return ids;
  });
  std::vector<double> lockTimes, rebuildTimes;
  for (auto _ : state) {
    for (const auto& id : ids) {
      lockTimes.push_back(millisecondsOf([&] { access->lockNote(id); }));
      rebuildTimes.push_back(millisecondsOf([&] {
        db.write([](Connection& c) {
          c.execute("INSERT INTO note_fts(note_fts) VALUES('rebuild')");
          c.execute("INSERT INTO note_fts_trigram(note_fts_trigram) VALUES('rebuild')");
        });
      }));
    }
  }
  report(state, lockTimes, rebuildTimes, ids.size());
}
BENCHMARK(BM_NoteLockingLockNote)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
}  // namespace kivo
