#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <future>
#include <thread>

#include "tests/voice/engine/engine_fixture.h"
#include "voice/live_voice_engine.h"
#include "voice/usable_recording.h"

namespace kivo {
namespace {

using namespace std::chrono_literals;
using test::TempFolder;

// Writes 16-bit samples into the pipe source's FIFO a tenth of a second at a time, each once the
// sound server has read the one before, so that no write ever blocks. The pipe source passes on
// what it reads as soon as it reads it, neither paced nor padded with silence: the engine gets the
// same audio at any load of the machine, and the test waits by what the server has read instead
// of by the clock.
class Speaker {
 public:
  Speaker(const std::filesystem::path& fifo, std::vector<std::int16_t> samples) {
    thread_ = std::jthread([this, fifo, samples = std::move(samples)](std::stop_token stop) {
      const int fd = ::open(fifo.c_str(), O_WRONLY);
      bool all = fd >= 0;
      constexpr std::size_t chunk = 1600;  // 3,200 bytes: less than a pipe's atomic write
      for (std::size_t at = 0; all && at < samples.size(); at += chunk) {
        const std::size_t n = std::min(chunk, samples.size() - at);
        all = drained(fd, stop) &&
              ::write(fd, samples.data() + at, n * 2) == static_cast<ssize_t>(n * 2);
      }
      all = all && drained(fd, stop);
      if (fd >= 0) ::close(fd);
      heard_.set_value(all);
    });
  }

  // Whether the server read every sample within `limit`.
  bool heardAll(std::chrono::seconds limit) {
    return heardAll_.wait_for(limit) == std::future_status::ready && heardAll_.get();
  }

 private:
  // Waits until the server has read all that was written.
  static bool drained(int fd, const std::stop_token& stop) {
    while (!stop.stop_requested()) {
      int waiting = 0;
      if (::ioctl(fd, FIONREAD, &waiting) != 0) return false;
      if (waiting == 0) return true;
      std::this_thread::sleep_for(1ms);
    }
    return false;
  }

  std::promise<bool> heard_;
  std::future<bool> heardAll_ = heard_.get_future();
  std::jthread thread_;
};

std::vector<std::int16_t> withSilence(std::vector<std::int16_t> samples, double seconds) {
  samples.resize(samples.size() + static_cast<std::size_t>(seconds * 16000), 0);
  return samples;
}

struct Started {
  std::shared_ptr<VoiceEventStream> stream;
  std::exception_ptr error;
};

Started start(VoiceEngine& engine, const std::filesystem::path& file) {
  std::promise<Started> started;
  engine.start(file, [&](auto stream, auto error) { started.set_value({stream, error}); });
  return started.get_future().get();
}

// The events until the end or until `until` says enough; the error of the end, if it came.
struct Heard {
  std::vector<VoiceEvent> events;
  bool ended = false;
  std::exception_ptr error;
  std::string finalText() const {
    std::string text;
    for (const VoiceEvent& e : events)
      if (e.kind == VoiceEvent::Kind::transcript && e.update.isFinal) text += " " + e.update.text;
    return text;
  }
};

template <class Until>
void listen(VoiceEventStream& stream, Heard& heard, std::chrono::seconds limit, Until until) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!heard.ended && !until(heard) && std::chrono::steady_clock::now() < deadline) {
    std::optional<VoiceEventStream::Element> element = stream.next();
    if (!element) {
      std::this_thread::sleep_for(10ms);
      continue;
    }
    if (element->isEnd()) {
      heard.ended = true;
      heard.error = element->error;
    } else {
      heard.events.push_back(*element->event);
    }
  }
}

std::exception_ptr finish(VoiceEngine& engine) {
  std::promise<std::exception_ptr> finished;
  engine.finish({}, [&](std::exception_ptr e) { finished.set_value(e); });
  auto future = finished.get_future();
  EXPECT_EQ(future.wait_for(60s), std::future_status::ready) << "finish never returned";
  return future.get();
}

