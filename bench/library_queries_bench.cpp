// The read side of the library window on a generated 100,000-note library: the list of each
// sidebar scope, the first page of a search, the counts, the tag tree and the whole snapshot,
// each read in its own read as the window does.

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "large_library.h"
#include "readside/library_queries.h"

namespace {

using namespace kivo;
using bench::LargeLibrary;

const SearchCalendar kCalendar{"UTC"};

// The tag carried by the most notes: the heaviest tag scope.
const std::string& busiestTag() {
  static const std::string path = LargeLibrary::shared().db().read([](Connection& c) {
    return c
        .selectOne<std::string>(
            "SELECT t.displayPath FROM tag t JOIN note_tag nt ON nt.tagId = t.id\n"
            "GROUP BY t.id ORDER BY COUNT(*) DESC, t.pathKey LIMIT 1")
        .value_or("none");
  });
  return path;
}

template <class Read>
void measure(benchmark::State& state, Read read) {
  const AppDatabase& db = LargeLibrary::shared().db();
  std::size_t rows = 0;
  for (auto _ : state) {
    rows = db.read([&](Connection& c) { return read(c); });
    benchmark::DoNotOptimize(rows);
  }
  state.counters["rows"] = static_cast<double>(rows);
}

void scopeList(benchmark::State& state, SidebarScope scope) {
  if (scope.kind == SidebarScope::Kind::tag) scope.tagPath = busiestTag();
  measure(state, [&](Connection& c) {
    return LibraryQueries::notes(scope, NoteSort::modifiedDescending, std::nullopt,
                                 LargeLibrary::now, kCalendar, c)
        .size();
  });
}

void registerAll() {
  const std::pair<const char*, SidebarScope> scopes[] = {
      {"notes", SidebarScope::notes()},       {"inbox", SidebarScope::inbox()},
      {"pinned", SidebarScope::pinned()},     {"untagged", SidebarScope::untagged()},
      {"todo", SidebarScope::todo()},         {"today", SidebarScope::today()},
      {"locked", SidebarScope::locked()},     {"archive", SidebarScope::archive()},
      {"trash", SidebarScope::trash()},       {"type_idea", SidebarScope::type(NoteType::idea)},
      {"tag_busiest", SidebarScope::tag("")},
  };
  for (const auto& [name, scope] : scopes) {
    benchmark::RegisterBenchmark((std::string("BM_ScopeList/") + name).c_str(),
                                 [scope = scope](benchmark::State& s) { scopeList(s, scope); })
        ->Unit(benchmark::kMillisecond);
  }
}

const bool kRegistered = (registerAll(), true);

void BM_SearchFirstPage(benchmark::State& state) {
  measure(state, [](Connection& c) {
    return LibraryQueries::search("invoice", SidebarScope::notes(), NoteSort::modifiedDescending,
                                  std::nullopt, LargeLibrary::now, kCalendar, "en_US", 50, 0, c)
        .items.size();
  });
}
BENCHMARK(BM_SearchFirstPage)->Unit(benchmark::kMillisecond);

void BM_SidebarCounts(benchmark::State& state) {
  measure(state, [](Connection& c) {
    return static_cast<std::size_t>(
        LibraryQueries::counts(std::nullopt, LargeLibrary::now, kCalendar, c).notes);
  });
}
BENCHMARK(BM_SidebarCounts)->Unit(benchmark::kMillisecond);

void BM_TagTree(benchmark::State& state) {
  measure(state, [](Connection& c) { return LibraryQueries::tagTree(std::nullopt, c).size(); });
}
BENCHMARK(BM_TagTree)->Unit(benchmark::kMillisecond);

void BM_Snapshot(benchmark::State& state) {
  const bool inWorkspace = state.range(0) != 0;
  const std::optional<Workspace> workspace =
      inWorkspace ? std::optional<Workspace>(Workspace(busiestTag())) : std::nullopt;
  measure(state, [&](Connection& c) {
    return LibraryQueries::snapshot(SidebarScope::notes(), workspace, LargeLibrary::now, kCalendar,
                                    c)
        .items.size();
  });
}
BENCHMARK(BM_Snapshot)->Arg(0)->Arg(1)->ArgName("workspace")->Unit(benchmark::kMillisecond);

}  // namespace

namespace {

// Reference points: one pass over the note rows reading a column stored after the note text,
// beside one pass over an index that holds what it needs.
void BM_NoteScan_ColumnAfterText(benchmark::State& state) {
  measure(state, [](Connection& c) {
    return static_cast<std::size_t>(
        c.selectOne<std::int64_t>("SELECT COUNT(*) FROM note WHERE location = 'notes'")
            .value_or(0));
  });
}
BENCHMARK(BM_NoteScan_ColumnAfterText)->Unit(benchmark::kMillisecond);

void BM_NoteScan_IndexOnly(benchmark::State& state) {
  measure(state, [](Connection& c) {
    return static_cast<std::size_t>(
        c.selectOne<std::int64_t>("SELECT COUNT(*) FROM note WHERE modifiedAt >= ''").value_or(0));
  });
}
BENCHMARK(BM_NoteScan_IndexOnly)->Unit(benchmark::kMillisecond);

}  // namespace
