/*
 * Follows records from a source through the collector into the store, and from store entries into
 * the text summary. A source yields batches into a stream, the collector writes their records
 * until the stream ends, and a write that fails goes to a callback without stopping the run. The
 * stream is also tested alone, with a producer on a second thread and with cancellation. The
 * summary is built from entries made by hand, so it needs no folder.
 */
#include "diagnostics/diagnostics_collector.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <thread>

#include "test_support/temp_dir.h"

namespace kivo {
namespace {

namespace fs = std::filesystem;
using Kind = DiagnosticsRecord::Kind;
using Frame = DiagnosticsRecord::Frame;

// The time must be a valid date, since the parsed result is dereferenced unchecked.
DiagnosticsRecord record(Kind kind, std::string_view received = "2025-03-14T08:15:02Z") {
  DiagnosticsRecord r;
  r.kind = kind;
  r.receivedAt = *parseDiagnosticsDate(received);
  r.appVersion = "1.4";
  r.osVersion = "Linux 6.1.0 (bookworm)";
  return r;
}

Frame frame(std::int64_t depth, std::optional<std::string> name,
            std::optional<std::uint64_t> offset = std::nullopt) {
  Frame f;
  f.depth = depth;
  f.binaryName = std::move(name);
  f.offset = offset;
  return f;
}

// Hands out batches prepared by the test, then ends.
class ListSource : public DiagnosticsSource {
 public:
  explicit ListSource(std::vector<std::vector<DiagnosticsRecord>> batches)
      : batches_(std::move(batches)) {}
  // Everything is queued and the stream finished before it is returned, so `run()` can drain it on
  // the calling thread. Batches still waiting at `finish()` are delivered.
  std::shared_ptr<DiagnosticsBatches> batches() override {
    auto stream = std::make_shared<DiagnosticsBatches>();
    for (auto& batch : batches_) stream->yield(batch);
    stream->finish();
    return stream;
  }

