#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <future>
#include <memory>
#include <string>
#include <vector>

#include "paired_samples.h"
#include "voice/engine/engine_fixture.h"
#include "voice/live_voice_engine.h"
#include "voice/speech_recognizer.h"

using namespace kivo;

namespace {

// About 60 s of flite speech at 16 kHz, sentences apart by half a second, then 3 s of quiet.
std::vector<std::int16_t> minuteOfSpeech(const std::filesystem::path& folder) {
  const test::Speech sentence = test::fliteSpeech(
      folder, "hello world. remember to buy milk tomorrow morning. go forward ten meters.");
  std::vector<std::int16_t> all;
  while (all.size() < 60 * 16000) {
    all.insert(all.end(), sentence.samples.begin(), sentence.samples.end());
    all.resize(all.size() + 8000, 0);
  }
  all.resize(all.size() + 3 * 16000, 0);
  return all;
}

// The live pipeline (pipe source, sound server, tap, resampling, AAC file, recognition) over a
// minute of speech written into the source's FIFO as fast as it takes it, until finish returns,
// beside the recognizer decoding the same 16 kHz samples alone. Alternating which goes first;
// the ratio is the cost of recording and the stream around recognition.
void BM_LiveVoicePipelineBesideDecodingAlone(benchmark::State& state) {
  test::TempFolder folder;
  test::PrivatePulseServer server(folder.path());
  if (!server.ready() || !server.loadPipeSource()) {
    state.SkipWithError("no private sound server");
    return;
  }
  const std::vector<std::int16_t> samples = minuteOfSpeech(folder.path());
  if (samples.empty()) {
    state.SkipWithError("no speech");
    return;
  }
  const int fifo = ::open(server.fifo().c_str(), O_WRONLY);
  std::vector<double> pipeline, alone;
  std::size_t words = 0;
  auto viaPipeline = [&](int round) {
    LiveVoiceEngine engine("en_US.UTF-8");
    std::promise<std::shared_ptr<VoiceEventStream>> started;
    engine.start(folder.path() / ("Voice Note " + std::to_string(round) + ".m4a"),
                 [&](auto stream, auto) { started.set_value(stream); });
    std::shared_ptr<VoiceEventStream> stream = started.get_future().get();
    if (!stream) {
      state.SkipWithError("the engine did not start");
      return;
    }
    pipeline.push_back(bench::millisecondsOf([&] {
      for (std::size_t at = 0; at < samples.size(); at += 4096) {
        const std::size_t n = std::min<std::size_t>(4096, samples.size() - at);
        if (::write(fifo, samples.data() + at, n * 2) < 0) break;
      }
      std::promise<void> finished;
      engine.finish({}, [&](std::exception_ptr) { finished.set_value(); });
      finished.get_future().get();
    }));
    words = 0;
    while (auto element = stream->next()) {
      if (element->isEnd()) break;
      if (element->event->update.isFinal) ++words;
    }
  };
  auto viaDecoder = [&] {
    alone.push_back(bench::millisecondsOf([&] {
      std::unique_ptr<SpeechRecognizer> recognizer =
          SpeechRecognizer::open(defaultSpeechModelFolder());
      std::size_t settled = 0;
      auto emit = [&](const TranscriptUpdate& u) { settled += u.isFinal; };
      for (std::size_t at = 0; at < samples.size(); at += 1366)
        recognizer->process(samples.data() + at, std::min<std::size_t>(1366, samples.size() - at),
                            emit);
      recognizer->finish(emit);
      benchmark::DoNotOptimize(settled);
    }));
  };
  int round = 0;
  for (auto _ : state) {
    if (round++ % 2 == 0) {
      viaPipeline(round);
      viaDecoder();
    } else {
      viaDecoder();
      viaPipeline(round);
    }
  }
  ::close(fifo);
  state.counters["settled_segments"] = static_cast<double>(words);
  if (!pipeline.empty() && !alone.empty())
    bench::report(state, pipeline, alone, samples.size() / 16000);
}
BENCHMARK(BM_LiveVoicePipelineBesideDecodingAlone)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

}  // namespace
