#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <memory>
#include <vector>

#include "foundation/log.h"
#include "test_support/child_process.h"
#include "tests/voice/engine/engine_fixture.h"
#include "voice/recording_tap.h"
#include "voice/usable_recording.h"
#include "voice/voice_recording_recovery.h"

namespace kivo {
namespace {

using test::TempFolder;
using test::tone;

// A file whose writes succeed or fail as scripted; it remembers the rates it was given.
class ScriptedFile final : public RecordingFile {
 public:
  std::vector<bool> script;  // true: the write succeeds; past the end every write succeeds
  std::vector<double> rates;
  bool write(const AudioBuffer& mono) override {
    rates.push_back(mono.format.sampleRate);
    const std::size_t i = rates.size() - 1;
    return i >= script.size() || script[i];
  }
  void close() override {}
};

class CollectedInput final : public AnalyzerInput {
 public:
  std::vector<AudioBuffer> buffers;
  int finished = 0;
  void yield(AudioBuffer buffer) override { buffers.push_back(std::move(buffer)); }
  void finish() override { ++finished; }
};

const AudioFormat kMono48{48000, 1, false};
const AudioFormat kRecognizer{16000, 1, true};

TEST(RecordingTap, MixesChannelsToTheirMean) {
  AudioBuffer stereo{{48000, 2, false}, 3, {1.0f, 0.0f, 1.0f, 0.0f, 1.0f, 0.0f}, {}};
  const std::optional<AudioBuffer> mono = RecordingTap::mixToMono(stereo);
  ASSERT_TRUE(mono);
  EXPECT_EQ(mono->format.channels, 1u);
  EXPECT_EQ(mono->samples, (std::vector<float>{0.5f, 0.5f, 0.5f}));
  AudioBuffer noFloat{{48000, 2, true}, 3, {}, {1, 2, 3, 4, 5, 6}};
  EXPECT_FALSE(RecordingTap::mixToMono(noFloat));
  EXPECT_FALSE(RecordingTap::mixToMono(AudioBuffer{{48000, 0, false}, 0, {}, {}}));
}

TEST(RecordingTap, ReportsTenWriteFailuresInARowOnce) {
  struct Case {
    const char* what;
    std::vector<bool> script;
    int reports;
  };
  auto run = [](bool value, int n) { return std::vector<bool>(static_cast<std::size_t>(n), value); };
  auto join = [](std::vector<std::vector<bool>> parts) {
    std::vector<bool> all;
    for (auto& p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
  };
  const std::vector<Case> cases = {
      {"nine, a success, nine", join({run(false, 9), run(true, 1), run(false, 9)}), 0},
      {"ten in a row", run(false, 10), 1},
      {"eleven in a row", run(false, 11), 1},
      {"ten, a success, ten", join({run(false, 10), run(true, 1), run(false, 10)}), 2},
  };
  for (const Case& c : cases) {
    auto file = std::make_unique<ScriptedFile>();
    file->script = c.script;
    auto input = std::make_shared<CollectedInput>();
    int reports = 0;
    RecordingTap tap(std::move(file), kMono48, kRecognizer, input, [&] { ++reports; });
    for (std::size_t i = 0; i < c.script.size(); ++i) tap.receive(tone(48000, 1, 4096));
    EXPECT_EQ(reports, c.reports) << c.what;
    const auto failures = static_cast<std::int64_t>(std::count(c.script.begin(), c.script.end(), false));
    // Buffers missing from the file still reach the recognizer.
    EXPECT_EQ(tap.stats(), (RecordingTapStats{static_cast<std::int64_t>(c.script.size()),
                                              failures, static_cast<std::int64_t>(c.script.size())}))
        << c.what;
  }
}

TEST(RecordingTap, ConvertsOtherRatesForTheFileAndEveryRateForTheRecognizer) {
  auto owned = std::make_unique<ScriptedFile>();
  ScriptedFile* file = owned.get();
  auto input = std::make_shared<CollectedInput>();
  RecordingTap tap(std::move(owned), kMono48, kRecognizer, input, [] {});
  tap.receive(tone(48000, 2, 4096));
  tap.receive(tone(44100, 2, 4096));
  tap.receive(tone(44100, 2, 4096));
  // The file keeps its rate: a 44,100 Hz buffer is converted, a 48,000 Hz one is not.
  EXPECT_EQ(file->rates, (std::vector<double>{48000, 48000, 48000}));
  ASSERT_EQ(input->buffers.size(), 3u);
  for (const AudioBuffer& b : input->buffers) {
    EXPECT_EQ(b.format.sampleRate, 16000);
    EXPECT_TRUE(b.format.int16);
    EXPECT_EQ(b.pcm.size(), b.frames);
    EXPECT_LE(b.frames, SampleConverter::capacityFor(4096, 44100, 16000));
  }
  // A buffer without float data is received and not written, and nothing goes to recognition.
  tap.receive(AudioBuffer{{48000, 1, true}, 2, {}, {1, 2}});
  EXPECT_EQ(tap.stats(), (RecordingTapStats{4, 1, 3}));
}

TEST(RecordingTap, ConverterCapacityHasOneSpareFrame) {
  EXPECT_EQ(SampleConverter::capacityFor(4096, 48000, 16000), 1367u);
  EXPECT_EQ(SampleConverter::capacityFor(4096, 16000, 48000), 12289u);
}

TEST(RecordingTap, ClosingEndsTheFileAndTheRecognizerInputOnceAndIgnoresLaterBuffers) {
  TempFolder folder;
  const auto path = folder.path() / "Voice Note 2025-03-07 09.05.m4a";
  auto input = std::make_shared<CollectedInput>();
  RecordingTap tap(createAacRecording(path, 48000), kMono48, kRecognizer, input, [] {});
  for (int i = 0; i < 24; ++i) tap.receive(tone(48000, 1, 4096));  // about 2 s
  ScopedLogCapture logs;
  const RecordingTapStats first = tap.close();
  EXPECT_EQ(first, (RecordingTapStats{24, 0, 24}));
  tap.receive(tone(48000, 1, 4096));
  EXPECT_EQ(tap.close(), first);
  EXPECT_EQ(input->finished, 1);
  EXPECT_TRUE(logs.entries().empty());  // nothing failed, nothing to say
  EXPECT_TRUE(isUsableRecordingFile(path));
  EXPECT_NEAR(test::recordingSeconds(path), 24 * 4096 / 48000.0, 0.1);
}

// Writes about 3 s into the recording at args[0], says so, and waits to be killed.
KIVO_CHILD_ROUTINE(recordUntilKilled) {
  auto file = createAacRecording(args.at(0), 48000);
  for (int i = 0; i < 36; ++i) file->write(tone(48000, 1, 4096));
  const char done = 1;
  if (::write(reportFd, &done, 1) != 1) return 1;
  for (;;) ::pause();  // killed here, the file never closed
}

TEST(RecordingTap, ARecordingKilledMidWayKeepsWhatWasWritten) {
  TempFolder folder;
  const auto path = folder.path() / "Voice Note 2025-03-07 09.05.m4a";
  auto child = test::ChildProcess::start("recordUntilKilled", {path.string()});
  char done = 0;
  ASSERT_TRUE(child.read(&done, 1));
  child.kill();
  ASSERT_TRUE(WIFSIGNALED(child.wait()));
  EXPECT_GT(test::recordingSeconds(path), 1.0);
  EXPECT_TRUE(isUsableRecordingFile(path));
  EXPECT_TRUE(VoiceRecordingRecovery::isUsableRecording(path));
}

TEST(RecordingTap, ClosingSaysOnceHowManyBuffersMissedTheFile) {
  auto file = std::make_unique<ScriptedFile>();
  file->script = {false, true, false};
  RecordingTap tap(std::move(file), kMono48, kRecognizer, std::make_shared<CollectedInput>(),
                   [] {});
  for (int i = 0; i < 3; ++i) tap.receive(tone(48000, 1, 1024));
  ScopedLogCapture logs;
  tap.close();
  tap.close();
  ASSERT_EQ(logs.entries().size(), 1u);
  EXPECT_EQ(logs.entries()[0].level, LogLevel::error);
  EXPECT_EQ(logs.entries()[0].category, "voice");
  EXPECT_EQ(logs.entries()[0].message, "voice recording: 2 buffers not written");
}

}  // namespace
}  // namespace kivo