 private:
  std::vector<std::vector<DiagnosticsRecord>> batches_;
};

TEST(DiagnosticsCollector, WritesEveryRecordAndReportsTheOnesThatFail) {
  test::TempDir temp;
  DiagnosticsStore store(temp.path() / "Diagnostics", DiagnosticsRetention::standard);
  auto second = record(Kind::cpuException, "2025-03-14T08:15:03Z");
  int failures = 0;
  {
    // A plain file where the folder should be: the write fails, the collector goes on.
    DiagnosticsStore broken(temp.path() / "file", DiagnosticsRetention::standard);
    std::ofstream(temp.path() / "file") << "x";
    DiagnosticsCollector collector(
        broken,
        std::make_shared<ListSource>(
            std::vector<std::vector<DiagnosticsRecord>>{{record(Kind::crash)}, {}}),
        [&](const std::exception&) { ++failures; });
    collector.run();
    EXPECT_EQ(failures, 1);
  }
  // The next callback counts in the same variable, so it starts again from zero.
  failures = 0;
  // The empty batch comes first to show that it does not end the run: the three records behind it
  // must still arrive.
  DiagnosticsCollector collector(
      store,
      std::make_shared<ListSource>(std::vector<std::vector<DiagnosticsRecord>>{
          {}, {record(Kind::crash), second, record(Kind::hang, "2025-03-14T08:15:04Z")}}),
      [&](const std::exception&) { ++failures; });
  collector.run();
  EXPECT_EQ(failures, 0);
  auto entries = store.entries();
  ASSERT_EQ(entries.size(), 3u);
  // Entries are listed newest first, so the hang of 08:15:04 precedes the exception of 08:15:03.
  // The file name takes its stamp from the record's `receivedAt`, not from the clock.
  EXPECT_EQ(entries[0].record->kind, Kind::hang);
  EXPECT_EQ(entries[1].record->kind, Kind::cpuException);
  EXPECT_TRUE(entries[1].url.filename().string().starts_with("20250314-081503-cpuException-"));

  // With no batches at all, `run()` returns at once, and a null callback is accepted.
  DiagnosticsCollector empty(
      store, std::make_shared<ListSource>(std::vector<std::vector<DiagnosticsRecord>>{}), nullptr);
  empty.run();
  EXPECT_EQ(store.entries().size(), 3u);
}

TEST(DiagnosticsBatches, DeliversInOrderAcrossThreadsAndRunsTheTerminationOnce) {
  auto stream = std::make_shared<DiagnosticsBatches>();
  int terminations = 0;
  stream->onTermination([&] { ++terminations; });
  std::thread producer([&] {
    for (int i = 0; i < 50; ++i) stream->yield({record(Kind::crash), record(Kind::hang)});
    stream->finish();
  });
  int batches = 0;
  // `next()` waits for a batch and gives an empty result once the stream is finished and drained,
  // which ends the loop.
  while (auto batch = stream->next()) {
    ASSERT_EQ(batch->size(), 2u);
    ++batches;
  }
  // Joining first makes it certain that the producer has left `finish()` before the counter is
  // read. The later `cancel()` must not run the termination again.
  producer.join();
  EXPECT_EQ(batches, 50);
  EXPECT_EQ(terminations, 1);
  stream->cancel();
  EXPECT_EQ(terminations, 1);

  auto cancelled = std::make_shared<DiagnosticsBatches>();
  cancelled->yield({record(Kind::crash)});
  // Unlike `finish()`, cancelling discards the batch still waiting, and batches yielded afterwards
  // are dropped too.
  cancelled->cancel();
  EXPECT_FALSE(cancelled->next());
  cancelled->yield({record(Kind::crash)});
  EXPECT_FALSE(cancelled->next());
}

TEST(DiagnosticsSummary, ListsEachEntryWithItsFactsAndInnermostFrames) {
  EXPECT_EQ(DiagnosticsSummary::text("Kivo Notes", "1.4 (212)", "Linux 6.1.0 (bookworm)", {}),
            "Kivo Notes diagnostics\n"
            "App: 1.4 (212)\n"
            "System: Linux 6.1.0 (bookworm)\n"
            "Kept on this computer only; nothing was sent anywhere.\n"
            "\n"
            "No reports have been recorded.");

  auto crash = record(Kind::crash);
  // The summary prints signal before exceptionType and leaves out the key it does not know.
  crash.facts = {{"exceptionType", "1"}, {"signal", "11"}, {"other", "x"}};
  // The innermost frame is last in the list, and the summary shows six, starting from that end.
  // Offsets print in decimal, so frame 7 becomes f7+70, while f8 has no offset and prints its name
  // alone.
  std::vector<Frame> eight;
  for (int i = 1; i <= 8; ++i) {
    eight.push_back(frame(i, "f" + std::to_string(i),
                          i == 8 ? std::nullopt : std::optional<std::uint64_t>(i * 10)));
  }
  // Index 2 is f3; with neither name nor offset it prints as "?".
  eight[2].binaryName.reset();
  eight[2].offset.reset();
  // The attributed stack is chosen although it comes last and the first one has a frame.
  crash.stacks = {{false, {frame(0, "first")}}, {false, {}}, {true, eight}};
  auto plain = record(Kind::hang);
  // With no known fact and no stack, the entry loses both of those lines instead of showing empty
  // ones.
  plain.facts = {{"other", "1"}};
  std::vector<DiagnosticsStore::Entry> entries = {
      {"/d/20250314-081502-crash-0a1b2c3d.json", crash},
      {"/d/20250314-081501-hang-00000000.json", plain},
      {"/d/20250314-081500-crash-ffffffff.json", std::nullopt},
  };
  EXPECT_EQ(DiagnosticsSummary::text("Kivo Notes Dev", "unknown", "unknown", entries),
            "Kivo Notes Dev diagnostics\n"
            "App: unknown\n"
            "System: unknown\n"
            "Kept on this computer only; nothing was sent anywhere.\n"
            "\n"
            "Reports: 3\n"
            "\n"
            "1. crash, 2025-03-14T08:15:02Z, app 1.4\n"
            "   file: 20250314-081502-crash-0a1b2c3d.json\n"
            "   signal 11, exceptionType 1\n"
            "   innermost frames: f8 < f7+70 < f6+60 < f5+50 < f4+40 < ?\n"
            "\n"
            "2. hang, 2025-03-14T08:15:02Z, app 1.4\n"
            "   file: 20250314-081501-hang-00000000.json\n"
            "\n"
            "3. 20250314-081500-crash-ffffffff.json (could not be read)");

  // No stack is attributed here, so the first is used; with no stacks at all the result is empty.
  crash.stacks = {{false, {frame(0, "a", 1), frame(1, "b")}}, {false, {frame(0, "c")}}};
  EXPECT_EQ(DiagnosticsSummary::innermostFrames(crash), "b < a+1");
  crash.stacks.clear();
  EXPECT_EQ(DiagnosticsSummary::innermostFrames(crash), "");
}

}  // namespace
}  // namespace kivo
