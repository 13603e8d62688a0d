/*
 * Stands in for a speech engine so a test decides what is heard, which calls fail and which are
 * left unanswered. Events go through one shared stream that start hands to the caller, while
 * counters and held callbacks record what the caller did.
 */
#pragma once

#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "voice/voice_engine.h"

namespace kivo::test {

// An engine that plays a script: events at start, more when asked to finish, a recording file
// written by the test. `finish` and `cancel` can be made to never answer.
class ScriptedEngine : public VoiceEngine {
 public:
  std::shared_ptr<VoiceEventStream> stream = std::make_shared<VoiceEventStream>();
  std::vector<VoiceEvent> atStart;
  std::vector<VoiceEvent> atFinish;
  std::exception_ptr startError;
  std::exception_ptr finishError;
  bool startAnswers = true;
  bool finishAnswers = true;
  bool cancelAnswers = true;
  std::function<void(const std::filesystem::path&)> writeRecording;
  std::function<bool(const std::filesystem::path&)> usable;

  std::optional<std::filesystem::path> startedWith;
  int finishes = 0;
  int cancels = 0;
  std::function<void()> heldStart;
  std::vector<FinishDone> heldFinishes;
  std::vector<CancelDone> heldCancels;

  void start(const std::filesystem::path& recording, StartDone done) override {
    startedWith = recording;
    if (writeRecording) writeRecording(recording);
    // Kept as a closure so it can run now or later from heldStart. The scripted events are queued
    // before done, so the caller receives a stream that already has them waiting.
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
    // A held finish leaves the stream open and the atFinish events unsent.
    if (!finishAnswers) return heldFinishes.push_back(std::move(done));
    for (const auto& event : atFinish) stream->yield(event);
    stream->end();
    done(finishError);
  }
  void cancel(CancelDone done) override {
    ++cancels;
    // The stream ends even when the answer is held back.
    stream->end();
    if (!cancelAnswers) return heldCancels.push_back(std::move(done));
    done();
  }
  bool isUsableRecording(const std::filesystem::path& file) const noexcept override {
    // With no check set, every recording counts as unusable.
    return usable && usable(file);
  }
};

}  // namespace kivo::test
