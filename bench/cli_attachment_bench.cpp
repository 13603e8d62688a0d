// "kivonotes attachments save" of a 100 MB attachment to /dev/null, each run a fresh process,
// timed alternately with cat of the same file to /dev/null.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>

#include "attachments/attachment_markdown.h"
#include "attachments/attachment_store.h"
#include "db/app_database.h"
#include "foundation/app_paths.h"
#include "paired_samples.h"
#include "quiet_process.h"
#include "store/note_rows.h"

namespace kivo::bench {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kAttachmentBytes = 100 * 1'048'576;

// A library beside the benchmark in the build folder with one note and its 100 MB attachment;
// removed when the benchmark ends.
class AttachmentLibrary {
 public:
  explicit AttachmentLibrary(const fs::path& root) : paths_{root} {
    fs::remove_all(root);
    paths_.createDirectories();
    AppDatabase database(paths_.databaseURL());
    database.write([](Connection& connection) {
      NoteRows::insertNote(connection, std::string("BIG"),
                           "Big\n" + AttachmentMarkdown::link("big.bin") + "\n",
                           Timestamp(std::chrono::seconds(1'765'000'000)));
    });
    std::string bytes(kAttachmentBytes, '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 131 >> 3);
    file_ = paths_.attachmentsURL() / "BIG" /
            AttachmentStore(paths_, database).addData(bytes, "big.bin", "BIG");
  }
  ~AttachmentLibrary() {
    std::error_code ec;
    fs::remove_all(paths_.root, ec);
  }
  const fs::path& root() const { return paths_.root; }
  const fs::path& file() const { return file_; }

 private:
  AppPaths paths_;
  fs::path file_;
};

void BM_ToolAttachmentSaveVersusCat(benchmark::State& state) {
  const AttachmentLibrary library(fs::read_symlink("/proc/self/exe").parent_path() /
                                  "cli-attachment-library");
  const std::vector<std::string> save = {
      "attachments", "save", "BIG", "--filename", "big.bin", "--data-dir", library.root().string()};
  for (auto _ : state) {
    std::vector<double> tool, cat;
    bool ok = true;
    for (int i = 0; i < sampleCount() && ok; ++i) {
      tool.push_back(millisecondsOf([&] { ok = runQuietly(KIVONOTES_EXECUTABLE, save); }));
      cat.push_back(millisecondsOf([&] { ok = runQuietly("/bin/cat", {library.file()}) && ok; }));
    }
    if (!ok) {
      state.SkipWithError("a run failed");
      break;
    }
    report(state, tool, cat, 0);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(kAttachmentBytes) * sampleCount());
}

BENCHMARK(BM_ToolAttachmentSaveVersusCat)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
}  // namespace kivo::bench
