// The title-change monitor hearing a commit of a 10 KB note, against parsing that text into its
// link-target state once (what every commit must at least pay).
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "environment/title_change_monitor.h"
#include "foundation/clock.h"
#include "foundation/main_executor.h"
#include "paired_samples.h"

namespace kivo {
namespace {

// About 10 KB: a title, 40 headings at two levels, prose with links and tags between them.
std::string tenKilobyteNote(const std::string& bodyWord) {
  std::string text = "Project notebook\n";
  for (int i = 0; text.size() < 10'000; ++i) {
    text += (i % 3 == 0 ? "# Section " : "## Part ") + std::to_string(i) + "\n";
    text += "Some " + bodyWord + " prose about [[Other note]] and #tag/sub, with a list:\n";
    text += "- first item\n- second item with **bold** text\n\n";
  }
  return text;
}

void BM_TitleMonitorCommitOfATenKilobyteNote(benchmark::State& state) {
  ManualClock clock;
  ManualMainExecutor main;
  const std::string before = tenKilobyteNote("plain");
  const std::string after = tenKilobyteNote("typed");
  TitleChangeMonitor monitor(
      std::make_shared<TaskDebounceScheduler>(clock, main),
      [&](const std::string&) { return LinkTargetState::fromText(before, clock.now()); }, [] {},
      [](const std::string&, const LinkTargetState&, const std::set<std::string>&) {
        return true;
      });
  monitor.setWatched({"note"});
  constexpr int kCommits = 50;
  // Typing in the body: the keys stay, so nothing is scheduled.
  auto commits = [&] {
    for (int i = 0; i < kCommits; ++i) {
      monitor.sessionActivity(
          "note", NoteSession::Activity::committed(i % 2 == 0 ? after : before, clock.now()));
    }
  };
  auto parses = [&] {
    for (int i = 0; i < kCommits; ++i) {
      benchmark::DoNotOptimize(LinkTargetState::fromText(i % 2 == 0 ? after : before, clock.now()));
    }
  };
  std::vector<double> path, limit;
  for (auto _ : state) {
    for (int i = 0, n = bench::sampleCount(); i < n; ++i) {
      path.push_back(bench::millisecondsOf(commits));
      limit.push_back(bench::millisecondsOf(parses));
    }
  }
  if (monitor.hasPendingRewrite("note")) state.SkipWithError("a rewrite was scheduled");
  bench::report(state, path, limit, kCommits);
}
BENCHMARK(BM_TitleMonitorCommitOfATenKilobyteNote)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace kivo
