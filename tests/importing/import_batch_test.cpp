// File imports write their new notes in batches: a crash keeps whole batches only, and the
// report of a batched run reads exactly as if every note had been written on its own.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <filesystem>
#include <string>
#include <vector>

#include "foundation/error.h"
#include "importing/file_importer.h"
#include "test_support/child_process.h"
#include "test_support/file_bytes.h"
#include "test_support/store_fixture.h"

namespace kivo::test {
namespace {

namespace fs = std::filesystem;

Timestamp importClock() { return Timestamp(std::chrono::seconds(1'765'000'500)); }

std::string numbered(int i) {
  std::string digits = std::to_string(i);
  return std::string(3 - digits.size(), '0') + digits;
}

// Notes "000.md" ... with an image each, so a batch also stages files.
void writeNotes(const fs::path& folder, int count) {
  putBytes(folder / "pic.png", "\x89PNG picture");
  for (int i = 0; i < count; ++i)
    putBytes(folder / (numbered(i) + ".md"),
             "# Note " + numbered(i) + "\nbody words " + numbered(i) + "\n![](pic.png)\n");
}

constexpr int kFiles = 150;
constexpr std::size_t kBatch = 40;
constexpr int kKilledAfter = 130;  // three batches written, ten notes waiting

// Imports the folder in batches of kBatch and dies by SIGKILL: "between" once kKilledAfter
// notes are read, "inCommit" inside the fourth batch's transaction, its rows written, just
// before it commits.
KIVO_CHILD_ROUTINE(importUntilKilled) {
  const AppPaths paths{fs::path(args.at(0))};
  const bool inCommit = args.at(3) == "inCommit";
  NoteStore plain(AppDatabase(paths.databaseURL()), nullptr, paths);
  NoteStore store =
      inCommit ? plain.withWriteGuard([](Connection& c, WriteStage stage) {
        if (stage == WriteStage::beforeCommit &&
            c.selectOne<std::int64_t>("SELECT count(*) FROM note").value_or(0) >
                static_cast<std::int64_t>(3 * kBatch))
          ::raise(SIGKILL);
      })
               : plain;
  FileImporter importer(store, paths, importClock, fs::path(args.at(2)));
  importer.batchLimits = {kBatch, std::chrono::hours(1)};
  importer.importFiles({fs::path(args.at(1))}, {}, [&](std::int64_t done, std::int64_t) {
    if (!inCommit && done == kKilledAfter) ::raise(SIGKILL);
  });
  return 0;
}

class ImportBatchTest : public StoreTest {
 protected:
  fs::path picks() const { return temp_.path() / "picks"; }
  fs::path work() const { return temp_.path() / "work"; }
  std::vector<std::string> column(const char* sql) {
    return db_.read([&](Connection& c) {
      std::vector<std::string> values;
      auto s = c.prepare(sql);
      while (s.step()) values.push_back(s.columnText(0));
      return values;
    });
  }
};

class ImportBatchKillTest : public ImportBatchTest,
                            public ::testing::WithParamInterface<const char*> {};

TEST_P(ImportBatchKillTest, AKilledImportKeepsTheWholeNotesOfItsWrittenBatches) {
  writeNotes(picks() / "Notes", kFiles);
  auto child = ChildProcess::start(
      "importUntilKilled",
      {paths_.root.string(), (picks() / "Notes").string(), work().string(), GetParam()});
  const int status = child.wait();
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;

  // The first three batches, in the order of the files, each note whole and searchable.
  std::vector<std::string> expected;
  for (int i = 0; i < 3 * static_cast<int>(kBatch); ++i)
    expected.push_back("# Note " + numbered(i) + "\nbody words " + numbered(i) +
                       "\n![](pic.png)\n");
  EXPECT_EQ(column("SELECT text FROM note ORDER BY title"), expected);
  EXPECT_EQ(column("SELECT count(*) FROM note_search_content"),
            std::vector<std::string>{std::to_string(expected.size())});
  EXPECT_EQ(column("SELECT count(*) FROM note_fts WHERE note_fts MATCH 'words'"),
            std::vector<std::string>{std::to_string(expected.size())});
  exec("INSERT INTO note_fts (note_fts) VALUES ('integrity-check')");
  // No batch row of a note that is not there, and every written note has its picture.
  EXPECT_EQ(column("SELECT count(*) FROM staging_batch WHERE noteId NOT IN (SELECT id FROM note)"),
            std::vector<std::string>{"0"});
  std::size_t folders = 0;
  for (const auto& entry : fs::directory_iterator(paths_.attachmentsURL())) {
    if (entry.path().filename() == ".staging") continue;
    ++folders;
    EXPECT_TRUE(fs::exists(entry.path() / "pic.png")) << entry.path();
  }
  EXPECT_EQ(folders, expected.size());
}

INSTANTIATE_TEST_SUITE_P(Kills, ImportBatchKillTest, ::testing::Values("between", "inCommit"));

// A note the store refuses in the middle of a batch: the others are written, and the report's
// lines stand where they would without batches.
TEST_F(ImportBatchTest, ABatchedReportEqualsTheReportOfSingleWrites) {
  const fs::path folder = picks() / "Mixed";
  putBytes(folder / "a.md", "# A\nplain");
  putBytes(folder / "b.md", "# B caf\xE9\nlatin-1");  // a warning
  putBytes(folder / "c.md", "   \n");                  // skipped, a warning of its own
  putBytes(folder / "d.md", "# D caf\xE9 REFUSE\n");   // warned, then refused
  putBytes(folder / "e.md", "# E\nplain");
  putBytes(folder / "f.md", "# F REFUSE\n");
  putBytes(folder / "g.md", "# G caf\xE9\n");
  putBytes(folder / "h.pdf", "not a note");  // passed over
  putBytes(folder / "i.md", "# I\nlast");

  // The guard refuses any transaction that would store a note saying REFUSE.
  const NoteStore refusing = store_.withWriteGuard([](Connection& c, WriteStage stage) {
    if (stage == WriteStage::beforeCommit &&
        c.selectOne<bool>("SELECT EXISTS (SELECT 1 FROM note WHERE text LIKE '%REFUSE%')")
            .value_or(false))
      throw Error("refused");
  });
  NoteStore store = refusing;
  struct Run {
    FileImportReport report;
    std::vector<std::string> texts;
  };
  const auto importWith = [&](ImportBatchLimits limits) {
    exec("DELETE FROM note");
    FileImporter importer(store, paths_, importClock, work());
    importer.batchLimits = limits;
    Run run;
    run.report = importer.importFiles({folder}, {}, {});
    for (const std::string& id : run.report.createdNoteIds) run.texts.push_back(text(id));
    run.report.createdNoteIds.clear();
    return run;
  };
  const Run single = importWith({1, std::chrono::hours(1)});
  ASSERT_EQ(single.report.errors.size(), 2u);
  EXPECT_TRUE(single.report.errors[0].starts_with("Mixed/d.md: ")) << single.report.errors[0];
  EXPECT_TRUE(single.report.errors[1].starts_with("Mixed/f.md: ")) << single.report.errors[1];
  ASSERT_EQ(single.report.warnings.size(), 3u);  // b, c and g; d's went with its note
  for (const ImportBatchLimits limits :
       {ImportBatchLimits{3, std::chrono::hours(1)}, ImportBatchLimits{200, std::chrono::hours(1)},
        ImportBatchLimits{}}) {
    const Run batched = importWith(limits);
    EXPECT_EQ(batched.report, single.report) << limits.notes;
    EXPECT_EQ(batched.texts, single.texts) << limits.notes;
  }
}

}  // namespace
}  // namespace kivo::test
