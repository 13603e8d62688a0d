// The launch scan of the journal folder against the file system's own cost, side by side in one
// run (--benchmark_filter=JournalScan): snapshot plus classify over a folder of 10,000 notes with
// live pairs and 100 moved-aside pairs, against a bare listing and lstat of the same files. The
// live pairs are decided from names and metadata alone; only the moved-aside pairs are read.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "journal/journal_entry.h"
#include "paired_samples.h"
#include "quarantine/journal_recovery_scan.h"

namespace {

namespace fs = std::filesystem;
using kivo::JournalRecoveryScan;

constexpr int kNotes = 10'000;
constexpr int kMovedAside = 100;

void writeFile(const fs::path& path, const std::string& bytes) {
  std::FILE* file = std::fopen(path.c_str(), "wb");
  std::fwrite(bytes.data(), 1, bytes.size(), file);
  std::fclose(file);
}

// A private folder under the temporary folder, removed with everything in it when done.
struct JournalFolder {
  fs::path root;
  fs::path journal;
  std::set<std::string> noteIDs;

  JournalFolder() {
    std::string pattern = (fs::temp_directory_path() / "kivo-journal-scan-XXXXXX").string();
    root = ::mkdtemp(pattern.data());
    journal = root / "Journal";
    fs::create_directory(journal);
    const std::string base = kivo::JournalBase(1, "aaaa").encode();
    kivo::ChangeSet change;
    change.sections.push_back(kivo::ChangeSet::Replace{0, "X"});
    change.sections.push_back(kivo::ChangeSet::Retain{4});
    const std::string line = kivo::JournalEntry("tx", 1, change).encode() + "\n";
    for (int i = 0; i < kNotes; ++i) {
      char id[40];
      std::snprintf(id, sizeof id, "0190a8c0-0000-7000-8000-%012d", i);
      noteIDs.insert(id);
      writeFile(journal / (std::string(id) + ".base"), base);
      writeFile(journal / (std::string(id) + ".jsonl"), line);
      if (i % (kNotes / kMovedAside) == 0) {
        writeFile(journal / (std::string(id) + ".base.unreplayed"), base);
        writeFile(journal / (std::string(id) + ".jsonl.unreplayed"), line);
      }
    }
  }
  ~JournalFolder() { fs::remove_all(root); }
};

std::size_t scan(const JournalFolder& folder) {
  const auto snapshot = JournalRecoveryScan::snapshot(folder.journal, folder.noteIDs, {});
  const auto classification = JournalRecoveryScan::classify(
      snapshot, folder.journal, JournalRecoveryScan::Protection::unprotected, nullptr, {});
  return classification.groups.size();
}

std::size_t bareListing(const JournalFolder& folder) {
  DIR* dir = ::opendir(folder.journal.c_str());
  std::vector<std::string> names;
  while (const dirent* entry = ::readdir(dir))
    if (entry->d_name[0] != '.') names.emplace_back(entry->d_name);
  ::closedir(dir);
  std::size_t regular = 0;
  for (const auto& name : names) {
    struct stat info {};
    if (::lstat((folder.journal / name).c_str(), &info) == 0 && S_ISREG(info.st_mode)) ++regular;
  }
  return regular;
}

void BM_JournalScanAgainstListing(benchmark::State& state) {
  const JournalFolder folder;
  std::vector<double> path, limit;
  std::size_t groups = 0;
  for (auto _ : state) {
    for (int i = 0; i < kivo::bench::sampleCount(); ++i) {
      path.push_back(kivo::bench::millisecondsOf([&] { groups = scan(folder); }));
      limit.push_back(
          kivo::bench::millisecondsOf([&] { benchmark::DoNotOptimize(bareListing(folder)); }));
    }
  }
  kivo::bench::report(state, path, limit, groups);
}
BENCHMARK(BM_JournalScanAgainstListing)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
