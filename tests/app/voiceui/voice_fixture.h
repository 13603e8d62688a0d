#pragma once

#include <gtest/gtest.h>

#include <exception>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "voice/voice_engine.h"
#include "voice/voice_preflight.h"

namespace kivo::test {

// An engine that plays a script: events at start, more when asked to finish. Its recording is a
// few bytes that it takes for usable.
class ScriptedVoiceEngine final : public VoiceEngine {
 public:
  std::shared_ptr<VoiceEventStream> stream = std::make_shared<VoiceEventStream>();
  std::vector<VoiceEvent> atStart;
  std::vector<VoiceEvent> atFinish;
  std::exception_ptr startError;
  bool startAnswers = true;
  std::function<void()> heldStart;
  int finishes = 0;
  int cancels = 0;

  void start(const std::filesystem::path& recording, StartDone done) override {
    std::ofstream(recording) << "audio";
    auto answer = [this, done] {
      if (startError) return done(nullptr, startError);
      for (const auto& event : atStart) stream->yield(event);
      done(stream, nullptr);
    };
    if (!startAnswers) {
      heldStart = answer;
      return;
    }
    answer();
  }
  void finish(std::stop_token, FinishDone done) override {
    ++finishes;
    for (const auto& event : atFinish) stream->yield(event);
    stream->end();
    done(nullptr);
  }
  void cancel(CancelDone done) override {
    ++cancels;
    stream->end();
    done();
  }
  bool isUsableRecording(const std::filesystem::path& file) const noexcept override {
    std::error_code error;
    return std::filesystem::is_regular_file(file, error);
  }
};

// Checks with a chosen answer; the download can be held, and can fail.
class ScriptedPreflight final : public VoicePreflighting {
 public:
  VoiceAvailability answer = VoiceAvailability::ready();
  // What the check answers after a download, when it differs.
  std::optional<VoiceAvailability> afterDownload;
  bool microphone = true;
  std::exception_ptr downloadError;
  bool downloadAnswers = true;
  std::function<void()> heldDownload;
  int downloads = 0;

  void availability(const std::string&, std::function<void(VoiceAvailability)> done) override {
    done(downloads > 0 && afterDownload ? *afterDownload : answer);
  }
  void requestMicrophoneAccess(std::function<void(bool)> done) override { done(microphone); }
  void downloadModel(const std::string&, std::function<void(std::exception_ptr)> done) override {
    ++downloads;
    auto finish = [this, done] { done(downloadError); };
    if (!downloadAnswers) {
      heldDownload = finish;
      return;
    }
    finish();
  }
};

}  // namespace kivo::test
