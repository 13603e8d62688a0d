#pragma once

extern "C" {
#include <libavformat/avformat.h>
}

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "voice/recording_tap.h"

namespace kivo::test {

class TempFolder {
 public:
  TempFolder() {
    std::random_device random;
    path_ = std::filesystem::temp_directory_path() /
            ("kivo-voice-" + std::to_string(::getpid()) + "-" + std::to_string(random()));
    std::filesystem::create_directories(path_);
  }
  ~TempFolder() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// `frames` of a 440 Hz tone in every channel.
inline AudioBuffer tone(double rate, std::uint32_t channels, std::size_t frames) {
  AudioBuffer b{{rate, channels, false}, frames, {}, {}};
  b.samples.resize(frames * channels);
  for (std::size_t i = 0; i < frames; ++i)
    for (std::uint32_t c = 0; c < channels; ++c)
      b.samples[i * channels + c] = 0.2f * static_cast<float>(std::sin(2 * M_PI * 440 * i / rate));
  return b;
}

// The duration FFmpeg reads from a recording, in seconds (-1 when it cannot be read).
inline double recordingSeconds(const std::filesystem::path& file) {
  AVFormatContext* context = nullptr;
  if (avformat_open_input(&context, file.c_str(), nullptr, nullptr) < 0) return -1;
  double seconds = -1;
  if (avformat_find_stream_info(context, nullptr) >= 0 && context->duration > 0)
    seconds = static_cast<double>(context->duration) / AV_TIME_BASE;
  avformat_close_input(&context);
  return seconds;
}

inline int runCommand(const std::string& command) { return std::system(command.c_str()); }

// Speech made at test time, as 16-bit mono samples at the file's rate.
struct Speech {
  std::vector<std::int16_t> samples;
  double rate = 0;
};

inline Speech readWav(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), {});
  Speech speech;
  auto u32 = [&](std::size_t at) {
    std::uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(bytes[at + i]);
    return v;
  };
  std::size_t at = 12;
  while (at + 8 <= bytes.size()) {
    const std::string id(bytes.data() + at, 4);
    const std::uint32_t size = u32(at + 4);
    if (id == "fmt ") speech.rate = u32(at + 12);
    if (id == "data") {
      const std::size_t n = std::min<std::size_t>(size, bytes.size() - at - 8) / 2;
      speech.samples.resize(n);
      std::memcpy(speech.samples.data(), bytes.data() + at + 8, n * 2);
      break;
    }
    at += 8 + size + (size & 1);
  }
  return speech;
}

inline Speech readRaw16k(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), {});
  Speech speech{std::vector<std::int16_t>(bytes.size() / 2), 16000};
  std::memcpy(speech.samples.data(), bytes.data(), speech.samples.size() * 2);
  return speech;
}

inline bool haveProgram(const std::string& name) {
  return runCommand("command -v " + name + " >/dev/null 2>&1") == 0;
}

inline Speech fliteSpeech(const std::filesystem::path& folder, const std::string& text) {
  const auto wav = folder / "speech.wav";
  const std::string command =
      "flite -voice rms -t '" + text + "' -o '" + wav.string() + "' >/dev/null 2>&1";
  if (runCommand(command) != 0) return {};
  return readWav(wav);
}

// The speech as float buffers of `frames`, followed by `silence` seconds of quiet.
inline std::vector<AudioBuffer> floatBuffers(const Speech& speech, std::size_t frames,
                                             double silence = 1.0) {
  std::vector<float> all(speech.samples.size());
  for (std::size_t i = 0; i < all.size(); ++i) all[i] = speech.samples[i] / 32768.0f;
  all.resize(all.size() + static_cast<std::size_t>(silence * speech.rate), 0.0f);
  std::vector<AudioBuffer> out;
  for (std::size_t at = 0; at < all.size(); at += frames) {
    const std::size_t n = std::min(frames, all.size() - at);
    out.push_back(AudioBuffer{{speech.rate, 1, false}, n,
                              std::vector<float>(all.begin() + at, all.begin() + at + n), {}});
  }
  return out;
}

inline int countWords(const std::string& heard, const std::vector<std::string>& words) {
  int found = 0;
  for (const std::string& w : words)
    if ((" " + heard + " ").find(" " + w + " ") != std::string::npos) ++found;
  return found;
}

// A sound server of the test's own, reached only through PULSE_SERVER, with a pipe source fed
// from a FIFO; never the machine's server.
class PrivatePulseServer {
 public:
  explicit PrivatePulseServer(const std::filesystem::path& folder, int rate = 16000)
      : folder_(folder), rate_(rate) {
    socket_ = folder / "native";
    fifo_ = folder / "mic.fifo";
    const auto runtime = folder / "runtime";
    std::filesystem::create_directories(runtime);
    ::chmod(runtime.c_str(), 0700);
    const auto config = folder / "server.pa";
    std::ofstream(config) << "load-module module-native-protocol-unix auth-anonymous=1 socket="
                          << socket_.string() << "\n";
    pid_ = ::fork();
    if (pid_ == 0) {
      ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
      ::setenv("HOME", folder.c_str(), 1);
      ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
      const std::string file = "--file=" + config.string();
      const std::string log = (folder / "server.log").string();
      FILE* out = std::freopen(log.c_str(), "w", stderr);
      (void)out;
      ::execlp("pulseaudio", "pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1",
               "--use-pid-file=no", "--system=no", "--disallow-exit", file.c_str(),
               static_cast<char*>(nullptr));
      ::_exit(127);
    }
    previous_ = std::getenv("PULSE_SERVER") ? std::getenv("PULSE_SERVER") : "";
    hadPrevious_ = std::getenv("PULSE_SERVER") != nullptr;
    ::setenv("PULSE_SERVER", ("unix:" + socket_.string()).c_str(), 1);
    for (int i = 0; i < 100 && !ready(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ~PrivatePulseServer() {
    stop();
    if (hadPrevious_) ::setenv("PULSE_SERVER", previous_.c_str(), 1);
    else ::unsetenv("PULSE_SERVER");
  }

  bool ready() const { return std::filesystem::exists(socket_) && pactl("info") == 0; }
  int pactl(const std::string& args) const {
    return runCommand("PULSE_SERVER=unix:" + socket_.string() + " pactl " + args +
                      " >/dev/null 2>&1");
  }
  // Loads the pipe source as the default input; false when the server refused it.
  bool loadPipeSource() {
    const std::string args = "load-module module-pipe-source source_name=testmic file=" +
                             fifo_.string() + " format=s16le rate=" + std::to_string(rate_) +
                             " channels=1";
    if (pactl(args) != 0) return false;
    return pactl("set-default-source testmic") == 0;
  }
  bool unloadPipeSource() { return pactl("unload-module module-pipe-source") == 0; }
  const std::filesystem::path& fifo() const { return fifo_; }
  void stop() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status = 0;
      ::waitpid(pid_, &status, 0);
      pid_ = -1;
    }
  }

 private:
  std::filesystem::path folder_, socket_, fifo_;
  int rate_;
  pid_t pid_ = -1;
  std::string previous_;
  bool hadPrevious_ = false;
};

}  // namespace kivo::test
