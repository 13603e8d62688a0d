// Indexing throughput of the library database: notes written with their derived rows through
// the indexer, against inserting the very same rows straight into the same tables (the cost
// of SQLite, the full-text triggers included, without parsing, keys and folds).

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <vector>

#include "corpus.h"
#include "synced_file.h"
#include "db/app_database.h"
#include "db/note_indexer.h"

namespace {

using namespace kivo;

constexpr std::size_t kNotes = 10'000;
constexpr std::uint64_t kSeed = 42;
const Timestamp kNow = Timestamp(std::chrono::seconds(1'765'000'000));

const std::vector<std::string>& corpus() {
  static const auto notes = bench::Corpus::generateNotes(kNotes, kSeed);
  return notes;
}

std::string noteId(std::size_t i) { return "note-" + std::to_string(i); }

void writeIndexed(Connection& c) {
  const auto& notes = corpus();
  for (std::size_t i = 0; i < notes.size(); ++i) {
    auto id = noteId(i);
    c.execute("INSERT INTO note (id, text, createdAt, modifiedAt) VALUES (?, ?, ?, ?)", id,
              notes[i], kNow, kNow);
    NoteIndexer::index(id, notes[i], c, kNow);
  }
}

// Every row the indexer wrote, table by table, in an order that satisfies the foreign keys.
struct TableRows {
  std::string insert;
  std::vector<std::vector<DatabaseValue>> rows;
};

std::vector<TableRows> derivedRows() {
  auto db = AppDatabase::inMemory();
  db.write(writeIndexed);
  std::vector<TableRows> tables;
  for (const char* table : {"note", "tag", "note_tag", "wiki_link", "heading", "note_stats",
                            "attachment", "note_search_content"}) {
    db.read([&](Connection& c) {
      auto select = c.prepare(std::string("SELECT * FROM ") + table);
      TableRows rows;
      std::string placeholders;
      for (int i = 0; i < select.columnCount(); ++i) placeholders += i == 0 ? "?" : ", ?";
      rows.insert = std::string("INSERT INTO ") + table + " VALUES (" + placeholders + ")";
      while (select.step()) {
        std::vector<DatabaseValue> row;
        for (int i = 0; i < select.columnCount(); ++i) row.push_back(select.columnValue(i));
        rows.rows.push_back(std::move(row));
      }
      tables.push_back(std::move(rows));
    });
  }
  return tables;
}

template <class Write>
void runOnFreshLibrary(benchmark::State& state, Write write) {
  for (auto _ : state) {
    state.PauseTiming();
    {
      bench::BenchFolder dir("kivo-indexer-bench");
      AppDatabase db(dir.path() / "Morvelin.sqlite");
      state.ResumeTiming();
      db.write(write);
      state.PauseTiming();
    }
    state.ResumeTiming();
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kNotes));
  state.counters["notes/s"] = benchmark::Counter(static_cast<double>(state.iterations() * kNotes),
                                                 benchmark::Counter::kIsRate);
}

void BM_IndexNotes(benchmark::State& state) {
  corpus();
  runOnFreshLibrary(state, writeIndexed);
}

void BM_InsertSameRowsWithoutIndexer(benchmark::State& state) {
  static const auto tables = derivedRows();
  runOnFreshLibrary(state, [](Connection& c) {
    for (const auto& table : tables) {
      auto insert = c.prepare(table.insert);
      for (const auto& row : table.rows) {
        insert.bindValues(row);
        insert.run();
      }
    }
  });
}

}  // namespace

BENCHMARK(BM_IndexNotes)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_InsertSameRowsWithoutIndexer)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3)
    ->UseRealTime();
