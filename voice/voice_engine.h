#pragma once

#include <condition_variable>
#include <deque>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>

namespace kivo {

// One recognition result: the whole provisional text of the segment being spoken (not a
// difference), or, when final, the settled text of that segment. White space at either end
// carries no meaning.
struct TranscriptUpdate {
  std::string text;
  bool isFinal = false;
  bool operator==(const TranscriptUpdate&) const = default;
};

// What an engine hears, in the order it heard it.
struct VoiceEvent {
  enum class Kind { transcript, interrupted, inputChanged };
  Kind kind = Kind::transcript;
  TranscriptUpdate update;  // transcript only

  static VoiceEvent transcript(std::string text, bool isFinal) {
    return {Kind::transcript, {std::move(text), isFinal}};
  }
  static VoiceEvent interrupted() { return {Kind::interrupted, {}}; }
  static VoiceEvent inputChanged() { return {Kind::inputChanged, {}}; }

  bool operator==(const VoiceEvent& other) const {
    return kind == other.kind && (kind != Kind::transcript || update == other.update);
  }
};

// The events of one engine run: filled by the engine from any thread, read by one consumer. It
// ends once, normally or with an error; nothing yielded after the end is delivered.
class VoiceEventStream {
 public:
  // What the consumer takes: an event, or (without one) the end with its error, if any.
  struct Element {
    std::optional<VoiceEvent> event;
    std::exception_ptr error;
    bool isEnd() const noexcept { return !event.has_value(); }
  };

  // Producer side; any thread.
  void yield(VoiceEvent event);
  // Only the first end counts.
  void end(std::exception_ptr error = nullptr);

  // Consumer side. The next element, or nothing while none waits; after the end has been taken
  // it is answered again.
  std::optional<Element> next();
  // `wake` runs on the producer's thread (or at once, when something already waits) each time
  // an element becomes available. One consumer; a second call replaces the first.
  void onAvailable(std::function<void()> wake);
  // Blocks until an element is available (engines' own tests and tools; not on the main thread).
  Element waitNext();

 private:
  void notify(std::unique_lock<std::mutex>& lock);

  std::mutex mutex_;
  std::condition_variable available_;
  std::deque<VoiceEvent> events_;
  bool ended_ = false;
  std::exception_ptr error_;
  std::function<void()> wake_;
};

// One dictation's listener: records the microphone into a file and transcribes it into a
// stream of events. The session keeps an engine as a shared reference and uses it for one run:
// `start` once, then exactly one of `finish` or `cancel` (a `cancel` may follow a `finish` that
// outlasted the session's time-out while that `finish` still runs), then `isUsableRecording`
// once on the recording, after the run has ended.
//
// Completions may be called on any thread, at most once each, possibly before the call
// returns; the session hands them to its main executor itself.
class VoiceEngine {
 public:
  // Exactly one of the two is set: the stream of this run, or the error that kept it from
  // starting (a recording file already created may stay on disk; the caller removes it).
  using StartDone =
      std::function<void(std::shared_ptr<VoiceEventStream> stream, std::exception_ptr error)>;
  // The recognizer's failure to settle, or null; the run is over either way.
  using FinishDone = std::function<void(std::exception_ptr error)>;
  using CancelDone = std::function<void()>;

  virtual ~VoiceEngine() = default;

  // Begins listening and recording into `recording`, whose folder exists.
  virtual void start(const std::filesystem::path& recording, StartDone done) = 0;
  // Ends the run gracefully: stops the input, delivers the settled transcripts, ends the stream
  // normally, then completes. May take long; `stop` asks it to give up (the caller bounds it).
  // On an engine that is not running it completes at once.
  virtual void finish(std::stop_token stop, FinishDone done) = 0;
  // Ends the run at once: stops the input, drops pending recognition, ends the stream. Never
  // fails; completes at once on an engine that is not running.
  virtual void cancel(CancelDone done) = 0;
  // Whether the file is a recording worth attaching to a note; any error answers false.
  virtual bool isUsableRecording(const std::filesystem::path& file) const noexcept = 0;
};

}  // namespace kivo
