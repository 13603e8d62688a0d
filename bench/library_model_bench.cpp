// A window's library model on the shared 100,000-note library, each path beside the database's
// own limit for the same rows, sampled alternately in one run (ratios path / limit):
// - the list after one edit of a note in the notes scope: the observation's snapshot of keys,
//   counts and tag tree, and the model's row diff, against a bare read of the same rows' key
//   columns by one prepared statement;
// - a change of scope, until the model lists the new scope's rows, against a bare read of that
//   scope's keys;
// - a page of 200 row texts by id, read as a view asks for them, against a bare read of the same
//   200 rows by id.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "environment/app_environment.h"
#include "foundation/clock.h"
#include "large_library.h"
#include "large_library_environment.h"
#include "library/library_model.h"
#include "paired_samples.h"
#include "synced_file.h"
#include "test_support/waiting_executor.h"
#include "vault/vault_key_cache.h"

namespace kivo {
namespace {

// A copy of the shared library in its own folder, an environment and one window's model on it.
struct ModelOnLargeLibrary : bench::LargeLibraryEnvironment {
  ModelOnLargeLibrary() : LargeLibraryEnvironment("kivo-bench-library-model"), library(makeModel()) {}
  std::unique_ptr<LibraryModel> library;
};

// One model for both benchmarks: the library is made once.
ModelOnLargeLibrary& sharedModel() {
  static ModelOnLargeLibrary model;
  return model;
}

constexpr const char* kBareKeys =
    "SELECT n.id, n.modifiedAt, n.createdAt, n.revision, n.isLocked, n.isReadOnly, n.noteType,\n"
    "       n.isPinnedGlobal\nFROM note n WHERE n.location = 'notes'";

void BM_ListAfterOneEdit(benchmark::State& state) {
  ModelOnLargeLibrary& m = sharedModel();
  // Edits reach the model through the database alone: a store whose notifications go nowhere
  // the model listens, so that one edit gives one refresh.
  bench::BenchFolder quiet("kivo-bench-quiet");
  const NoteStore editor(m.environment->database(),
                         std::make_shared<ChangeNotifier>("quiet", quiet.path()), m.paths);
  const std::string id = m.library->items().back().id;
  const AppDatabase& db = m.environment->database();
  std::vector<double> path, limit;
  std::size_t rows = 0;
  int edit = 0;
  for (auto _ : state) {
    for (int i = 0, n = bench::sampleCount(); i < n; ++i) {
      // The sidebar's re-read after the last edit runs on the same observation thread: let it
      // end, so that each sample is one edit.
      std::this_thread::sleep_for(std::chrono::milliseconds(1500));
      const Note note = *editor.note(id);
      const int posted = m.main.posted();
      editor.commitText(id, note.text + " " + std::to_string(++edit), note.revision,
                        bench::LargeLibrary::now, false);
      const auto arrived = [&] {
        for (const NoteListKey& key : m.library->items())
          if (key.id == id) return key.revision == note.revision + 1;
        return false;
      };
      path.push_back(bench::millisecondsOf([&] {
        for (int wanted = posted + 1; !arrived(); wanted = m.main.posted() + 1)
          if (!m.main.runAfter(wanted)) break;
      }));
      if (!arrived()) state.SkipWithError("the edit did not arrive");
      limit.push_back(bench::millisecondsOf([&] {
        rows = db.read([](Connection& c) { return bench::bareRows(c, kBareKeys, {}); });
      }));
    }
  }
  bench::report(state, path, limit, rows);
}
BENCHMARK(BM_ListAfterOneEdit)->Iterations(1)->Unit(benchmark::kMillisecond);

// A change of scope within one workspace, from the call until the model lists the new scope's
// rows, through Notes, Inbox, Untagged and the busiest tag in turn, beside a bare read of the new
// scope's keys in list order from the covering index: a scope's list is all it needs to read.
void BM_ScopeSwitch(benchmark::State& state) {
  ModelOnLargeLibrary& m = sharedModel();
  const AppDatabase& db = m.environment->database();
  const std::string busiest = db.read([](Connection& c) {
    return c
        .selectOne<std::string>(
            "SELECT t.displayPath FROM tag t JOIN note_tag nt ON nt.tagId = t.id\n"
            "GROUP BY t.id ORDER BY COUNT(*) DESC, t.pathKey LIMIT 1")
        .value_or("none");
  });
  const SidebarScope scopes[] = {SidebarScope::inbox(), SidebarScope::untagged(),
                                 SidebarScope::tag(busiest), SidebarScope::notes()};
  const SearchCalendar calendar{"UTC"};
  std::vector<double> path, limit;
  std::size_t rows = 0;
  for (auto _ : state) {
    for (int i = 0, n = bench::sampleCount(); i < n; ++i) {
      for (const SidebarScope& scope : scopes) {
        path.push_back(bench::millisecondsOf([&] { m.library->setScope(scope); }));
        if (!(m.library->scope() == scope)) state.SkipWithError("the scope did not change");
        ScopeCondition c = LibraryQueries::scopeCondition(scope, bench::LargeLibrary::now, calendar);
        const std::string bare = "SELECT n.id, n.isPinnedGlobal, n.modifiedAt FROM note n\nWHERE " +
                                 c.condition +
                                 "\nORDER BY n.isPinnedGlobal DESC, n.modifiedAt DESC, n.id";
        limit.push_back(bench::millisecondsOf([&] {
          rows = db.read([&](Connection& c2) { return bench::bareRows(c2, bare, c.arguments); });
        }));
        if (rows != m.library->items().size()) state.SkipWithError("the rows are not the scope's");
      }
    }
  }
  bench::report(state, path, limit, rows);
}
BENCHMARK(BM_ScopeSwitch)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_PageOfRowTextsById(benchmark::State& state) {
  ModelOnLargeLibrary& m = sharedModel();
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));  // re-reads of earlier edits end
  const AppDatabase& db = m.environment->database();
  std::string bare =
      "SELECT n.id, n.title, n.subtitle, n.captureSource, s.firstImage\n"
      "FROM note n LEFT JOIN note_stats s ON s.noteId = n.id WHERE n.id IN (?";
  for (std::size_t i = 1; i < LibraryModel::rowPageSize; ++i) bare += ", ?";
  bare += ")";
  std::vector<double> path, limit;
  std::size_t page = 0, rows = 0;
  for (auto _ : state) {
    for (int i = 0, n = bench::sampleCount(); i < n; ++i) {
      // A page not read before, so that every text is read by id.
      const std::size_t pages = m.library->items().size() / LibraryModel::rowPageSize;
      const std::size_t first = (++page * 7 % pages) * LibraryModel::rowPageSize;
      std::vector<DatabaseValue> ids;
      for (std::size_t j = first; j < first + LibraryModel::rowPageSize; ++j)
        ids.emplace_back(m.library->items()[j].id);
      const auto model = [&] {
        path.push_back(bench::millisecondsOf(
            [&] { rows = m.library->rows(first, LibraryModel::rowPageSize).size(); }));
      };
      const auto bareRead = [&] {
        limit.push_back(bench::millisecondsOf(
            [&] { db.read([&](Connection& c) { return bench::bareRows(c, bare, ids); }); }));
      };
      // The second read of a page finds it in the database's cache: each goes first in turn.
      if (i % 2 == 0) {
        model();
        bareRead();
      } else {
        bareRead();
        model();
      }
    }
  }
  bench::report(state, path, limit, rows);
}
BENCHMARK(BM_PageOfRowTextsById)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace kivo
