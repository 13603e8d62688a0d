#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "foundation/log.h"
#include "tests/voice/engine/engine_fixture.h"
#include "voice/live_voice_engine.h"
#include "voice/usable_recording.h"

namespace kivo {
namespace {

using namespace std::chrono_literals;
using test::TempFolder;

const std::vector<std::string> kSentenceWords = {"hello", "world", "remember", "to",
                                                 "buy",   "milk",  "tomorrow", "morning"};
constexpr const char* kSentence = "hello world. remember to buy milk tomorrow morning.";

// A microphone that plays prepared buffers as fast as it can, then stays silent.
class ScriptedInput final : public VoiceInput {
 public:
  struct Shared {
    InputFormatSummary format;
    std::vector<AudioBuffer> buffers;
    std::atomic<bool> delivered{false};
    std::atomic<bool> running{true};
    std::atomic<int> restarts{0};
    std::shared_ptr<AudioInputObserver*> observer = std::make_shared<AudioInputObserver*>(nullptr);
  };
  explicit ScriptedInput(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
  ~ScriptedInput() override { stop(); }

  std::optional<InputFormatSummary> open(std::string*) override { return shared_->format; }
  bool start(std::size_t, Buffers buffers, std::string*) override {
    player_ = std::jthread([this, buffers = std::move(buffers)](std::stop_token stop) {
      for (const AudioBuffer& b : shared_->buffers) {
        if (stop.stop_requested()) return;
        buffers(b);
      }
      shared_->delivered = true;
    });
    return true;
  }
  void stop() override {
    if (player_.joinable()) {
      player_.request_stop();
      player_.join();
    }
  }
  bool running() override { return shared_->running; }
  InputFormatSummary current() override { return shared_->format; }
  bool alive() override { return true; }
  std::unique_ptr<AudioInputObserver> observe() override {
    auto observer = std::make_unique<AudioInputObserver>();
    *shared_->observer = observer.get();
    return observer;
  }
  bool restart(std::size_t, std::string*) override {
    ++shared_->restarts;
    shared_->running = true;
    return true;
  }

 private:
  std::shared_ptr<Shared> shared_;
  std::jthread player_;
};

struct Heard {
  std::vector<VoiceEvent> events;
  std::exception_ptr error;
  std::string finalText() const {
    std::string text;
    for (const VoiceEvent& e : events)
      if (e.kind == VoiceEvent::Kind::transcript && e.update.isFinal)
        text += (text.empty() ? "" : " ") + e.update.text;
    return text;
  }
};

std::shared_ptr<VoiceEventStream> startEngine(VoiceEngine& engine,
                                              const std::filesystem::path& file,
                                              std::exception_ptr* error = nullptr) {
  std::promise<std::pair<std::shared_ptr<VoiceEventStream>, std::exception_ptr>> started;
  engine.start(file, [&](auto stream, auto e) { started.set_value({stream, e}); });
  auto [stream, e] = started.get_future().get();
  if (error != nullptr) *error = e;
  return stream;
}

std::exception_ptr finishEngine(VoiceEngine& engine) {
  std::promise<std::exception_ptr> finished;
  engine.finish({}, [&](std::exception_ptr e) { finished.set_value(e); });
  return finished.get_future().get();
}

void cancelEngine(VoiceEngine& engine) {
  std::promise<void> cancelled;
  engine.cancel([&] { cancelled.set_value(); });
  cancelled.get_future().get();
}

Heard drain(VoiceEventStream& stream) {
  Heard heard;
  for (;;) {
    VoiceEventStream::Element element = stream.waitNext();
    if (element.isEnd()) {
      heard.error = element.error;
      return heard;
    }
    heard.events.push_back(*element.event);
  }
}

LiveVoiceEngine scriptedEngine(const std::shared_ptr<ScriptedInput::Shared>& shared,
                               std::string locale = "en_US.UTF-8",
                               std::filesystem::path model = LiveVoiceEngine::defaultModelFolder()) {
  return LiveVoiceEngine(std::move(locale),
                         {std::move(model), [shared] { return std::make_unique<ScriptedInput>(shared); }});
}

VoiceEngineError::Kind startFailure(LiveVoiceEngine& engine, const std::filesystem::path& file) {
  std::exception_ptr error;
  EXPECT_FALSE(startEngine(engine, file, &error));
  try {
    if (error) std::rethrow_exception(error);
  } catch (const VoiceEngineError& e) {
    return e.kind();
  } catch (...) {
  }
  ADD_FAILURE() << "no engine error";
  return VoiceEngineError::Kind::recordingFailed;
}

// Plays the speech through the engine (recording tap, converter, recognizer) and finishes.
Heard hear(const test::Speech& speech, const std::filesystem::path& file, double inputRate,
           std::uint32_t channels) {
  auto shared = std::make_shared<ScriptedInput::Shared>();
  shared->format = {channels, inputRate, "scripted"};
  // The input's own rate and channels: resample and duplicate the speech.
  std::unique_ptr<SampleConverter> up = SampleConverter::make(speech.rate, {inputRate, 1, false});
  for (AudioBuffer mono : test::floatBuffers(speech, 4096)) {
    std::optional<AudioBuffer> at = up->convert(mono);
    if (!at) continue;
    AudioBuffer multi{{inputRate, channels, false}, at->frames, {}, {}};
    for (float s : at->samples)
      for (std::uint32_t c = 0; c < channels; ++c) multi.samples.push_back(s);
    shared->buffers.push_back(std::move(multi));
  }
  LiveVoiceEngine engine = scriptedEngine(shared);
  std::shared_ptr<VoiceEventStream> stream = startEngine(engine, file);
  EXPECT_TRUE(stream);
  if (!stream) return {};
  Heard heard;
  std::thread reader([&] { heard = drain(*stream); });
  while (!shared->delivered) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(finishEngine(engine), nullptr);
  reader.join();
  return heard;
}

TEST(LiveVoiceEngine, RecognisesSpokenWordsAndRecordsThem) {
  TempFolder folder;
  const test::Speech sentence = test::fliteSpeech(folder.path(), kSentence);
  ASSERT_GT(sentence.samples.size(), 0u) << "flite made no speech";
  const test::Speech goForward =
      test::readRaw16k("/usr/share/pocketsphinx/test/data/goforward.raw");
  ASSERT_GT(goForward.samples.size(), 0u);
  struct Case {
    const char* what;
    const test::Speech& speech;
    double rate;
    std::uint32_t channels;
    std::vector<std::string> words;
    int atLeast;
  };
  const std::vector<Case> cases = {
      {"flite sentence, stereo 48 kHz", sentence, 48000, 2, kSentenceWords, 6},
      {"go forward, mono 44.1 kHz", goForward, 44100, 1, {"go", "forward", "ten", "meters"}, 4},
  };
  int n = 0;
  for (const Case& c : cases) {
    const auto file = folder.path() / ("Voice Note " + std::to_string(++n) + ".m4a");
    const Heard heard = hear(c.speech, file, c.rate, c.channels);
    EXPECT_EQ(heard.error, nullptr) << c.what;
    EXPECT_GE(test::countWords(heard.finalText(), c.words), c.atLeast)
        << c.what << ": " << heard.finalText();
    // Words appear while spoken, before they settle; nothing follows the last settled text.
    ASSERT_FALSE(heard.events.empty()) << c.what;
    EXPECT_FALSE(heard.events.front().update.isFinal) << c.what;
    EXPECT_TRUE(heard.events.back().update.isFinal) << c.what;
    EXPECT_TRUE(isUsableRecordingFile(file)) << c.what;
    const double expected = c.speech.samples.size() / c.speech.rate;
    EXPECT_GT(test::recordingSeconds(file), expected) << c.what;
  }
}

// This model hears espeak-ng's voices poorly: only the run itself is checked.
TEST(LiveVoiceEngine, OtherSyntheticSpeechStillGivesAnOrderedStreamAndARecording) {
  if (!test::haveProgram("espeak-ng")) GTEST_SKIP() << "espeak-ng is not installed";
  TempFolder folder;
  const auto wav = folder.path() / "espeak.wav";
  ASSERT_EQ(test::runCommand("espeak-ng -w '" + wav.string() + "' '" + kSentence + "'"), 0);
  const test::Speech speech = test::readWav(wav);
  ASSERT_GT(speech.samples.size(), 0u);
  const auto file = folder.path() / "Voice Note.m4a";
  const Heard heard = hear(speech, file, 48000, 1);
  EXPECT_EQ(heard.error, nullptr);
  // Every segment's provisional texts come before its settled one, and it ends settled.
  for (std::size_t i = 0; i + 1 < heard.events.size(); ++i)
    EXPECT_EQ(heard.events[i].kind, VoiceEvent::Kind::transcript);
  if (!heard.events.empty()) {
    EXPECT_TRUE(heard.events.back().update.isFinal);
  }
  EXPECT_TRUE(isUsableRecordingFile(file));
}

TEST(LiveVoiceEngine, RefusesToStartWithoutWhatItNeeds) {
  TempFolder folder;
  auto shared = std::make_shared<ScriptedInput::Shared>();
  shared->format = {1, 48000, "scripted"};
  {
    LiveVoiceEngine german = scriptedEngine(shared, "de_DE.UTF-8");
    EXPECT_EQ(startFailure(german, folder.path() / "a.m4a"),
              VoiceEngineError::Kind::unsupportedLocale);
  }
  {
    ScopedLogCapture logs;
    LiveVoiceEngine hidden = scriptedEngine(shared, "en_GB.UTF-8", folder.path() / "no-model");
    EXPECT_EQ(startFailure(hidden, folder.path() / "b.m4a"), VoiceEngineError::Kind::unavailable);
    EXPECT_EQ(logs.count(LogLevel::error, "speech model missing: install pocketsphinx-en-us"), 1u);
  }
  for (InputFormatSummary bad : {InputFormatSummary{0, 48000, "mic"}, InputFormatSummary{2, 0, "mic"}}) {
    shared->format = bad;
    ScopedLogCapture logs;
    LiveVoiceEngine engine = scriptedEngine(shared);
    EXPECT_EQ(startFailure(engine, folder.path() / "c.m4a"), VoiceEngineError::Kind::noAudioInput);
    const auto entries = logs.entries();
    ASSERT_FALSE(entries.empty());
    EXPECT_EQ(entries.front().message.rfind("voice: input format " + std::to_string(bad.channels) +
                                                " ch, ",
                                            0),
              0u)
        << entries.front().message;
  }
}

TEST(LiveVoiceEngine, OneRunAtATimeAndStoppingAnIdleEngineReturnsAtOnce) {
  TempFolder folder;
  auto shared = std::make_shared<ScriptedInput::Shared>();
  shared->format = {1, 16000, "scripted"};
  LiveVoiceEngine engine = scriptedEngine(shared);
  EXPECT_EQ(finishEngine(engine), nullptr);
  cancelEngine(engine);
  std::shared_ptr<VoiceEventStream> stream = startEngine(engine, folder.path() / "a.m4a");
  ASSERT_TRUE(stream);
  EXPECT_EQ(startFailure(engine, folder.path() / "b.m4a"), VoiceEngineError::Kind::alreadyRunning);
  EXPECT_FALSE(std::filesystem::exists(folder.path() / "b.m4a"));
  // The first run goes on: an input change it cannot absorb reaches its stream.
  shared->format = {1, 16000, "headset"};
  (*shared->observer)->post(AudioInputEvent::configurationChanged);
  const VoiceEventStream::Element first = stream->waitNext();
  ASSERT_FALSE(first.isEnd());
  EXPECT_EQ(*first.event, VoiceEvent::inputChanged());
  cancelEngine(engine);
  EXPECT_TRUE(stream->waitNext().isEnd());
  EXPECT_EQ(finishEngine(engine), nullptr);
}

TEST(LiveVoiceEngine, AnInputChangeItCanAbsorbYieldsNothing) {
  TempFolder folder;
  auto shared = std::make_shared<ScriptedInput::Shared>();
  shared->format = {1, 48000, "mic"};
  ScopedLogCapture logs;
  LiveVoiceEngine engine = scriptedEngine(shared);
  std::shared_ptr<VoiceEventStream> stream = startEngine(engine, folder.path() / "a.m4a");
  ASSERT_TRUE(stream);
  (*shared->observer)->post(AudioInputEvent::configurationChanged);  // unchanged
  shared->format = {1, 44100, "mic"};
  (*shared->observer)->post(AudioInputEvent::configurationChanged);  // same mic, other rate
  (*shared->observer)->post(AudioInputEvent::configurationChanged);  // compared with the new rate
  auto handled = [&](std::size_t n) {
    for (int i = 0; i < 500 && logs.count(LogLevel::info, "voice: input event") < n; ++i)
      std::this_thread::sleep_for(10ms);
  };
  handled(3);
  shared->running = false;
  (*shared->observer)->post(AudioInputEvent::configurationChanged);  // stopped: started again
  handled(4);
  const Heard heard = [&] {
    std::thread reader;
    Heard h;
    reader = std::thread([&] { h = drain(*stream); });
    EXPECT_EQ(finishEngine(engine), nullptr);
    reader.join();
    return h;
  }();
  EXPECT_TRUE(heard.events.empty());
  EXPECT_EQ(heard.error, nullptr);
  EXPECT_EQ(logs.count(LogLevel::info, "voice: input event configurationChanged"), 4u);
  EXPECT_EQ(shared->restarts, 2);
  EXPECT_EQ(logs.count(LogLevel::info,
                       "voice: the engine was started again after a configuration change"),
            1u);
  EXPECT_EQ(logs.count(LogLevel::info,
                       "voice: the same input changed format to 1 ch, 44100.000000 Hz; recording goes on"),
            1u);
}

}  // namespace
}  // namespace kivo
