// A run with nothing to exchange through SyncEngine::run over a library of 1,000 locked notes,
// each with a picture its text links and one it unlinked, with the notes open (whose picture rows
// a run checks against each note's opened text after locked versions came) beside the same run
// with the notes closed, against one local sync service, sampled alternately in one run
// (--benchmark_filter=SyncLockedRows; ratio = run with the notes open / run with them closed).
// Goal: ratio at most 1.5.
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "attachments/attachment_store.h"
#include "db/note_privacy.h"
#include "paired_samples.h"
#include "privacy/locked_note_access.h"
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

void BM_SyncLockedRowsIdleRun(benchmark::State& state) {
  test::OwnSyncService own("kivo-sync-locked-rows-bench");
  test::SyncTestService service;
  test::EngineAccount account(service);
  test::TempDir folder;
  test::EngineLibrary library(service, account.join(folder.path() / "Library"));
  NotePrivacy(library.store).setPassword("bench password");
  const std::shared_ptr<LockedNoteAccess> access =
      NotePrivacy(library.store).unlock("bench password");
  const AttachmentStore pictures(library.paths, library.db);
  for (int i = 0; i < kNotes; ++i) {
    const std::string id = library.store.createNote("Note " + std::to_string(i), at(i)).id;
    const std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + std::to_string(i);
    const std::string kept = pictures.addData(png + "kept", "kept.png", id);
    const std::string dropped = pictures.addData(png + "dropped", "dropped.png", id);
    library.store.commitText(id, "Note " + std::to_string(i) + "\n\n![](" + kept + ")\n![](" +
                                     dropped + ")",
                             *library.store.revision(id), at(i), false);
    library.store.commitText(id, "Note " + std::to_string(i) + "\n\n![](" + kept + ")",
                             *library.store.revision(id), at(i), false);
    access->lockNote(id);
  }
  while (library.count("SELECT COUNT(*) FROM sync_dirty") > 0) library.engine->run(access);
  const std::int64_t locked =
      library.count("SELECT COUNT(*) FROM attachment a JOIN note n ON n.id=a.noteId WHERE "
                    "n.isLocked");

  // Once each before sampling: the first run with the notes open checks every locked note, as
  // the first one of an engine does; later ones check them again only after a locked version
  // or file was written.
  library.engine->run(access);
  library.engine->run();
  std::vector<double> open, closed;
  bool openFirst = true;
  for (auto _ : state) {
    for (int sample = 0; sample < bench::sampleCount(); ++sample)
      bench::alternately(
          openFirst,
          [&] { open.push_back(bench::millisecondsOf([&] { library.engine->run(access); })); },
          [&] { closed.push_back(bench::millisecondsOf([&] { library.engine->run(); })); });
  }
  if (locked != 2 * kNotes) state.SkipWithError("the library lacks its locked pictures");
  bench::report(state, open, closed, static_cast<std::size_t>(locked));
}
BENCHMARK(BM_SyncLockedRowsIdleRun)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
