/*
 * Records the microphone to a file and recognises the speech at the same time, delivering
 * transcript events through a stream. Start, finish and cancel queue jobs for Pipeline's worker
 * thread, which runs them one after another. Audio goes from the input to a RecordingTap, whose
 * converted buffers come back through RunInput and join the same queue, so a finish job queued
 * later settles after them. Input events arrive by a second thread and are queued too. Each start
 * makes a Run, and queued work compares its own with the current one, so that late jobs do
 * nothing.
 */
#include "voice/live_voice_engine.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "foundation/log.h"
#include "voice/speech_recognizer.h"
#include "voice/usable_recording.h"

namespace kivo {

namespace {

const Log& voiceLog() { return Log::of("voice"); }

constexpr std::size_t kFramesPerBuffer = 4096;

std::string_view kindName(VoiceEngineError::Kind kind) {
  switch (kind) {
    case VoiceEngineError::Kind::modelNotInstalled: return "modelNotInstalled";
    case VoiceEngineError::Kind::unavailable: return "unavailable";
    case VoiceEngineError::Kind::unsupportedLocale: return "unsupportedLocale";
    case VoiceEngineError::Kind::noAudioInput: return "noAudioInput";
    case VoiceEngineError::Kind::noAnalyzerFormat: return "noAnalyzerFormat";
    case VoiceEngineError::Kind::alreadyRunning: return "alreadyRunning";
    case VoiceEngineError::Kind::recordingFailed: return "recordingFailed";
  }
  return "unknown";
}

std::string rateText(double rate) { return std::to_string(rate); }

}  // namespace

VoiceEngineError::VoiceEngineError(Kind kind, std::string locale)
    : Error("voice engine: " + std::string(kindName(kind))), kind_(kind), locale_(std::move(locale)) {}

// Serialises the engine's steps on one thread; recognition runs there too, in the order the
// audio arrived.
class LiveVoiceEngine::Pipeline {
 public:
  Pipeline(std::string locale, Options options)
      : locale_(std::move(locale)), options_(std::move(options)) {
    if (!options_.makeInput) options_.makeInput = [] { return makePulseVoiceInput(); };
    worker_ = std::thread([this] { work(); });
  }

  ~Pipeline() {
    // Queued before stopping_ is set, since post drops jobs from then on. work empties the queue
    // before it returns, so this cancel still runs.
    post([this] { cancel(); });
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_all();
    if (worker_.get_id() == std::this_thread::get_id()) worker_.detach();
    else worker_.join();
  }

  void post(std::function<void()> job) {
    {
      std::lock_guard lock(mutex_);
      if (stopping_) return;
      jobs_.push_back(std::move(job));
    }
    wake_.notify_all();
  }

  // Marks the current run's pending recognition as dropped at once, from any thread.
  void dropPending() {
    // Setting a flag takes effect even while the worker is busy: recognize checks it for each
    // queued buffer and skips the work. The lock is needed because tearDown resets current_ on the
    // worker.
    std::lock_guard lock(mutex_);
    if (current_) current_->dropped = true;
  }

  std::shared_ptr<VoiceEventStream> start(const std::filesystem::path& recording);
  void finish(FinishDone done);
  void cancel();

 private:
  struct Run {
    std::shared_ptr<VoiceEventStream> stream;
    std::atomic<bool> dropped{false};
  };

  // Converted audio goes to the pipeline's queue, behind whatever is already there.
  class RunInput final : public AnalyzerInput {
   public:
    RunInput(Pipeline* pipeline, std::shared_ptr<Run> run) : pipeline_(pipeline), run_(run) {}
    void yield(AudioBuffer buffer) override {
      // The run travels with the buffer, so audio still queued when its run ends is skipped
      // instead of being recognised as part of the next one.
      pipeline_->post([p = pipeline_, run = run_, b = std::move(buffer)] { p->recognize(run, b); });
    }
    void finish() override {}

   private:
    Pipeline* pipeline_;
    std::shared_ptr<Run> run_;
  };

