// Running the Apple Notes import again over an unchanged Notes library of 10,000 notes (a fake
// client, so only our side is measured: planning, listing hashes, the account setting and the
// reference read), timed alternately with reading the 10,000 external references alone. The
// ratio is the cost of an unchanged run over the one read it cannot avoid.

#include <benchmark/benchmark.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "bench_store.h"
#include "importing/apple_notes_importer.h"
#include "paired_samples.h"
#include "store/note_store.h"

namespace {

using namespace kivo;

constexpr int kNotes = 10'000;
constexpr int kFolders = 50;

Timestamp stamp(std::int64_t seconds) {
  return Timestamp(std::chrono::seconds(1'765'000'000 + seconds));
}

class FakeNotes : public AppleNotesClient {
 public:
  FakeNotes() {
    listing_.accounts = {{"A1", "iCloud", "F0"}};
    listing_.folders.push_back({"F0", "Notes", "A1", std::nullopt});
    for (int f = 1; f <= kFolders; ++f) {
      listing_.folders.push_back(
          {"F" + std::to_string(f), "Folder " + std::to_string(f), "A1",
           f > 10 ? std::optional<std::string>("F" + std::to_string(f % 10 + 1)) : std::nullopt});
    }
    for (int n = 0; n < kNotes; ++n) {
      const std::string id = "x-coredata://notes/p" + std::to_string(n);
      listing_.notes.push_back({id, "Note " + std::to_string(n), stamp(n), stamp(n + 60), "A1",
                                "F" + std::to_string(n % (kFolders + 1)), false});
    }
  }
  AppleNotesListing listing() override { return listing_; }
  AppleNotesBodies bodies(const std::vector<std::string>& ids,
                          const std::function<bool()>&) override {
    ++bodyCalls;
    AppleNotesBodies result;
    for (const std::string& id : ids)
      result.bodies[id] = {"<div>" + id +
                               "</div><div>Some text of the note, a line or two "
                               "long, as most notes are.</div>",
                           0};
    return result;
  }

  AppleNotesListing listing_;
  int bodyCalls = 0;
};

void BM_UnchangedAppleNotesRunAgainstReadingItsReferences(benchmark::State& state) {
  bench::BenchStore library("kivo-apple-notes-bench");
  FakeNotes notes;
  AppleNotesImporter importer(library.store(), library.paths(), notes, 10, [] { return stamp(0); });
  const AppleNotesImportReport first = importer.run({}, {});
  if (first.created != kNotes) throw std::runtime_error("the first run did not import every note");
  const int callsAfterFirst = notes.bodyCalls;

  std::vector<double> again, references;
  for (auto _ : state) {
    for (int i = 0; i < bench::sampleCount(); ++i) {
      again.push_back(bench::millisecondsOf([&] {
        const AppleNotesImportReport report = importer.run({}, {});
        if (report.unchanged != kNotes) throw std::runtime_error("a note was not unchanged");
      }));
      references.push_back(bench::millisecondsOf(
          [&] { benchmark::DoNotOptimize(library.store().externalRefs("applenotes")); }));
    }
  }
  if (notes.bodyCalls != callsAfterFirst) throw std::runtime_error("an unchanged run fetched");
  bench::report(state, again, references, kNotes);
}

}  // namespace

BENCHMARK(BM_UnchangedAppleNotesRunAgainstReadingItsReferences)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);
