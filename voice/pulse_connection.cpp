/*
 * Talks to PulseAudio through a threaded main loop. Public methods take the loop's lock, start a
 * request and wait; callbacks on the loop's thread store the answer or note a state change, then
 * signal the waiter. Waiting gives the lock up, which is what lets those callbacks run. Recorded
 * sound goes from streamRead straight to the callback given to startRecording, while server,
 * source and stream changes go to the listeners through notify. The lock guards the stream, the
 * listeners and failed_, which stays set once the context is lost, so a new connection is then
 * needed.
 */
#include "voice/pulse_connection.h"

#include <pulse/pulseaudio.h>

#include <cstring>

namespace kivo {

namespace {

// Holds the loop's lock for a scope.
struct LoopLock {
  // PulseAudio forbids taking this lock on the loop's own thread, where callbacks already run with
  // it held. Listeners and the sample callback therefore must not call the public methods that use
  // LoopLock.
  pa_threaded_mainloop* loop;
  explicit LoopLock(pa_threaded_mainloop* l) : loop(l) { pa_threaded_mainloop_lock(loop); }
  ~LoopLock() { pa_threaded_mainloop_unlock(loop); }
};

// Copies what is needed, because PulseAudio's struct is valid only during the callback. A source
// that monitors no sink carries PA_INVALID_INDEX there, which marks a real input.
PulseConnection::SourceInfo infoOf(const pa_source_info* info) {
  PulseConnection::SourceInfo out;
  out.index = info->index;
  out.name = info->name != nullptr ? info->name : "";
  out.channels = info->sample_spec.channels;
  out.sampleRate = info->sample_spec.rate;
  out.monitor = info->monitor_of_sink != PA_INVALID_INDEX;
  return out;
}

// Lives on the stack of the waiting method, so it must outlive the operation that fills it; run()
// sees to that.
struct SourceQuery {
  pa_threaded_mainloop* loop;
  std::vector<PulseConnection::SourceInfo> found;
};

// Called with eol 0 for an entry and with a non-zero eol at the end of the list or on an error.
// The waiter is woken just at that end, and a source that does not exist leaves `found` empty.
void sourceFound(pa_context*, const pa_source_info* info, int eol, void* data) {
  auto* query = static_cast<SourceQuery*>(data);
  if (eol == 0 && info != nullptr) query->found.push_back(infoOf(info));
  if (eol != 0) pa_threaded_mainloop_signal(query->loop, 0);
}

struct ServerQuery {
  pa_threaded_mainloop* loop;
  std::optional<std::string> defaultSource;
};

// Signals even when info is null, so that a failed query wakes its waiter too; defaultSource then
// stays empty.
void serverFound(pa_context*, const pa_server_info* info, void* data) {
  auto* query = static_cast<ServerQuery*>(data);
  if (info != nullptr && info->default_source_name != nullptr)
    query->defaultSource = info->default_source_name;
  pa_threaded_mainloop_signal(query->loop, 0);
}

}  // namespace

// The callbacks get a raw pointer to the new object, which stays valid because the destructor
// stops the loop before anything else goes. On failure `self` is the last owner, and its
// destructor frees whatever was made so far.
std::shared_ptr<PulseConnection> PulseConnection::connect(std::string* error) {
  std::shared_ptr<PulseConnection> self(new PulseConnection());
  auto fail = [&](const std::string& why) -> std::shared_ptr<PulseConnection> {
    if (error != nullptr) *error = why;
    return nullptr;
  };
  self->loop_ = pa_threaded_mainloop_new();
  if (self->loop_ == nullptr) return fail("no main loop");
  self->context_ = pa_context_new(pa_threaded_mainloop_get_api(self->loop_), "Kivo Notes");
  if (self->context_ == nullptr) return fail("no context");
  // No lock is needed up to the start of the loop, as its thread does not exist yet. The callback
  // is set before connecting so that no state change is missed.
  pa_context_set_state_callback(self->context_, &PulseConnection::contextState, self.get());
  // Never start a server of our own: no server means no microphone.
  if (pa_context_connect(self->context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0)
    return fail(pa_strerror(pa_context_errno(self->context_)));
  if (pa_threaded_mainloop_start(self->loop_) < 0) return fail("the main loop did not start");
  // Declared after `self`, so a failing return unlocks before the destructor stops the loop;
  // stopping it with the lock held would deadlock.
  LoopLock lock(self->loop_);
  // contextState signals on state changes, and the state is read again after each wake-up, so an
  // unrelated signal does no harm.
  for (;;) {
    const pa_context_state_t state = pa_context_get_state(self->context_);
    if (state == PA_CONTEXT_READY) break;
    if (!PA_CONTEXT_IS_GOOD(state)) return fail(pa_strerror(pa_context_errno(self->context_)));
    pa_threaded_mainloop_wait(self->loop_);
  }
  // The header declares the handler with a plain int for the event type, to do without the
  // PulseAudio headers; this lambda adapts the signature.
  pa_context_set_subscribe_callback(
      self->context_,
      [](pa_context* c, pa_subscription_event_type_t t, std::uint32_t i, void* s) {
        subscription(c, static_cast<int>(t), i, s);
      },
      self.get());
  pa_operation* op = pa_context_subscribe(
      self->context_,
      static_cast<pa_subscription_mask_t>(PA_SUBSCRIPTION_MASK_SERVER | PA_SUBSCRIPTION_MASK_SOURCE),
      nullptr, nullptr);
  // Gives up our reference without waiting; the subscription request itself goes on.
  if (op != nullptr) pa_operation_unref(op);
  return self;
}

// Stopping joins the loop's thread, so the rest runs without the lock. For the same reason the
// last reference must not be dropped on that thread. The loop is freed last because the stream and
// context use it.
PulseConnection::~PulseConnection() {
  if (loop_ != nullptr) pa_threaded_mainloop_stop(loop_);
  if (stream_ != nullptr) {
    pa_stream_set_read_callback(stream_, nullptr, nullptr);
    pa_stream_disconnect(stream_);
    pa_stream_unref(stream_);
  }
  if (context_ != nullptr) {
    // Cleared before the disconnect, which would otherwise enter contextState and report routeLost
    // for a deliberate close.
    pa_context_set_state_callback(context_, nullptr, nullptr);
    pa_context_set_subscribe_callback(context_, nullptr, nullptr);
    pa_context_disconnect(context_);
    pa_context_unref(context_);
  }
  if (loop_ != nullptr) pa_threaded_mainloop_free(loop_);
}

// Takes a callable that starts an operation and returns it, null if it could not start. True means
// the operation completed, not that it found anything, so callers check their query as well. A
// lost context ends the wait through failed_.
template <class Start>
bool PulseConnection::run(Start start) {
  pa_operation* op = start();
  if (op == nullptr) return false;
  while (pa_operation_get_state(op) == PA_OPERATION_RUNNING && !failed_)
    pa_threaded_mainloop_wait(loop_);
  const bool done = pa_operation_get_state(op) == PA_OPERATION_DONE;
  // The callback's data is on the caller's stack; cancelling keeps a late answer from writing
  // there after the caller has returned.
  if (!done) pa_operation_cancel(op);
  pa_operation_unref(op);
  return done;
}

bool PulseConnection::alive() {
  LoopLock lock(loop_);
  return !failed_ && pa_context_get_state(context_) == PA_CONTEXT_READY;
}

std::optional<std::string> PulseConnection::defaultSourceName() {
  LoopLock lock(loop_);
  ServerQuery query{loop_, std::nullopt};
  if (!run([&] { return pa_context_get_server_info(context_, &serverFound, &query); }))
    return std::nullopt;
  return query.defaultSource;
}

std::optional<PulseConnection::SourceInfo> PulseConnection::source(const std::string& name) {
  LoopLock lock(loop_);
  SourceQuery query{loop_, {}};
  if (!run([&] {
        return pa_context_get_source_info_by_name(context_, name.c_str(), &sourceFound, &query);
      }) ||
      query.found.empty())
    return std::nullopt;
  return query.found.front();
}

std::optional<PulseConnection::SourceInfo> PulseConnection::source(std::uint32_t index) {
  LoopLock lock(loop_);
  SourceQuery query{loop_, {}};
  if (!run([&] {
        return pa_context_get_source_info_by_index(context_, index, &sourceFound, &query);
      }) ||
      query.found.empty())
    return std::nullopt;
  return query.found.front();
}

// The result of run() is not needed: a failed query gives the entries received so far, possibly
// none.
std::vector<PulseConnection::SourceInfo> PulseConnection::sources() {
  LoopLock lock(loop_);
  SourceQuery query{loop_, {}};
  run([&] { return pa_context_get_source_info_list(context_, &sourceFound, &query); });
  return query.found;
}

// The lock is taken anew for each query, so the answers are not one snapshot. If the default
// source is the monitor of an output, or vanishes between the queries, the first real input in the
// list is used.
std::optional<PulseConnection::SourceInfo> PulseConnection::defaultInput() {
  if (auto name = defaultSourceName()) {
    if (auto info = source(*name); info && !info->monitor) return info;
  }
  for (const SourceInfo& info : sources())
    if (!info.monitor) return info;
  return std::nullopt;
}

bool PulseConnection::startRecording(const SourceInfo& source, std::size_t framesPerBuffer,
                                     Samples samples, std::string* error) {
  LoopLock lock(loop_);
  auto fail = [&](const std::string& why) {
    if (error != nullptr) *error = why;
    if (stream_ != nullptr) {
      pa_stream_set_read_callback(stream_, nullptr, nullptr);
      pa_stream_set_state_callback(stream_, nullptr, nullptr);
      pa_stream_disconnect(stream_);
      pa_stream_unref(stream_);
      stream_ = nullptr;
    }
    return false;
  };
  if (stream_ != nullptr) return fail("already recording");
  // Checked before the casts below, since the channel count is narrowed to eight bits.
  if (source.channels == 0 || source.channels > PA_CHANNELS_MAX || source.sampleRate <= 0)
    return fail("the input has no usable format");
  pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, static_cast<std::uint32_t>(source.sampleRate),
                      static_cast<std::uint8_t>(source.channels)};
  stream_ = pa_stream_new(context_, "Voice note", &spec, nullptr);
  if (stream_ == nullptr) return fail(pa_strerror(pa_context_errno(context_)));
  samples_ = std::move(samples);
  pa_stream_set_state_callback(stream_, &PulseConnection::streamState, this);
  pa_stream_set_read_callback(stream_, &PulseConnection::streamRead, this);
  pa_stream_set_moved_callback(stream_, &PulseConnection::streamMoved, this);
  pa_stream_set_suspended_callback(stream_, &PulseConnection::streamSuspended, this);
  pa_buffer_attr attr;
  // All bits set means "let the server choose" for a field of this struct, so fragsize alone is a
  // request. For 1024 frames of stereo float it is 1024 * 8 = 8192 bytes.
  std::memset(&attr, 0xff, sizeof attr);
  attr.fragsize = static_cast<std::uint32_t>(framesPerBuffer * pa_frame_size(&spec));
  if (pa_stream_connect_record(stream_, source.name.c_str(), &attr, PA_STREAM_ADJUST_LATENCY) < 0)
    return fail(pa_strerror(pa_context_errno(context_)));
  for (;;) {
    const pa_stream_state_t state = pa_stream_get_state(stream_);
    if (state == PA_STREAM_READY) break;
    if (!PA_STREAM_IS_GOOD(state)) return fail(pa_strerror(pa_context_errno(context_)));
    pa_threaded_mainloop_wait(loop_);
  }
  // Known once the stream is ready. subscription() compares source events with this index.
  recordingIndex_ = pa_stream_get_device_index(stream_);
  return true;
}

// Does nothing without a stream. The state callback is cleared before the disconnect because
// streamState would report the termination as routeLost. Since the lock is held, no sample
// callback is running when samples_ is dropped.
void PulseConnection::stopRecording() {
  LoopLock lock(loop_);
  if (stream_ == nullptr) return;
  pa_stream_set_read_callback(stream_, nullptr, nullptr);
  pa_stream_set_state_callback(stream_, nullptr, nullptr);
  pa_stream_set_moved_callback(stream_, nullptr, nullptr);
  pa_stream_set_suspended_callback(stream_, nullptr, nullptr);
  pa_stream_disconnect(stream_);
  pa_stream_unref(stream_);
  stream_ = nullptr;
  samples_ = nullptr;
}

// A suspended stream stays READY but delivers no sound, so it counts as not recording. An error
// from the suspended query is negative and does not count as suspended.
bool PulseConnection::recording() {
  LoopLock lock(loop_);
  return stream_ != nullptr && pa_stream_get_state(stream_) == PA_STREAM_READY &&
         pa_stream_is_suspended(stream_) != 1;
}

std::optional<std::string> PulseConnection::recordingSourceName() {
  LoopLock lock(loop_);
  if (stream_ == nullptr || pa_stream_get_state(stream_) != PA_STREAM_READY) return std::nullopt;
  const char* name = pa_stream_get_device_name(stream_);
  if (name == nullptr) return std::nullopt;
  return std::string(name);
}

// Name and details come from two separately locked queries. If the source disappears in between,
// the name is still returned, with zero channels and rate.
std::optional<InputFormatSummary> PulseConnection::recordingInput() {
  const std::optional<std::string> name = recordingSourceName();
  if (!name) return std::nullopt;
  const std::optional<SourceInfo> info = source(*name);
  if (!info) return InputFormatSummary{0, 0, name};
  return InputFormatSummary{info->channels, info->sampleRate, info->name};
}

// Tokens start at 1 and are not reused.
int PulseConnection::addListener(std::function<void(AudioInputEvent)> listener) {
  LoopLock lock(loop_);
  listeners_.emplace(++nextToken_, std::move(listener));
  return nextToken_;
}

// Notifications run with the lock held, so once this returns the listener is not running and will
// not be called again. An unknown token is ignored.
void PulseConnection::removeListener(int token) {
  LoopLock lock(loop_);
  listeners_.erase(token);
}

void PulseConnection::notify(AudioInputEvent event) {
  for (auto& [token, listener] : listeners_) listener(event);
}

// failed_ limits the report to one even if further bad states follow. The signal is sent for good
// states as well, because connect() waits for READY and run() must notice a failure.
void PulseConnection::contextState(pa_context* context, void* data) {
  auto* self = static_cast<PulseConnection*>(data);
  const pa_context_state_t state = pa_context_get_state(context);
  if (!PA_CONTEXT_IS_GOOD(state) && !self->failed_) {
    self->failed_ = true;
    self->notify(AudioInputEvent::routeLost);
  }
  pa_threaded_mainloop_signal(self->loop_, 0);
}

// The type packs a facility and a kind, taken apart by the two masks. Source events count only for
// the source being recorded: while source 3 is read, a change of source 5 is ignored.
void PulseConnection::subscription(pa_context*, int type, std::uint32_t index, void* data) {
  auto* self = static_cast<PulseConnection*>(data);
  const int facility = type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK;
  const int kind = type & PA_SUBSCRIPTION_EVENT_TYPE_MASK;
  if (facility == PA_SUBSCRIPTION_EVENT_SERVER && kind == PA_SUBSCRIPTION_EVENT_CHANGE) {
    self->notify(AudioInputEvent::configurationChanged);  // the default source may have changed
  } else if (facility == PA_SUBSCRIPTION_EVENT_SOURCE && self->stream_ != nullptr &&
             index == self->recordingIndex_ &&
             (kind == PA_SUBSCRIPTION_EVENT_CHANGE || kind == PA_SUBSCRIPTION_EVENT_REMOVE)) {
    self->notify(AudioInputEvent::configurationChanged);
  }
}

void PulseConnection::streamState(pa_stream* stream, void* data) {
  auto* self = static_cast<PulseConnection*>(data);
  const pa_stream_state_t state = pa_stream_get_state(stream);
  if (state == PA_STREAM_FAILED || state == PA_STREAM_TERMINATED)
    self->notify(AudioInputEvent::routeLost);
  pa_threaded_mainloop_signal(self->loop_, 0);
}

// Reads until the queue is empty, whatever size was announced. The bytes belong to PulseAudio
// until pa_stream_drop, so samples_ must copy what it keeps. 4096 bytes of stereo float give 4096
// / 8 = 512 frames.
void PulseConnection::streamRead(pa_stream* stream, std::size_t, void* data) {
  auto* self = static_cast<PulseConnection*>(data);
  const pa_sample_spec* spec = pa_stream_get_sample_spec(stream);
  for (;;) {
    const void* bytes = nullptr;
    std::size_t length = 0;
    if (pa_stream_peek(stream, &bytes, &length) < 0 || length == 0) return;
    // A hole (no data) is dropped; there is nothing to record.
    if (bytes != nullptr && self->samples_) {
      const std::size_t frames = length / pa_frame_size(spec);
      self->samples_(static_cast<const float*>(bytes), frames, spec->channels, spec->rate);
    }
    pa_stream_drop(stream);
  }
}

// The index is updated before the listeners hear of it, so later events of the new source pass the
// filter in subscription().
void PulseConnection::streamMoved(pa_stream* stream, void* data) {
  auto* self = static_cast<PulseConnection*>(data);
  self->recordingIndex_ = pa_stream_get_device_index(stream);
  self->notify(AudioInputEvent::configurationChanged);
}

void PulseConnection::streamSuspended(pa_stream*, void* data) {
  static_cast<PulseConnection*>(data)->notify(AudioInputEvent::configurationChanged);
}

}  // namespace kivo
