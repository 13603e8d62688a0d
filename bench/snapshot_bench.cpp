#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include "db/app_database.h"
#include "db/change_notifier.h"
#include "foundation/app_paths.h"
#include "foundation/uuid_v7.h"
#include "store/note_rows.h"
#include "store/note_store.h"
#include "synced_file.h"

using namespace kivo;
using kivo::bench::BenchFolder;

namespace {

// A library in a private folder with one note whose history is full: 21 snapshots, so every
// further write inserts one row and prunes one.
class HistoryLibrary {
 public:
  HistoryLibrary() {
    AppPaths paths{folder_.path() / "Library"};
    paths.createDirectories();
    auto notifier = std::make_shared<ChangeNotifier>("db-changed", folder_.path() / "notify");
    store_ = std::make_unique<NoteStore>(AppDatabase(paths.databaseURL()), notifier, paths);
    noteId_ = store_->createNote("# Plan\nfirst", time_).id;
    for (int i = 0; i < 21; ++i) store_->writeSnapshot(noteId_, nextText(), nextTime());
  }

  NoteStore& store() { return *store_; }
  const std::string& noteId() const { return noteId_; }
  std::string nextText() { return "# Plan\n- step " + std::to_string(++counter_) + "\nmore words"; }
  Timestamp nextTime() { return time_ += std::chrono::seconds(1); }

 private:
  // On disk, not in a memory-backed /tmp: the commit's sync is part of what is measured.
  BenchFolder folder_{"kivo-history-bench"};
  std::unique_ptr<NoteStore> store_;
  std::string noteId_;
  Timestamp time_ = std::chrono::system_clock::now() - std::chrono::hours(24);
  int counter_ = 0;
};

// Times `write` (note id, text, time) once per iteration, each with a new text and a later time.
template <class Write>
void timeWrites(benchmark::State& state, Write write) {
  HistoryLibrary library;
  for (auto _ : state) {
    state.PauseTiming();
    std::string text = library.nextText();
    Timestamp at = library.nextTime();
    state.ResumeTiming();
    write(library.store(), library.noteId(), text, at);
  }
  state.SetItemsProcessed(state.iterations());
}

// A snapshot write of a note that holds 21 snapshots: the comparison with the latest, the
// insert and the pruning back to 21, in one write transaction.
void BM_WriteSnapshotWithPruning(benchmark::State& state) {
  timeWrites(state,
             [](const NoteStore& store, const std::string& noteId, const std::string& text,
                Timestamp at) { benchmark::DoNotOptimize(store.writeSnapshot(noteId, text, at)); });
}
BENCHMARK(BM_WriteSnapshotWithPruning)->Unit(benchmark::kMicrosecond)->UseRealTime();

// The floor: the same row inserted alone in one write transaction, without the note check,
// the comparison or the pruning.
void BM_BareSnapshotInsert(benchmark::State& state) {
  timeWrites(state, [](const NoteStore& store, const std::string& noteId, const std::string& text,
                       Timestamp at) {
    store.db().write([&](Connection& connection) {
      connection.execute(
          "INSERT INTO note_snapshot(id, noteId, takenAt, text, sealedText) VALUES(?,?,?,?,?)",
          newUUIDv7(at), noteId, roundToMilliseconds(at), text, nullptr);
    });
  });
}
BENCHMARK(BM_BareSnapshotInsert)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
