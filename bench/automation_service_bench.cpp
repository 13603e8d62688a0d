// An automation append to one note of the generated 100,000-note library, sampled alternately
// in one run with a bare NoteStore::commitText of the same text growth on another note
// (ratio = ours / reference): the cost of resolving, checking, reading the record before and
// after, and the revision check of the automation write path.

#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "automation/service/automation_service.h"
#include "large_library.h"
#include "paired_samples.h"

namespace {

using namespace kivo;
using bench::LargeLibrary;

// Two unlocked, writable active notes of the library.
std::pair<std::string, std::string> twoWritableNotes(const AppDatabase& db) {
  return db.read([](Connection& c) {
    auto statement = c.prepare(
        "SELECT id FROM note WHERE location = 'notes' AND NOT isLocked AND NOT isReadOnly "
        "AND deletedAt IS NULL ORDER BY id LIMIT 2 OFFSET 5000");
    std::vector<std::string> ids;
    while (statement.step()) ids.push_back(statement.columnText(0));
    return std::make_pair(ids.at(0), ids.at(1));
  });
}

void BM_AutomationAppend(benchmark::State& state) {
  const LargeLibrary& library = LargeLibrary::shared();
  const AutomationLibrary automation = library.automationLibrary();
  const NoteStore& store = automation.store;
  const AutomationService service(automation, LargeLibrary::automationContext());
  const auto notes = twoWritableNotes(library.db());
  const std::string& ours = notes.first;
  const std::string& theirs = notes.second;
  const std::string line = "- appended by the benchmark";

  std::vector<double> path, reference;
  for (auto _ : state) {
    for (int i = 0, n = bench::sampleCount(); i < n; ++i) {
      path.push_back(bench::millisecondsOf([&] {
        service.appendText(NoteSelector::id(ours), line, InsertPosition::end, std::nullopt, false);
      }));
      const Note current = *store.note(theirs);
      const std::string grown = current.text + "\n" + line;
      reference.push_back(bench::millisecondsOf(
          [&] { store.commitText(theirs, grown, current.revision, LargeLibrary::now, false); }));
    }
  }
  bench::report(state, path, reference, 1);
}
BENCHMARK(BM_AutomationAppend)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
