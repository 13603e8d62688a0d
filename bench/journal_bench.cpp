// Append-and-sync latency of one journal entry against the physical limit: a bare write plus
// fdatasync of the same bytes to a file in the same folder. Both run in one process on the same
// file system; set KIVO_BENCH_DIR to measure another disk (the default is the working folder,
// since /tmp may be memory-backed and make every sync free).
#include <benchmark/benchmark.h>

#include <chrono>

#include "journal/edit_journal.h"
#include "paired_samples.h"
#include "synced_file.h"

namespace {

using kivo::bench::BareSyncedFile;
using kivo::bench::BenchFolder;

kivo::JournalEntry typicalEntry() {
  // A keystroke batch in the middle of a short note.
  kivo::ChangeSet changeSet;
  changeSet.sections = {kivo::ChangeSet::Retain{1200}, kivo::ChangeSet::Replace{0, "quick "},
                        kivo::ChangeSet::Retain{800}};
  return kivo::JournalEntry("7f3c2a9e-tx-000123", 41, std::move(changeSet));
}

void BM_JournalAppend(benchmark::State& state) {
  BenchFolder folder("kivo-journal-bench");
  std::optional<kivo::SymmetricKey> key;
  if (state.range(0) != 0) key = kivo::SymmetricKey::random();
  kivo::EditJournal journal(folder.path(), "bench-note", key);
  journal.writeBase(kivo::JournalBase(41, std::string(2000, 'a')));
  const kivo::JournalEntry entry = typicalEntry();
  for (auto _ : state) journal.append(entry);
  state.SetLabel(key ? "sealed" : "plain");
}
BENCHMARK(BM_JournalAppend)->Arg(0)->Arg(1)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_BareWriteAndFdatasync(benchmark::State& state) {
  BenchFolder folder("kivo-journal-bench");
  const std::string line = typicalEntry().encode() + "\n";
  BareSyncedFile bare(folder.path() / "bare.jsonl");
  if (!bare.isOpen()) {
    state.SkipWithError("open failed");
    return;
  }
  for (auto _ : state) {
    if (!bare.append(line)) {
      state.SkipWithError("write failed");
      break;
    }
  }
}
BENCHMARK(BM_BareWriteAndFdatasync)->UseRealTime()->Unit(benchmark::kMicrosecond);

// Both in one loop, alternating which goes first, so that the load of a shared disk falls on
// both alike; reports the mean of each and their ratio.
void BM_JournalAppendBesideBareWrite(benchmark::State& state) {
  using Clock = std::chrono::steady_clock;
  BenchFolder folder("kivo-journal-bench");
  kivo::EditJournal journal(folder.path(), "bench-note");
  journal.writeBase(kivo::JournalBase(41, std::string(2000, 'a')));
  const kivo::JournalEntry entry = typicalEntry();
  const std::string line = entry.encode() + "\n";
  BareSyncedFile bare(folder.path() / "bare.jsonl");
  if (!bare.isOpen()) {
    state.SkipWithError("open failed");
    return;
  }
  Clock::duration journalTime{}, bareTime{};
  bool journalFirst = true;
  auto timeJournal = [&] {
    auto start = Clock::now();
    journal.append(entry);
    journalTime += Clock::now() - start;
  };
  auto timeBare = [&] {
    auto start = Clock::now();
    if (!bare.append(line)) state.SkipWithError("write failed");
    bareTime += Clock::now() - start;
  };
  for (auto _ : state) {
    kivo::bench::alternately(journalFirst, timeJournal, timeBare);
  }
  auto micros = [&](Clock::duration d) {
    return std::chrono::duration<double, std::micro>(d).count() /
           static_cast<double>(state.iterations());
  };
  state.counters["journal_us"] = micros(journalTime);
  state.counters["bare_us"] = micros(bareTime);
  state.counters["ratio"] = micros(journalTime) / micros(bareTime);
}
BENCHMARK(BM_JournalAppendBesideBareWrite)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace
