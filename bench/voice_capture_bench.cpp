/*
 * Measures what voice capture adds to a note session's own cost of taking changes. A scripted
 * engine feeds a fixed dictation through a capture, a listener on its session records the
 * resulting change sets, and the same sets then go straight into a second session. Both sides
 * share one store, a manual clock and a manual executor, whose queued work runs when the benchmark
 * drains it. The capture has to run before the direct path, which replays what it recorded.
 */
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "attachments/attachment_store.h"
#include "bench_store.h"
#include "foundation/clock.h"
#include "foundation/main_executor.h"
#include "foundation/uuid_text.h"
#include "paired_samples.h"
#include "session/note_session.h"
#include "session/note_store_session_store.h"
#include "voice/voice_capture.h"

using namespace kivo;

namespace {

constexpr int kEvents = 10'000;

// Plays the whole dictation at start and ends it when asked to finish.
class PlayedEngine : public VoiceEngine {
 public:
  // Keeps a reference, so the events have to outlive the engine.
  explicit PlayedEngine(const std::vector<VoiceEvent>& events) : events_(events) {}
  void start(const std::filesystem::path& recording, StartDone done) override {
    // The temporary stream closes at the end of this statement, so the recording is complete on
    // disk before `done` is called.
    std::ofstream(recording, std::ios::binary) << std::string(4096, 'a');
    for (const auto& event : events_) stream_->yield(event);
    done(stream_, nullptr);
  }
  // The stream stays open after start has queued every event; it ends here or in cancel.
  void finish(std::stop_token, FinishDone done) override {
    stream_->end();
    done(nullptr);
  }
  void cancel(CancelDone done) override {
    stream_->end();
    done();
  }
  bool isUsableRecording(const std::filesystem::path&) const noexcept override { return true; }

 private:
  const std::vector<VoiceEvent>& events_;
  // Once ended, the stream is not replaced, so each run makes its own engine.
  std::shared_ptr<VoiceEventStream> stream_ = std::make_shared<VoiceEventStream>();
};

// Sentences of five words, each word first heard provisionally, the sentence then settled.
std::vector<VoiceEvent> dictation() {
  std::vector<VoiceEvent> events;
  const char* words[] = {"the", "quick", "brown", "fox", "jumps"};
  while (events.size() < kEvents) {
    std::string spoken;
    for (const char* word : words) {
      spoken += spoken.empty() ? word : std::string(" ") + word;
      events.push_back(VoiceEvent::transcript(spoken, false));
    }
    events.push_back(VoiceEvent::transcript(spoken + ".", true));
  }
  // Each sentence gives six events, so the loop stops at 1,667 sentences, or 10,002 events. The
  // cut drops the last two, and the dictation ends on the provisional "the quick brown fox".
  events.resize(kEvents);
  return events;
}

// 10,000 transcript events through a voice capture into a new note, beside the same change
// sets handed straight to NoteSession::receive of another new note, alternating which goes
// first; reports the median and 95th percentile of each and their ratios (capture / receive).
// The ratio is what the capture adds to the session's own cost per change.
void BM_VoiceCaptureBesideSessionReceive(benchmark::State& state) {
  bench::BenchStore bench("kivo-voice-bench");
  const NoteStore& store = bench.store();
  const AppPaths& paths = bench.paths();
  AttachmentStore attachments(paths, store.db());
  ManualMainExecutor main;
  ManualClock clock;
  const std::vector<VoiceEvent> events = dictation();

  auto openSession = [&](const std::string& id) {
    NoteSession::Options options;
    options.noteId = id;
    options.store = std::make_shared<NoteStoreSessionStore>(store);
    options.journalDirectory = paths.journalURL();
    options.clock = &clock;
    options.mainExecutor = &main;
    return NoteSession::open(std::move(options));
  };

  std::vector<double> captures, receives;
  // Cleared at the start of each capture and read by the direct path.
  std::vector<ChangeSet> changes;  // of the capture's last run
  std::shared_ptr<NoteSession> captured;
  auto viaCapture = [&] {
    changes.clear();
    VoiceCapture::Options options{
        .target = VoiceCapture::Target::newNote(),
        .store = store,
        .attachments = attachments,
        .sessionProvider =
            [&](const std::string& id) {
              // Held outside the lambda so the session can be closed after the timing.
              captured = openSession(id);
              captured->addTextListener(
                  [&](const std::string&, const ChangeSet& c) { changes.push_back(c); });
              return captured;
            },
        .engine = std::make_shared<PlayedEngine>(events),
        .recordingsDirectory = paths.recordingsURL(),
        .now = [&] { return clock.now(); },
        .mainExecutor = &main,
        .clock = &clock,
        .timeZone = "UTC"};
    auto capture = VoiceCapture::make(std::move(options));
    bool stopped = false;
    // Building the capture and closing its session stay outside the sample. The first drain runs
    // the work queued by start, the second the work queued by stop, so `stopped` is read only
    // after both.
    captures.push_back(bench::millisecondsOf([&] {
      capture->start([](std::exception_ptr) {});
      main.runUntilIdle();
      capture->stop([&](std::optional<std::string> heard, std::exception_ptr) {
        stopped = heard.has_value();
      });
      main.runUntilIdle();
    }));
    if (!stopped) state.SkipWithError("the capture did not finish");
    captured->close();
  };
  auto viaReceive = [&] {
    // The note starts empty, like the capture's new note, so the recorded changes apply in order
    // from the same beginning. Creating and opening it is not timed.
    const std::string id = store.createNote("", clock.now(), CaptureSource::voice).id;
    auto session = openSession(id);
    receives.push_back(bench::millisecondsOf([&] {
      for (const auto& change : changes) {
        // Passing the session's current revision means that no change arrives based on an older
        // text. Each gets a fresh id, so none repeats an earlier one.
        auto [result, followUp] = session->receive(newUUIDText(), session->revision(), change);
        if (result.kind != ApplyResult::Kind::acked) state.SkipWithError("not acknowledged");
        // The follow-up may be empty, and calling an empty std::function would throw.
        if (followUp) followUp();
      }
      // Inside the sample, so the flush counts towards the direct path's cost.
      session->flush();
    }));
    session->close();
  };
  // A first run, not counted, records the change sets.
  viaCapture();
  // Drops the warm-up's time but keeps its change sets, leaving both lists with one sample per
  // round.
  captures.clear();
  int round = 0;
  for (auto _ : state) {
    if (round++ % 2 == 0) {
      viaCapture();
      viaReceive();
    } else {
      viaReceive();
      viaCapture();
    }
    // Moves the clock on and runs whatever is then due between rounds, outside both samples.
    clock.advance(std::chrono::minutes(1));
    main.runUntilIdle();
  }
  bench::report(state, captures, receives, kEvents);
}
// Here each iteration is one round, so the sample count sets the iterations instead of an inner
// loop.
BENCHMARK(BM_VoiceCaptureBesideSessionReceive)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(bench::sampleCount());

}  // namespace
