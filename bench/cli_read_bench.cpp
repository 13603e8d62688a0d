// Cold runs of the command-line tool's read commands on the 100,000-note library, each a fresh
// process, timed alternately with a SQL shell running the tool's own statement (values written
// as literals) on the same file: the system's sqlite3 for the listing, and for search, whose
// trigram index that sqlite3 cannot read, a minimal shell on the project's SQLite.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>
#include <variant>
#include <vector>

#include "automation/text/sort_spec.h"
#include "db/app_database.h"
#include "foundation/app_paths.h"
#include "large_library.h"
#include "paired_samples.h"
#include "quiet_process.h"
#include "search/search_compiler.h"
#include "search/search_parser.h"
#include "tool_library.h"

namespace kivo::bench {
namespace {

namespace fs = std::filesystem;

constexpr const char* kWord = "invoice";

std::string literal(const DatabaseValue& value) {
  if (const auto* text = std::get_if<std::string>(&value)) {
    std::string quoted = "'";
    for (const char c : *text) quoted += c == '\'' ? std::string("''") : std::string(1, c);
    return quoted + "'";
  }
  if (const auto* number = std::get_if<std::int64_t>(&value)) return std::to_string(*number);
  if (const auto* real = std::get_if<double>(&value)) return std::to_string(*real);
  return "NULL";
}

// The statement with each "?" outside quotes replaced by its value as a literal.
std::string withLiterals(const std::string& sql, const std::vector<DatabaseValue>& values) {
  std::string out;
  std::size_t next = 0;
  char quote = 0;
  for (const char c : sql) {
    if (quote) {
      if (c == quote) quote = 0;
    } else if (c == '\'' || c == '"') {
      quote = c;
    } else if (c == '?' && next < values.size()) {
      out += literal(values[next++]);
      continue;
    }
    out += c;
  }
  return out;
}

// The tool's statements for "list" and "search <word>" with their default options.
std::string listStatement(int limit = -1) {
  return "SELECT n.* FROM note n WHERE n.deletedAt IS NULL AND n.location = 'notes' AND (1) "
         "ORDER BY " +
         SortSpec::parse(std::nullopt).orderByClause() + " LIMIT " + std::to_string(limit) +
         " OFFSET 0";
}

std::string searchStatement() {
  const SearchFilter filter = SearchCompiler::compile(SearchParser::parse(kWord, "en_US_POSIX"),
                                                      LargeLibrary::now, SearchCalendar{"UTC"});
  return "SELECT n.* FROM note n " + filter.joins +
         " WHERE n.deletedAt IS NULL AND n.location = 'notes' AND (1) AND (" +
         withLiterals(filter.predicate, filter.arguments) + ")\nORDER BY " +
         SortSpec::parse(std::nullopt).orderByClause() + " LIMIT -1 OFFSET 0";
}

// `sql` empty: the shell runs with `shellArguments` alone, on no library.
void pairedRuns(benchmark::State& state, const std::vector<std::string>& toolArguments,
                const std::string& shell, const std::string& sql,
                std::vector<std::string> shellArguments = {}) {
  if (!fs::exists(shell)) {
    state.SkipWithError(("no shell at " + shell).c_str());
    return;
  }
  const ToolLibrary& library = ToolLibrary::shared();
  std::vector<std::string> arguments = toolArguments;
  arguments.insert(arguments.end(), {"--data-dir", library.root().string()});
  if (!sql.empty()) shellArguments = {library.database().string(), sql};
  for (auto _ : state) {
    std::vector<double> tool, peer;
    bool ok = true;
    for (int i = 0; i < sampleCount() && ok; ++i) {
      tool.push_back(millisecondsOf([&] { ok = runQuietly(KIVONOTES_EXECUTABLE, arguments); }));
      peer.push_back(millisecondsOf([&] { ok = runQuietly(shell, shellArguments) && ok; }));
    }
    if (!ok) {
      state.SkipWithError("a run failed");
      break;
    }
    report(state, tool, peer, 0);
  }
}

void BM_ToolList(benchmark::State& state) {
  pairedRuns(state, {"list"}, KIVO_SQLITE3_SHELL, listStatement());
}

// The same statement with only the id printed: what reading the rows costs without the parse.
void BM_ToolListIds(benchmark::State& state) {
  pairedRuns(state, {"list", "--fields", "id"}, KIVO_SQLITE3_SHELL, listStatement());
}

// Starting and stopping: the tool's version beside the shell's.
void BM_ToolVersion(benchmark::State& state) {
  pairedRuns(state, {"--version"}, KIVO_SQLITE3_SHELL, "", {"--version"});
}

// The first page of the listing, as a script asks for it.
void BM_ToolListLimit50(benchmark::State& state) {
  pairedRuns(state, {"list", "--limit", "50"}, KIVO_SQLITE3_SHELL, listStatement(50));
}

void BM_ToolSearch(benchmark::State& state) {
  pairedRuns(state, {"search", kWord}, KIVO_SQL_SHELL, searchStatement());
}

// The minimal shell on the listing too, so that the two peers can be compared with each other.
void BM_ToolListMinimalShell(benchmark::State& state) {
  pairedRuns(state, {"list"}, KIVO_SQL_SHELL, listStatement());
}

BENCHMARK(BM_ToolList)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ToolListIds)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ToolVersion)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ToolListLimit50)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ToolSearch)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ToolListMinimalShell)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace kivo::bench
