// Keystroke-to-acknowledgement latency of a note session: one single-character change set on a
// 10 KB note, applied, journaled and synced, beside a bare write plus fdatasync of the same
// line in the same folder (the figure of the journal benchmark). Typing comes in bursts of 50
// keystrokes, each ended by the debounced commit, so the first keystroke of a burst pays for
// writing the journal base. Set KIVO_BENCH_DIR to measure another disk.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <vector>

#include "foundation/clock.h"
#include "foundation/main_executor.h"
#include "session/note_session.h"
#include "synced_file.h"

namespace {

using kivo::bench::BareSyncedFile;
using kivo::bench::BenchFolder;
using namespace std::chrono_literals;

// Commits land in memory, so only the session and its journal are measured.
class MemoryStore : public kivo::NoteSessionStore {
 public:
  explicit MemoryStore(kivo::Note note) : note_(std::move(note)) {}
  std::optional<kivo::Note> note(const std::string&) const override { return note_; }
  kivo::Note commitText(const std::string&, const std::string& text, std::int64_t,
                        kivo::Timestamp date) const override {
    note_.text = text;
    note_.modifiedAt = date;
    ++note_.revision;
    return note_;
  }
  kivo::Note conflictCopy(const std::string&, const std::string&, kivo::Timestamp) const override {
    throw std::logic_error("no copies in this benchmark");
  }
  kivo::BrowserRecoveryResult saveRecoveredText(const std::string&, const std::string&,
                                                std::int64_t, kivo::Timestamp) const override {
    throw std::logic_error("no recovery in this benchmark");
  }

 private:
  mutable kivo::Note note_;
};

double percentile(std::vector<double> samples, double p) {
  if (samples.empty()) return 0;
  std::sort(samples.begin(), samples.end());
  auto index = static_cast<std::size_t>(p * static_cast<double>(samples.size() - 1) + 0.5);
  return samples[index];
}

void BM_KeystrokeToAcked(benchmark::State& state) {
  using Clock = std::chrono::steady_clock;
  BenchFolder folder("kivo-session-bench");
  kivo::Note note;
  note.id = "bench-note";
  std::string paragraph = "A line of an ordinary note, with a few words on it.\n";
  while (note.text.size() < 10 * 1024) note.text += paragraph;

  kivo::ManualClock clock;
  kivo::ManualMainExecutor main;
  kivo::NoteSession::Options options;
  options.noteId = note.id;
  options.store = std::make_shared<MemoryStore>(note);
  options.journalDirectory = folder.path();
  options.clock = &clock;
  options.mainExecutor = &main;
  auto session = kivo::NoteSession::open(std::move(options));

  BareSyncedFile bare(folder.path() / "bare.jsonl");
  if (!bare.isOpen()) {
    state.SkipWithError("open failed");
    return;
  }
  std::vector<double> ackedMicros, bareMicros;
  std::int64_t keystroke = 0;
  for (auto _ : state) {
    auto length = static_cast<std::int64_t>(session->text().size());
    std::int64_t at = length / 2;
    kivo::ChangeSet changes;
    changes.sections = {kivo::ChangeSet::Retain{at}, kivo::ChangeSet::Replace{0, "x"},
                        kivo::ChangeSet::Retain{length - at}};
    std::string txId = "tx-" + std::to_string(keystroke);
    std::string line = kivo::JournalEntry(txId, session->revision(), changes).encode() + "\n";

    auto start = Clock::now();
    auto result = session->apply(txId, session->revision(), changes);
    ackedMicros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    if (result.kind != kivo::ApplyResult::Kind::acked) {
      state.SkipWithError("change refused");
      break;
    }
    start = Clock::now();
    if (!bare.append(line)) {
      state.SkipWithError("write failed");
      break;
    }
    bareMicros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());

    if (++keystroke % 50 == 0) {
      state.PauseTiming();
      clock.advance(400ms);
      main.runUntilIdle();
      state.ResumeTiming();
    }
  }
  state.counters["acked_median_us"] = percentile(ackedMicros, 0.5);
  state.counters["acked_p99_us"] = percentile(ackedMicros, 0.99);
  state.counters["fdatasync_median_us"] = percentile(bareMicros, 0.5);
  state.counters["fdatasync_p99_us"] = percentile(bareMicros, 0.99);
}
BENCHMARK(BM_KeystrokeToAcked)->Iterations(2000)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace
