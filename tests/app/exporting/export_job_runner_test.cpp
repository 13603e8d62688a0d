#include "exporting/export_job_runner.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>

#include "export/export_fixture.h"
#include "export/note_exporter.h"

namespace kivo {
namespace {

namespace fs = std::filesystem;

// Answers like the export page: the HTML lists the request's wiki-link hrefs.
class ScriptedRenderer : public ExportRenderer {
 public:
  std::vector<RenderRequest> requests;
  std::function<void(const RenderRequest&)> onRender;

  RenderResult render(const RenderRequest& request) override {
    requests.push_back(request);
    if (onRender) onRender(request);
    RenderResult result;
    result.html = "<p>" + request.title;
    for (const auto& link : request.wikiLinks)
      result.html += " href=\"" + (link ? link->href : std::string("-")) + "\"";
    result.html += "</p>";
    result.document = result.html;
    return result;
  }
  void writePDF(const RenderRequest& request, const fs::path& file,
                const std::function<bool()>& proceed) override {
    requests.push_back(request);
    if (!proceed()) throw RenderError::cancelled();
    std::ofstream(file) << "%PDF-1.7";
  }
};

class ExportJobRunnerTest : public test::ExportTest {
 protected:
  ExportJobRunner runner() {
    ExportJobServices services{
        store_, paths_, &renderer_, {}, [this] { return locked_; }, [this] { return generation_; },
        {},     {}};
    return ExportJobRunner(std::move(services));
  }

  ExportJobReport run(const ExportPlan::Result& plan, ExportFormat format = ExportFormat::markdown,
                      ExportJobRunner* with = nullptr) {
    ExportSettings settings;
    settings.format = format;
    settings.htmlLinksBetweenNotes = true;
    ExportJobRunner own = runner();
    ExportJobRunner& job = with ? *with : own;
    progress_.clear();
    return job.run(
        plan, settings, out(), [this](int done, int total) { progress_.emplace_back(done, total); },
        [this] { return cancelled_; });
  }

  // Every entry below the destination, as sorted relative paths.
  std::vector<std::string> tree() const {
    std::vector<std::string> names;
    if (!fs::exists(out())) return names;
    for (const auto& entry : fs::recursive_directory_iterator(out()))
      names.push_back(entry.path().lexically_relative(out()).string());
    std::sort(names.begin(), names.end());
    return names;
  }

  static bool isStaging(const std::string& name) { return name.rfind(".morvelin-export-", 0) == 0; }

  ScriptedRenderer renderer_;
  bool locked_ = false;
  bool cancelled_ = false;
  std::int64_t generation_ = 4;
  std::vector<std::pair<int, int>> progress_;
};

TEST_F(ExportJobRunnerTest, WritesNotesInPlanOrderAndTellsProgressPerNote) {
  note("a", "Alpha\nfirst");
  note("b", "Beta\nsecond ![](pic.png)");
  attachment("b", "pic.png", "P");
  const auto report = run({{{"a", {"Work"}, "Alpha"}, {"b", {}, "Beta"}}, {}});

  EXPECT_EQ(report, (ExportJobReport{2, 0, {}, {}, out()}));
  EXPECT_EQ(tree(),
            (std::vector<std::string>{"Beta", "Beta.md", "Beta/pic.png", "Work", "Work/Alpha.md"}));
  EXPECT_EQ(read(out() / "Work" / "Alpha.md"), "Alpha\nfirst");
  EXPECT_EQ(progress_, (std::vector<std::pair<int, int>>{{0, 2}, {1, 2}, {2, 2}}));
}

TEST_F(ExportJobRunnerTest, TakenNamesUnsafeNamesAndLinkedFoldersFailOnlyTheirNote) {
  for (const char* id : {"idea", "other", "dots", "slash", "nul", "linked"}) note(id, "Text");
  fs::create_directories(out() / "Real");
  std::ofstream(out() / "Idea.md") << "mine";
  fs::create_directory_symlink(out() / "Real", out() / "Via");
  const auto report = run({{{"idea", {}, "Idea"},
                            {"dots", {}, ".."},
                            {"slash", {"a/b"}, "S"},
                            {"nul", {std::string("x\0y", 3)}, "N"},
                            {"linked", {"Via"}, "L"},
                            {"other", {}, "Other"}},
                           {}});

  EXPECT_EQ(report.exported, 1);
  EXPECT_EQ(report.errors,
            (std::vector<std::string>{
                "Idea: 'Idea.md' already exists", "..: '..' is not a usable file name",
                "S: 'a/b' is not a usable file name",
                "N: '" + std::string("x\0y", 3) + "' is not a usable file name",
                "L: 'Via' is not a plain folder (a link or a file), so nothing is written "
                "through it"}));
  EXPECT_EQ(read(out() / "Idea.md"), "mine");
  EXPECT_EQ(tree(), (std::vector<std::string>{"Idea.md", "Other.md", "Real", "Via"}));
}

TEST_F(ExportJobRunnerTest, LockedNotesAreCountedAndNothingIsCreatedForThem) {
  note("l1", "One");
  note("l2", "Two");
  lock("l1");
  lock("l2");
  auto report = run({{}, {"x", "y", "z"}});
  EXPECT_EQ(report, (ExportJobReport{0, 3, {}, {}, out()}));
  EXPECT_EQ(progress_, (std::vector<std::pair<int, int>>{{0, 0}}));
  EXPECT_FALSE(fs::exists(out()));

  // Found locked while exporting: counted, no error line, and the destination made for the
  // run is removed again.
  report = run({{{"l1", {}, "One"}, {"l2", {}, "Two"}}, {"x"}});
  EXPECT_EQ(report, (ExportJobReport{0, 3, {}, {}, out()}));
  EXPECT_FALSE(fs::exists(out()));
  EXPECT_TRUE(fs::exists(out().parent_path()));
}

TEST_F(ExportJobRunnerTest, CancelDuringTheLastRenderWritesNothing) {
  note("a", "A");
  note("b", "B");
  fs::create_directories(out());
  renderer_.onRender = [this](const RenderRequest& request) {
    if (request.noteId == "b") cancelled_ = true;
  };
  const auto report = run({{{"a", {"F"}, "A"}, {"b", {}, "B"}}, {}}, ExportFormat::html);
  EXPECT_EQ(report.exported, 0);
  EXPECT_TRUE(report.errors.empty());
  EXPECT_TRUE(tree().empty());
}

TEST_F(ExportJobRunnerTest, LockOrLockAndUnlockWhilePlacingTakesBackEveryPlacement) {
  note("a", "A");
  note("b", "B ![](p.png)");
  note("c", "C");
  attachment("b", "p.png");
  fs::create_directories(out() / "Kept");
  for (const bool unlockAgain : {false, true}) {
    SCOPED_TRACE(unlockAgain);
    ExportJobRunner job = runner();
    int placed = 0;
    job.beforePlace = [&](const ExportJobRunner::Staged&) {
      if (++placed < 3) return;
      // The lock arrives after two notes were moved into place.
      EXPECT_TRUE(fs::exists(out() / "Kept" / "New" / "B.md"));
      if (unlockAgain) {
        ++generation_;
      } else {
        locked_ = true;
      }
    };
    const auto report =
        run({{{"a", {"Kept", "New"}, "A"}, {"b", {"Kept", "New"}, "B"}, {"c", {}, "C"}}, {}},
            ExportFormat::markdown, &job);
    EXPECT_EQ(report, (ExportJobReport{0, 0, {}, {}, out()}));
    EXPECT_EQ(tree(), (std::vector<std::string>{"Kept"}));
    locked_ = false;
  }
}

// A killed run leaves its staged copies behind; the next run into the folder removes them, but
// never those of a run that is still going in another process.
TEST_F(ExportJobRunnerTest, TheNextRunRemovesWhatAKilledRunStagedAndLeavesARunningOneAlone) {
  note("a", "A");
  note("b", "B");
  fs::create_directories(out());
  // One run has staged its note and waits before placing it; it goes on when the pipes close,
  // also when the test stops early.
  struct Pipes {
    int paused[2] = {-1, -1};
    int resume[2] = {-1, -1};
    ~Pipes() {
      for (int fd : {paused[0], paused[1], resume[0], resume[1]})
        if (fd >= 0) ::close(fd);
    }
  } pipes;
  int* const paused = pipes.paused;
  int* const resume = pipes.resume;
  ASSERT_EQ(::pipe(paused), 0);
  ASSERT_EQ(::pipe(resume), 0);
  const pid_t running = ::fork();
  ASSERT_GE(running, 0);
  if (running == 0) {
    ExportJobRunner job = runner();
    job.beforePlace = [&](const ExportJobRunner::Staged&) {
      char byte = 's';
      if (::write(paused[1], &byte, 1) != 1 || ::read(resume[0], &byte, 1) != 1) ::_exit(4);
    };
    const auto report = run({{{"b", {}, "B"}}, {}}, ExportFormat::markdown, &job);
    ::_exit(report.exported == 1 ? 0 : 3);
  }
  char byte = 0;
  ASSERT_EQ(::read(paused[0], &byte, 1), 1);
  const auto waiting = tree();
  ASSERT_GE(waiting.size(), 2u);  // its staging folder with the staged note

  // Another is killed while placing.
  const pid_t killed = ::fork();
  ASSERT_GE(killed, 0);
  if (killed == 0) {
    ExportJobRunner job = runner();
    job.beforePlace = [](const ExportJobRunner::Staged&) { ::_exit(9); };
    run({{{"a", {}, "A"}}, {}}, ExportFormat::markdown, &job);
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(killed, &status, 0), killed);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 9);
  auto both = tree();
  ASSERT_TRUE(std::includes(both.begin(), both.end(), waiting.begin(), waiting.end()))
      << "the killed run left the waiting one's staging alone";
  ASSERT_GT(both.size(), waiting.size());
  ASSERT_TRUE(std::all_of(both.begin(), both.end(), isStaging));

  const auto report = run({{{"a", {}, "A"}}, {}});
  EXPECT_EQ(report.exported, 1);
  auto expected = waiting;
  expected.push_back("A.md");
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(tree(), expected) << "only the killed run's staging is gone";

  ASSERT_EQ(::write(resume[1], &byte, 1), 1);
  ASSERT_EQ(::waitpid(running, &status, 0), running);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(tree(), (std::vector<std::string>{"A.md", "B.md"}));
}

TEST_F(ExportJobRunnerTest, HtmlPagesLinkEachOtherAndCarryTheirLinkedFiles) {
  note("b", "B\nbody");
  note("a", "A\nsee [[B]] ![](pic.png)");
  attachment("a", "pic.png", "P");
  const auto report = run({{{"a", {"A", "B"}, "A"}, {"b", {"C"}, "B"}}, {}}, ExportFormat::html);
  EXPECT_EQ(report, (ExportJobReport{2, 0, {}, {}, out()}));
  EXPECT_EQ(read(out() / "A" / "B" / "A.html"), "<p>A href=\"../../C/B.html\"</p>");
  EXPECT_EQ(read(out() / "A" / "B" / "A" / "pic.png"), "P");
  EXPECT_EQ(tree(), (std::vector<std::string>{"A", "A/B", "A/B/A", "A/B/A.html", "A/B/A/pic.png",
                                              "C", "C/B.html"}));
}

TEST_F(ExportJobRunnerTest, PdfAsksToProceedBeforeWriting) {
  note("a", "A");
  auto report = run({{{"a", {}, "A"}}, {}}, ExportFormat::pdf);
  EXPECT_EQ(report.exported, 1);
  EXPECT_EQ(read(out() / "A.pdf"), "%PDF-1.7");

  fs::remove_all(out());
  renderer_.onRender = nullptr;
  ExportJobRunner job = runner();
  job.beforeStageWrite = [this](const fs::path&) { FAIL() << "written after the lock"; };
  locked_ = false;
  // The renderer asks after the PDF is made; a lock by then stops the run with nothing written.
  struct LockingRenderer : ScriptedRenderer {
    bool* locked;
    void writePDF(const RenderRequest& r, const fs::path& f,
                  const std::function<bool()>& proceed) override {
      *locked = true;
      ScriptedRenderer::writePDF(r, f, proceed);
    }
  } locking;
  locking.locked = &locked_;
  ExportJobServices services{
      store_, paths_, &locking, {}, [this] { return locked_; }, [this] { return generation_; },
      {},     {}};
  ExportJobRunner lockingJob(std::move(services));
  lockingJob.beforeStageWrite = job.beforeStageWrite;
  report = run({{{"a", {}, "A"}}, {}}, ExportFormat::pdf, &lockingJob);
  EXPECT_EQ(report, (ExportJobReport{0, 0, {}, {}, out()}));
  EXPECT_FALSE(fs::exists(out()));
}

TEST_F(ExportJobRunnerTest, OutsideTitlesBecomeStemsThatStayInTheDestination) {
  const std::vector<std::string> titles{"../../escape",        "a/b/c", "line\nbreak", "..",
                                        std::string(300, 'x'), "/"};
  std::vector<ExportCandidate> candidates;
  for (std::size_t i = 0; i < titles.size(); ++i) {
    const std::string id = "n" + std::to_string(i);
    note(id, "Body");
    candidates.push_back({id, titles[i], {"../up", "t/x"}, NoteLocation::notes, false});
  }
  const auto report = run(ExportPlan::makeFlat(candidates));
  EXPECT_EQ(report.exported, static_cast<int>(titles.size()));
  EXPECT_TRUE(report.errors.empty());
  for (const auto& entry : fs::directory_iterator(temp_.path()))
    EXPECT_TRUE(entry.path().filename() == "Out" || entry.path().filename() == "Library" ||
                entry.path().filename() == "notify")
        << entry.path();
  for (const auto& name : tree()) {
    EXPECT_EQ(name.find('/'), std::string::npos) << name;
    EXPECT_EQ(name.find('\n'), std::string::npos) << name;
    EXPECT_LE(name.size(), 255u) << name;
  }
}

TEST_F(ExportJobRunnerTest, AFileAsDestinationGivesOneRunLine) {
  fs::create_directories(out().parent_path());
  std::ofstream(out()) << "a file";
  note("a", "A");
  const auto report = run({{{"a", {}, "A"}}, {}});
  ASSERT_EQ(report.errors.size(), 1u);
  EXPECT_EQ(report.errors[0].rfind("export: ", 0), 0u) << report.errors[0];
  EXPECT_EQ(read(out()), "a file");
}

TEST_F(ExportJobRunnerTest, AnOpenNoteIsSavedBeforeItIsRead) {
  note("a", "Old");
  note("b", "B");
  std::vector<std::string> flushed;
  ExportJobServices services{store_,
                             paths_,
                             &renderer_,
                             {},
                             [] { return false; },
                             [] { return std::int64_t{0}; },
                             [&](const std::string& id) {
                               flushed.push_back(id);
                               // What the open editor held: written by the flush.
                               if (id == "a") exec("UPDATE note SET text = 'Typed' WHERE id = 'a'");
                               if (id == "b") throw Error("the disk is full");
                             },
                             {}};
  ExportJobRunner job(std::move(services));
  const auto report = run({{{"a", {}, "A"}, {"b", {}, "B"}}, {}}, ExportFormat::plainText, &job);
  EXPECT_EQ(flushed, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(report.errors, std::vector<std::string>{"B: the disk is full"});
  EXPECT_EQ(read(out() / "A.txt"), "Typed");
  EXPECT_FALSE(fs::exists(out() / "B.txt"));
}

TEST(ExportErrorTextTest, RendererCasesReadPlainly) {
  const std::vector<std::pair<RenderError, std::string>> cases{
      {RenderError::printFailed("no printer"), "printing failed: no printer"},
      {RenderError::pageUnavailable(), "the export page is not available"},
      {RenderError::pageCrashed(), "the export page crashed"},
      {RenderError::invalidResult(), "the export page returned no result"},
      {RenderError::timedOut(), "the note took too long to render"},
      {RenderError::cancelled(), "cancelled"}};
  for (const auto& [error, text] : cases) EXPECT_EQ(ExportJobRunner::errorText(error), text);
}

}  // namespace
}  // namespace kivo
