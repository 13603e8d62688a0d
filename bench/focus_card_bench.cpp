// The next-up card's candidate on the shared 100,000-note library, as the card asks for it at
// every refresh: 5,000 notes with open to-dos, the first 1,000 of them in the card's order with
// their to-do hidden (so the selection reads and scans 1,001 texts before it finds one), beside
// the to-do notes query alone, sampled alternately in one run.

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "capture/line_anchor.h"
#include "capture/todo_lines.h"
#include "focus/focus_card.h"
#include "foundation/app_paths.h"
#include "large_library.h"
#include "paired_samples.h"
#include "store/note_store.h"
#include "synced_file.h"

namespace {

using namespace kivo;
using bench::LargeLibrary;

constexpr int kTodoNotes = 5'000;
constexpr int kHides = 1'000;

// Leaves open to-dos only on the first 5,000 such notes by id, and hides open to-dos, every one of
// each note in the card's order, until 1,000 are hidden; puts everything back when done.
class FocusLibrary {
 public:
  FocusLibrary()
      : folder_("kivo-focus-bench"),
        store_(LargeLibrary::shared().db(), nullptr, AppPaths{folder_.path()}),
        card_(store_) {
    store_.db().write([this](Connection& c) {
      c.execute(
          "CREATE TEMP TABLE focus_bench_muted AS SELECT noteId, openTodos FROM note_stats "
          "WHERE openTodos > 0 AND noteId NOT IN (SELECT s.noteId FROM note_stats s "
          "JOIN note n ON n.id = s.noteId WHERE s.openTodos > 0 AND n.location = 'notes' "
          "AND NOT n.isLocked AND n.deletedAt IS NULL ORDER BY s.noteId LIMIT ?)",
          kTodoNotes);
      c.execute(
          "UPDATE note_stats SET openTodos = 0 WHERE noteId IN "
          "(SELECT noteId FROM focus_bench_muted)");
      const auto [sql, arguments] = FocusCard::todoNotesQuery();
      std::vector<std::string> ids;
      {
        auto s = c.prepare(sql);
        s.bindValues(arguments);
        while (s.step()) ids.push_back(s.columnText(0));
      }
      int hides = 0;
      for (std::size_t i = 0; i < ids.size() && hides < kHides; ++i) {
        const std::string text =
            *c.selectOne<std::string>("SELECT text FROM note WHERE id = ?", ids[i]);
        for (const TodoLine& todo : TodoLines::scan(text)) {
          if (todo.isDone || hides == kHides) continue;
          const LineAnchor anchor = *LineAnchor::make(todo.line, text);
          c.execute("INSERT OR IGNORE INTO focus_hide VALUES (?, ?, ?)",
                    "todo:" + ids[i] + ":" + std::to_string(anchor.line) + ":" + anchor.hash,
                    ids[i], LargeLibrary::now + std::chrono::hours(24));
          hides += c.changes() > 0;
        }
        hiddenNotes_ = i + 1;
      }
    });
    todoNotes_ = store_.db().read([](Connection& c) {
      const auto [sql, arguments] = FocusCard::todoNotesQuery();
      return bench::bareRows(c, sql, arguments);
    });
  }
  ~FocusLibrary() {
    store_.db().write([](Connection& c) {
      c.execute("DELETE FROM focus_hide");
      c.execute(
          "UPDATE note_stats SET openTodos = (SELECT m.openTodos FROM focus_bench_muted m "
          "WHERE m.noteId = note_stats.noteId) WHERE noteId IN "
          "(SELECT noteId FROM focus_bench_muted)");
      c.execute("DROP TABLE focus_bench_muted");
    });
  }

  const FocusCard& card() const { return card_; }
  const NoteStore& store() const { return store_; }
  std::size_t todoNotes() const { return todoNotes_; }
  // Notes in the card's order that hold a hidden to-do.
  std::size_t hiddenNotes() const { return hiddenNotes_; }

 private:
  bench::BenchFolder folder_;
  NoteStore store_;
  FocusCard card_;
  std::size_t todoNotes_ = 0;
  std::size_t hiddenNotes_ = 0;
};

void BM_FocusCard_candidate(benchmark::State& state) {
  FocusLibrary library;
  std::vector<double> pathTimes, limitTimes;
  const auto [sql, arguments] = FocusCard::todoNotesQuery();
  for (auto _ : state) {
    for (int i = 0, n = bench::sampleCount(); i < n; ++i) {
      pathTimes.push_back(bench::millisecondsOf([&] {
        const auto candidate = library.card().candidate(LargeLibrary::now);
        if (!candidate || !std::holds_alternative<TodoCandidate>(candidate->value))
          state.SkipWithError("no to-do candidate");
      }));
      limitTimes.push_back(bench::millisecondsOf([&] {
        library.store().db().read([&, &sql = sql, &arguments = arguments](Connection& c) {
          bench::bareRows(c, sql, arguments);
        });
      }));
    }
  }
  bench::report(state, pathTimes, limitTimes, library.todoNotes());
  state.counters["hides"] = kHides;
  state.counters["notes_with_hides"] = static_cast<double>(library.hiddenNotes());
}
BENCHMARK(BM_FocusCard_candidate)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
