// Search latency on a generated 100,000-note library: each typical query parsed, compiled and
// run to its last row, beside the raw full-text query of the same terms on the same database.
// Every run is one repetition, so the median and p95 aggregates are per-query latencies.

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "db/app_database.h"
#include "db/note_indexer.h"
#include "foundation/timestamp.h"
#include "large_library.h"
#include "search/search_compiler.h"
#include "search/search_parser.h"

namespace {

using namespace kivo;

constexpr int kRuns = 60;
const Timestamp kNow = bench::LargeLibrary::now;
const SearchCalendar kCalendar{"UTC"};

std::size_t runStatement(Connection& c, const std::string& sql,
                         const std::vector<DatabaseValue>& values) {
  auto statement = c.prepare(sql);
  statement.bindValues(values);
  std::size_t rows = 0;
  while (statement.step()) ++rows;
  return rows;
}

void searchQuery(benchmark::State& state, const char* query) {
  const AppDatabase& db = bench::LargeLibrary::shared().db();
  std::size_t rows = 0;
  for (auto _ : state) {
    rows = db.read([&](Connection& c) {
      SearchFilter filter =
          SearchCompiler::compile(SearchParser::parse(query, "en_US"), kNow, kCalendar);
      return runStatement(
          c, "SELECT n.id FROM note n\n" + filter.joins + "\nWHERE " + filter.predicate,
          filter.arguments);
    });
  }
  state.counters["rows"] = static_cast<double>(rows);
}

void rawQuery(benchmark::State& state, const char* sql, std::vector<DatabaseValue> values) {
  const AppDatabase& db = bench::LargeLibrary::shared().db();
  std::size_t rows = 0;
  for (auto _ : state) {
    rows = db.read([&](Connection& c) { return runStatement(c, sql, values); });
  }
  state.counters["rows"] = static_cast<double>(rows);
}

double p95(const std::vector<double>& v) {
  std::vector<double> sorted = v;
  std::sort(sorted.begin(), sorted.end());
  return sorted[std::min(sorted.size() - 1, sorted.size() * 95 / 100)];
}

constexpr const char* kWordFts = "SELECT rowid FROM note_fts WHERE note_fts MATCH ?";
constexpr const char* kTrigramFts =
    "SELECT rowid FROM note_fts_trigram WHERE note_fts_trigram MATCH ?";

void registerAll() {
  struct Pair {
    const char* name;
    const char* query;
    const char* rawSql;
    std::vector<DatabaseValue> rawValues;
  };
  // The raw side of each pair is the nearest bare full-text query of the same terms; the date
  // keyword has none, so its raw side is the bare range on the indexed column.
  const std::vector<Pair> pairs = {
      {"one_word", "invoice", kTrigramFts, {"\"invoice\""}},
      {"two_words", "budget vendor", kTrigramFts, {"\"budget\" \"vendor\""}},
      {"phrase", "\"invoice\"", kWordFts, {"\"invoice\""}},
      {"phrase_two_words", "\"weekly summary\"", kTrigramFts, {"\"weekly summary\""}},
      {"tag", "#finance", kWordFts, {"\"finance\""}},
      {"date_keyword",
       "@last7days",
       "SELECT id FROM note WHERE modifiedAt >= ?",
       {formatTimestamp(kNow - std::chrono::hours(24 * 7))}},
      {"short_term", "q3", kWordFts, {"q3*"}},
  };
  for (const Pair& p : pairs) {
    for (bool raw : {false, true}) {
      std::string name = std::string("BM_Search/") + p.name + (raw ? "/raw_fts" : "/compiled");
      auto* b =
          raw ? benchmark::RegisterBenchmark(
                    name.c_str(), [p](benchmark::State& s) { rawQuery(s, p.rawSql, p.rawValues); })
              : benchmark::RegisterBenchmark(name.c_str(),
                                             [p](benchmark::State& s) { searchQuery(s, p.query); });
      b->Unit(benchmark::kMillisecond)
          ->Iterations(1)
          ->Repetitions(kRuns)
          ->ReportAggregatesOnly(true)
          ->ComputeStatistics("p95", p95)
          ->UseRealTime();
    }
  }
}

const bool kRegistered = (registerAll(), true);

}  // namespace