  void work() {
    for (;;) {
      std::function<void()> job;
      {
        std::unique_lock lock(mutex_);
        wake_.wait(lock, [&] { return stopping_ || !jobs_.empty(); });
        if (jobs_.empty()) return;
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      // Run without the lock, because jobs call post themselves and the mutex is not recursive.
      job();
    }
  }

  bool isCurrent(const std::shared_ptr<Run>& run) const { return running_ && run == run_; }
  void emit(const TranscriptUpdate& update) {
    output_->yield(VoiceEvent::transcript(update.text, update.isFinal));
  }

  void recognize(const std::shared_ptr<Run>& run, const AudioBuffer& buffer) {
    if (!isCurrent(run) || run->dropped || !recognizer_) return;
    if (!recognizer_->process(buffer.pcm.data(), buffer.pcm.size(),
                              [&](const TranscriptUpdate& u) { emit(u); }))
      output_->end(std::make_exception_ptr(std::runtime_error("speech recognition failed")));
  }

  void onInputEvent(const std::shared_ptr<Run>& run, AudioInputEvent event);
  bool handleConfigurationChange();
  void stopInput();
  void tearDown();
  void cancelTasks();

  const std::string locale_;
  Options options_;
  // From here to recorded_, the members belong to the worker: only its jobs touch them, so they
  // need no lock. Other threads reach the run through current_.
  std::unique_ptr<VoiceInput> input_;
  std::unique_ptr<SpeechRecognizer> recognizer_;
  std::shared_ptr<RecordingTap> sink_;
  std::shared_ptr<VoiceEventStream> output_;
  std::shared_ptr<Run> run_;
  std::unique_ptr<AudioInputObserver> observer_;
  std::thread inputTask_;
  bool tapInstalled_ = false;
  bool inputStopped_ = true;
  bool running_ = false;
  InputFormatSummary recorded_;

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> jobs_;
  std::shared_ptr<Run> current_;  // under mutex_, for dropPending
  bool stopping_ = false;
  std::thread worker_;
};

// Builds the parts in locals and moves them into the members near the end, so a throw on the way
// leaves the pipeline idle and the next start can go ahead. The recording is created only after
// the input is open, because its sample rate comes from there.
std::shared_ptr<VoiceEventStream> LiveVoiceEngine::Pipeline::start(
    const std::filesystem::path& recording) {
  using Kind = VoiceEngineError::Kind;
  if (running_) throw VoiceEngineError(Kind::alreadyRunning);
  std::error_code ec;
  if (!std::filesystem::is_directory(options_.modelFolder, ec)) {
    voiceLog().error("speech model missing: install pocketsphinx-en-us");
    throw VoiceEngineError(Kind::unavailable);
  }
  const std::optional<std::string> supported = supportedSpeechLocale(locale_);
  if (!supported) throw VoiceEngineError(Kind::unsupportedLocale);
  if (!isSpeechModelInstalled(*supported, options_.modelFolder))
    throw VoiceEngineError(Kind::modelNotInstalled, *supported);
  const AudioFormat analyzerFormat{SpeechRecognizer::kSampleRate, 1, true};

  std::unique_ptr<VoiceInput> input = options_.makeInput();
  std::string why;
  const std::optional<InputFormatSummary> format = input->open(&why);
  if (!format) {
    voiceLog().error("voice: no audio input: " + why);
    throw VoiceEngineError(Kind::noAudioInput);
  }
  voiceLog().info("voice: input format " + std::to_string(format->channels) + " ch, " +
                  rateText(format->sampleRate) + " Hz; analyzer " +
                  std::to_string(analyzerFormat.channels) + " ch, " +
                  rateText(analyzerFormat.sampleRate) + " Hz");
  if (!(format->sampleRate > 0) || format->channels == 0) throw VoiceEngineError(Kind::noAudioInput);

  auto stream = std::make_shared<VoiceEventStream>();
  // One channel at the input's own rate, so a 44100 Hz input gives a 44100 Hz recording, while
  // recognition gets its samples through the converter at kSampleRate.
  const AudioFormat mono{format->sampleRate, 1, false};
  std::unique_ptr<RecordingFile> file = createAacRecording(recording, mono.sampleRate);
  std::unique_ptr<SampleConverter> converter = SampleConverter::make(mono.sampleRate, analyzerFormat);
  if (!converter) throw VoiceEngineError(Kind::noAnalyzerFormat);
  auto run = std::make_shared<Run>();
  run->stream = stream;
  auto tap = std::make_shared<RecordingTap>(
      std::move(file), mono, analyzerFormat, std::make_shared<RunInput>(this, run),
      [stream] { stream->end(std::make_exception_ptr(VoiceEngineError(Kind::recordingFailed))); });
  tap->putAnalyzerConverter(mono.sampleRate, std::move(converter));
  std::unique_ptr<SpeechRecognizer> recognizer =
      SpeechRecognizer::open(options_.modelFolder, &why);
  if (!recognizer) {
    voiceLog().error("voice: " + why);
    throw VoiceEngineError(Kind::unavailable);
  }

  observer_ = input->observe();
  recorded_ = *format;
  // This thread only passes events on, and ends when the observer is closed and emptied. It holds
  // a plain pointer to the observer, so cancelTasks has to join it before releasing the observer.
  inputTask_ = std::thread([this, observer = observer_.get(), run] {
    while (std::optional<AudioInputEvent> event = observer->waitNext())
      post([this, run, e = *event] { onInputEvent(run, e); });
  });
  input_ = std::move(input);
  recognizer_ = std::move(recognizer);
  sink_ = tap;
  output_ = stream;
  run_ = run;
  {
    std::lock_guard lock(mutex_);
    current_ = run;
  }
  // Set before the input starts, because stopInput and tearDown return at once without these two
  // flags, and a failed start would leave the thread and the members behind.
  running_ = true;
  inputStopped_ = false;
  if (!input_->start(kFramesPerBuffer, [tap](const AudioBuffer& b) { tap->receive(b); }, &why)) {
    stopInput();
    tearDown();
    throw std::runtime_error("the microphone could not be started: " + why);
  }
  tapInstalled_ = true;
  return stream;
}

void LiveVoiceEngine::Pipeline::finish(FinishDone done) {
  if (!running_ || !recognizer_) {
    done(nullptr);
    return;
  }
  stopInput();
  // Every buffer heard before the input stopped is queued ahead of this.
  post([this, run = run_, done = std::move(done)] {
    if (!isCurrent(run)) {
      done(nullptr);
      return;
    }
    // A dropped run skips the recogniser's final pass and still counts as settled. Otherwise the
    // last updates go out before tearDown ends the stream.
    const bool settled = run->dropped || recognizer_->finish([&](const TranscriptUpdate& u) { emit(u); });
    tearDown();
    done(settled ? nullptr
                 : std::make_exception_ptr(std::runtime_error("speech recognition failed")));
  });
}

void LiveVoiceEngine::Pipeline::cancel() {
  if (!running_) return;
  run_->dropped = true;
  stopInput();
  tearDown();
}

void LiveVoiceEngine::Pipeline::onInputEvent(const std::shared_ptr<Run>& run,
                                             AudioInputEvent event) {
  if (!isCurrent(run)) return;
  voiceLog().info("voice: input event " + std::string(audioInputEventName(event)));
  switch (event) {
    case AudioInputEvent::interruptionBegan:
      output_->yield(VoiceEvent::interrupted());
      break;
    case AudioInputEvent::interruptionEnded:
      break;
    case AudioInputEvent::configurationChanged:
      if (!handleConfigurationChange()) output_->yield(VoiceEvent::inputChanged());
      break;
    // With the input still alive, this is reported like a changed input. With it gone and already
    // stopped, a finish or an earlier lost route is settling the run, so nothing is added.
    case AudioInputEvent::routeLost:
      if (input_->alive()) {
        output_->yield(VoiceEvent::inputChanged());
        break;
      }
      // The sound server is gone: settle what was heard, then end the stream with the failure.
      if (inputStopped_) break;
      voiceLog().error("voice: the sound server went away");
      stopInput();
      // Queued and not run at once, so that buffers already waiting are recognised first. The run
      // stays current until finish or cancel tears it down.
      post([this, run] {
        if (!isCurrent(run)) return;
        if (!run->dropped) recognizer_->finish([&](const TranscriptUpdate& u) { emit(u); });
        output_->end(std::make_exception_ptr(
            VoiceEngineError(VoiceEngineError::Kind::recordingFailed)));
      });
      break;
  }
}

// True means the event is dealt with, false that the caller has to report a changed input. Events
// that come after the input was stopped need no answer and give true.
bool LiveVoiceEngine::Pipeline::handleConfigurationChange() {
  if (!running_ || inputStopped_) return true;
  const InputFormatSummary current = input_->current();
  std::string why;
  switch (classifyInputChange(recorded_, current, input_->running())) {
    case InputChange::none:
      return true;
    case InputChange::engineStopped:
      if (input_->restart(kFramesPerBuffer, &why)) {
        voiceLog().info("voice: the engine was started again after a configuration change");
        return true;
      }
      voiceLog().error("voice: the engine could not be started again");
      return false;
    case InputChange::formatChanged:
      if (input_->restart(kFramesPerBuffer, &why)) {
        voiceLog().info("voice: the same input changed format to " +
                        std::to_string(current.channels) + " ch, " + rateText(current.sampleRate) +
                        " Hz; recording goes on");
        // The next event is compared with this format. If the input went from 48000 to 44100 Hz
        // and recorded_ kept 48000, each later event would look like another format change and
        // restart the input.
        recorded_ = current;
        return true;
      }
      voiceLog().error("voice: the engine could not be started in the new input format");
      return false;
    case InputChange::otherInput:
      return false;
  }
  return false;
}

// The flag lets finish, cancel and a lost route each call this, in whichever order, and the input
// is still stopped once per run.
void LiveVoiceEngine::Pipeline::stopInput() {
  if (inputStopped_) return;
  inputStopped_ = true;
  input_->stop();
  tapInstalled_ = false;
  sink_->close();
}

void LiveVoiceEngine::Pipeline::tearDown() {
  if (!running_) return;
  running_ = false;
  cancelTasks();
  if (output_) {
    output_->end();
    output_.reset();
  }
  {
    std::lock_guard lock(mutex_);
    current_.reset();
  }
  input_.reset();
  recognizer_.reset();
  sink_.reset();
  run_.reset();
}

void LiveVoiceEngine::Pipeline::cancelTasks() {
  // Closing comes first, or the join would wait for an event that may never come. mutex_ must not
  // be held here, as the thread may be in post waiting for it. Events it still queues find no
  // current run, because tearDown has cleared running_ by then.
  if (observer_) observer_->close();
  if (inputTask_.joinable()) inputTask_.join();
  observer_.reset();
}

std::filesystem::path LiveVoiceEngine::defaultModelFolder() { return defaultSpeechModelFolder(); }

LiveVoiceEngine::LiveVoiceEngine(std::string locale) : LiveVoiceEngine(std::move(locale), Options{}) {}

LiveVoiceEngine::LiveVoiceEngine(std::string locale, Options options)
    : pipeline_(std::make_unique<Pipeline>(std::move(locale), std::move(options))) {}

LiveVoiceEngine::~LiveVoiceEngine() = default;

void LiveVoiceEngine::start(const std::filesystem::path& recording, StartDone done) {
  pipeline_->post([p = pipeline_.get(), recording, done = std::move(done)] {
    std::shared_ptr<VoiceEventStream> stream;
    // Only the start itself is inside the try, so an error thrown by done on success does not lead
    // to a second call of done.
    try {
      stream = p->start(recording);
    } catch (...) {
      done(nullptr, std::current_exception());
      return;
    }
    done(std::move(stream), nullptr);
  });
}

void LiveVoiceEngine::finish(std::stop_token, FinishDone done) {
  // The caller bounds the wait and cancels; cancelling drops the recognition still queued.
  pipeline_->post([p = pipeline_.get(), done = std::move(done)]() mutable { p->finish(std::move(done)); });
}

void LiveVoiceEngine::cancel(CancelDone done) {
  // Done on the caller's thread ahead of queueing, because the cancel job alone would wait until
  // each buffer before it was recognised. done is called on the worker, after the run was torn
  // down.
  pipeline_->dropPending();
  pipeline_->post([p = pipeline_.get(), done = std::move(done)] {
    p->cancel();
    done();
  });
}

bool LiveVoiceEngine::isUsableRecording(const std::filesystem::path& file) const noexcept {
  return isUsableRecordingFile(file);
}

}  // namespace kivo