class SoundServer : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = std::make_unique<test::PrivatePulseServer>(folder_.path());
    ASSERT_TRUE(server_->ready()) << "the private sound server did not start";
  }
  TempFolder folder_;
  std::unique_ptr<test::PrivatePulseServer> server_;
};

TEST_F(SoundServer, RecordsAndRecognisesWhatThePipeSourceHears) {
  ASSERT_TRUE(server_->loadPipeSource());
  const test::Speech speech =
      test::fliteSpeech(folder_.path(), "hello world. remember to buy milk tomorrow morning.");
  ASSERT_GT(speech.samples.size(), 0u);
  ASSERT_EQ(speech.rate, 16000);
  LiveVoiceEngine engine("en_US.UTF-8");
  const auto file = folder_.path() / "Voice Note 2025-03-07 09.05.m4a";
  Started run = start(engine, file);
  ASSERT_TRUE(run.stream) << "the engine did not start";
  Speaker speaker(server_->fifo(), withSilence(speech.samples, 2.0));
  ASSERT_TRUE(speaker.heardAll(60s)) << "the sound server did not read all of the speech";
  // All of it is on its way to the engine: what is recognised depends on the audio alone, not on
  // how soon it is recognised. The silence after the speech ends the last sentence.
  Heard heard;
  listen(*run.stream, heard, 200s, [](const Heard& h) {
    return test::countWords(h.finalText(), {"milk", "tomorrow", "morning"}) > 0;
  });
  EXPECT_EQ(finish(engine), nullptr);
  listen(*run.stream, heard, 10s, [](const Heard&) { return false; });
  EXPECT_TRUE(heard.ended);
  EXPECT_EQ(heard.error, nullptr);
  EXPECT_GE(test::countWords(heard.finalText(), {"hello", "world", "remember", "to", "buy", "milk",
                                                 "tomorrow", "morning"}),
            6)
      << heard.finalText();
  EXPECT_TRUE(isUsableRecordingFile(file));
  EXPECT_GT(test::recordingSeconds(file), 1.0);
}

TEST_F(SoundServer, LosingTheMicrophoneOrTheServerEndsTheRunCleanly) {
  ASSERT_TRUE(server_->loadPipeSource());
  {
    LiveVoiceEngine engine("en_US.UTF-8");
    Started run = start(engine, folder_.path() / "a.m4a");
    ASSERT_TRUE(run.stream);
    ASSERT_TRUE(server_->unloadPipeSource());
    Heard heard;
    listen(*run.stream, heard, 20s,
           [](const Heard& h) { return !h.events.empty(); });
    ASSERT_FALSE(heard.events.empty());
    EXPECT_EQ(heard.events.front(), VoiceEvent::inputChanged());
    EXPECT_EQ(finish(engine), nullptr);
  }
  ASSERT_TRUE(server_->loadPipeSource());
  LiveVoiceEngine engine("en_US.UTF-8");
  Started run = start(engine, folder_.path() / "b.m4a");
  ASSERT_TRUE(run.stream);
  server_->stop();
  Heard heard;
  listen(*run.stream, heard, 20s, [](const Heard&) { return false; });
  ASSERT_TRUE(heard.ended);
  ASSERT_TRUE(heard.error);
  try {
    std::rethrow_exception(heard.error);
  } catch (const VoiceEngineError& e) {
    EXPECT_EQ(e.kind(), VoiceEngineError::Kind::recordingFailed);
  } catch (...) {
    ADD_FAILURE() << "another error";
  }
  EXPECT_EQ(finish(engine), nullptr);
}

TEST_F(SoundServer, NoMicrophoneMeansNoAudioInput) {
  // Only the server, no source at all.
  LiveVoiceEngine engine("en_US.UTF-8");
  Started run = start(engine, folder_.path() / "a.m4a");
  EXPECT_FALSE(run.stream);
  try {
    std::rethrow_exception(run.error);
  } catch (const VoiceEngineError& e) {
    EXPECT_EQ(e.kind(), VoiceEngineError::Kind::noAudioInput);
  } catch (...) {
    ADD_FAILURE() << "another error";
  }
}

}  // namespace
}  // namespace kivo
