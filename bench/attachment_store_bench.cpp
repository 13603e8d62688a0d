#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "attachments/attachment_store.h"
#include "db/app_database.h"
#include "foundation/app_paths.h"
#include "paired_samples.h"
#include "synced_file.h"

using namespace kivo;
using kivo::bench::AlternatingTimes;
using kivo::bench::BenchFolder;

namespace {

constexpr int kFiles = 20;
constexpr std::size_t kFileBytes = 1 << 20;

std::vector<ImportedAttachment> batch() {
  std::vector<ImportedAttachment> files;
  for (int i = 0; i < kFiles; ++i)
    files.push_back({"photo " + std::to_string(i) + ".jpg",
                     std::string(kFileBytes, static_cast<char>('a' + i)), std::nullopt});
  return files;
}

// The physical floor of storing the batch durably in one folder: each file written, synced and
// renamed into place, then the folder synced once.
bool writeBare(const std::filesystem::path& folder, const std::vector<ImportedAttachment>& files) {
  std::filesystem::create_directories(folder);
  for (const auto& file : files) {
    const auto temporary = folder / ("." + file.filename + ".tmp");
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    const bool written =
        ::write(fd, file.data.data(), file.data.size()) == static_cast<ssize_t>(file.data.size()) &&
        ::fsync(fd) == 0;
    ::close(fd);
    if (!written || ::rename(temporary.c_str(), (folder / file.filename).c_str()) != 0)
      return false;
  }
  const int dirFd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dirFd < 0) return false;
  const bool synced = ::fsync(dirFd) == 0;
  ::close(dirFd);
  return synced;
}

// addFiles of 20 files of 1 MiB into a new note beside the bare writes of the same bytes into a
// folder of the same library, alternating which goes first; reports the mean of each and their
// ratio.
void BM_AddFilesBesideBareWrites(benchmark::State& state) {
  BenchFolder folder("kivo-attachment-bench");
  AppPaths paths{folder.path() / "Library"};
  paths.createDirectories();
  AppDatabase database(paths.databaseURL());
  AttachmentStore store(paths, database);
  const auto files = batch();

  AlternatingTimes times;
  int round = 0;
  for (auto _ : state) {
    const std::string noteId = "note-" + std::to_string(round);
    const auto bareFolder = store.files.root() / ("bare-" + std::to_string(round));
    ++round;
    times.time([&] { benchmark::DoNotOptimize(store.addFiles(files, noteId)); },
               [&] {
                 if (!writeBare(bareFolder, files)) state.SkipWithError("bare write failed");
               });
    state.PauseTiming();
    std::filesystem::remove_all(store.files.noteFolder(noteId));
    std::filesystem::remove_all(bareFolder);
    state.ResumeTiming();
  }
  times.report(state, "addFiles", "bare");
  state.SetBytesProcessed(state.iterations() * 2 * kFiles * static_cast<std::int64_t>(kFileBytes));
}
BENCHMARK(BM_AddFilesBesideBareWrites)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
