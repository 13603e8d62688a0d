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

#include "tests/voice/scripted_engine.h"
#include "voice/voice_engine.h"
#include "voice/voice_preflight.h"

namespace kivo::test {

// The scripted engine whose recording is a few bytes that it takes for usable.
class ScriptedVoiceEngine final : public ScriptedEngine {
 public:
  ScriptedVoiceEngine() {
    writeRecording = [](const std::filesystem::path& recording) {
      std::ofstream(recording) << "audio";
    };
    usable = [](const std::filesystem::path& file) {
      std::error_code error;
      return std::filesystem::is_regular_file(file, error);
    };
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
