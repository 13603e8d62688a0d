/*
 * Takes microphone buffers, mixes them to mono and sends them two ways: to an AAC file and to the
 * speech analyzer's input. receive() does both steps under one lock, resampling when a rate
 * differs from what the receiver wants, and close() finishes both under the same lock, so no
 * buffer arrives after the end. The file side gathers samples into encoder frames and writes the
 * packets through FFmpeg. A failed write does not hold back recognition.
 */
#include "voice/recording_tap.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libswresample/swresample.h>
}

#include <algorithm>
#include <cmath>
#include <mutex>
#include <stdexcept>
#include <string>

#include "foundation/log.h"

namespace kivo {

namespace {

const Log& voiceLog() { return Log::of("voice"); }

std::string avError(int status) {
  char text[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(status, text, sizeof text);
  return text;
}

// AAC in MPEG-4 audio through FFmpeg; samples are gathered into the encoder's frame size.
class AacRecording final : public RecordingFile {
 public:
  AacRecording(const std::filesystem::path& file, double sampleRate) {
    // The encoder's statistics would fill standard error; its errors still show.
    static std::once_flag quiet;
    std::call_once(quiet, [] { av_log_set_level(AV_LOG_ERROR); });
    // Releases by hand before throwing, because the destructor does not run for an object whose
    // constructor throws.
    auto check = [&](int status, const char* what) {
      if (status < 0) {
        release();
        throw std::runtime_error("cannot create the recording (" + std::string(what) +
                                 "): " + avError(status));
      }
    };
    check(avformat_alloc_output_context2(&output_, nullptr, "ipod", file.c_str()), "format");
    const AVCodec* codec = avcodec_find_encoder(AV_CODEC_ID_AAC);
    if (codec == nullptr) check(AVERROR_ENCODER_NOT_FOUND, "encoder");
    encoder_ = avcodec_alloc_context3(codec);
    encoder_->sample_rate = static_cast<int>(std::lround(sampleRate));
    // Planar float with one channel is a single plain array, so encode() can copy mono samples
    // straight into data[0].
    encoder_->sample_fmt = AV_SAMPLE_FMT_FLTP;
    encoder_->bit_rate = 64000;
    av_channel_layout_default(&encoder_->ch_layout, 1);
    // One tick is one sample, which lets written_ serve as the timestamp.
    encoder_->time_base = AVRational{1, encoder_->sample_rate};
    // Has to be set before the encoder opens: the codec setup then goes into its extradata, which
    // avcodec_parameters_from_context copies to the stream for the header.
    if (output_->oformat->flags & AVFMT_GLOBALHEADER)
      encoder_->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    check(avcodec_open2(encoder_, codec, nullptr), "encoder");
    stream_ = avformat_new_stream(output_, nullptr);
    if (stream_ == nullptr) check(AVERROR(ENOMEM), "stream");
    stream_->time_base = encoder_->time_base;
    check(avcodec_parameters_from_context(stream_->codecpar, encoder_), "parameters");
    check(avio_open(&output_->pb, file.c_str(), AVIO_FLAG_WRITE), "open");
    // Fragmented, and each fragment flushed as it is made: a recording cut off by a crash or a
    // kill still opens with everything up to its last second, not as a file without an index.
    AVDictionary* options = nullptr;
    av_dict_set(&options, "movflags", "empty_moov+default_base_moof", 0);
    // In microseconds: 1000000 is one second of sound per fragment.
    av_dict_set(&options, "frag_duration", "1000000", 0);
    av_dict_set(&options, "flush_packets", "1", 0);
    const int header = avformat_write_header(output_, &options);
    // Freed before the check, which may throw. Writing the header may also change the stream's
    // time base, so drain() rescales timestamps.
    av_dict_free(&options);
    check(header, "header");
    frame_ = av_frame_alloc();
    packet_ = av_packet_alloc();
    // An encoder that takes frames of any length reports 0; 1024 is used then.
    frameSize_ = encoder_->frame_size > 0 ? encoder_->frame_size : 1024;
  }
  ~AacRecording() override {
    close();
    release();
  }

  // Encodes whole frames and keeps the rest for the next call. With 500 samples pending, 2000 new
  // ones and a frame size of 1024, two frames use 2048 and 452 stay. A frame that fails is not
  // retried, but the ones after it are still encoded and the result is false.
  bool write(const AudioBuffer& mono) override {
    if (closed_ || !mono.hasFloatData()) return false;
    pending_.insert(pending_.end(), mono.samples.begin(),
                    mono.samples.begin() + static_cast<std::ptrdiff_t>(mono.frames));
    bool ok = true;
    std::size_t used = 0;
    while (pending_.size() - used >= static_cast<std::size_t>(frameSize_)) {
      ok = encode(pending_.data() + used, frameSize_) && ok;
      used += static_cast<std::size_t>(frameSize_);
    }
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(used));
    return ok;
  }

  // The order matters: the remainder goes in as the one short frame, which an encoder accepts only
  // at the end; the null frame then makes it give out delayed packets, and the trailer follows the
  // last of them. A second call does nothing.
  void close() override {
    if (closed_) return;
    closed_ = true;
    if (!pending_.empty()) encode(pending_.data(), static_cast<int>(pending_.size()));
    pending_.clear();
    avcodec_send_frame(encoder_, nullptr);
    drain();
    av_write_trailer(output_);
    avio_closep(&output_->pb);
  }

 private:
  // Timestamps count samples: full frames of 1024 get 0, 1024, 2048. written_ advances before the
  // frame is sent, so a frame the encoder refuses leaves a gap and later sound keeps its place.
  bool encode(const float* samples, int count) {
    frame_->nb_samples = count;
    frame_->format = encoder_->sample_fmt;
    frame_->sample_rate = encoder_->sample_rate;
    if (av_channel_layout_copy(&frame_->ch_layout, &encoder_->ch_layout) < 0) return false;
    if (av_frame_get_buffer(frame_, 0) < 0) return false;
    std::copy(samples, samples + count, reinterpret_cast<float*>(frame_->data[0]));
    frame_->pts = written_;
    written_ += count;
    const int sent = avcodec_send_frame(encoder_, frame_);
    // Lets go of the buffer so that the next call can allocate a fresh one in the same frame.
    av_frame_unref(frame_);
    return sent >= 0 && drain();
  }

  // One frame may yield no packet or several. The loop ends when the encoder wants more input or
  // is fully flushed. Writing takes over the packet's data and leaves packet_ blank for reuse.
  bool drain() {
    bool ok = true;
    while (avcodec_receive_packet(encoder_, packet_) == 0) {
      av_packet_rescale_ts(packet_, encoder_->time_base, stream_->time_base);
      packet_->stream_index = stream_->index;
      if (av_interleaved_write_frame(output_, packet_) < 0) ok = false;
    }
    return ok;
  }

  // Works on a half-built object, since the free functions accept null. The file is closed here
  // only if close() has not done so, and stream_ belongs to output_, so it is not freed
  // separately.
  void release() {
    av_frame_free(&frame_);
    av_packet_free(&packet_);
    avcodec_free_context(&encoder_);
    if (output_ != nullptr) {
      if (output_->pb != nullptr) avio_closep(&output_->pb);
      avformat_free_context(output_);
      output_ = nullptr;
    }
  }

  AVFormatContext* output_ = nullptr;
  AVCodecContext* encoder_ = nullptr;
  AVStream* stream_ = nullptr;
  AVFrame* frame_ = nullptr;
  AVPacket* packet_ = nullptr;
  int frameSize_ = 1024;
  std::int64_t written_ = 0;
  std::vector<float> pending_;
  bool closed_ = false;
};

}  // namespace

std::unique_ptr<RecordingFile> createAacRecording(const std::filesystem::path& file,
                                                  double sampleRate) {
  // Written as a negation so that NaN is refused too.
  if (!(sampleRate > 0)) throw std::invalid_argument("cannot create the recording: no sample rate");
  return std::make_unique<AacRecording>(file, sampleRate);
}

// Converts mono float to the target's rate and channels, as interleaved 16-bit or float samples.
// Gives null for a rate that is not positive, for zero channels, or if the resampler cannot be set
// up.
std::unique_ptr<SampleConverter> SampleConverter::make(double sourceRate,
                                                       const AudioFormat& target) {
  if (!(sourceRate > 0) || !(target.sampleRate > 0) || target.channels == 0) return nullptr;
  std::unique_ptr<SampleConverter> converter(new SampleConverter());
  AVChannelLayout in, out;
  av_channel_layout_default(&in, 1);
  av_channel_layout_default(&out, static_cast<int>(target.channels));
  const int made = swr_alloc_set_opts2(
      &converter->context_, &out, target.int16 ? AV_SAMPLE_FMT_S16 : AV_SAMPLE_FMT_FLT,
      static_cast<int>(std::lround(target.sampleRate)), &in, AV_SAMPLE_FMT_FLT,
      static_cast<int>(std::lround(sourceRate)), 0, nullptr);
  av_channel_layout_uninit(&in);
  av_channel_layout_uninit(&out);
  if (made < 0 || swr_init(converter->context_) < 0) return nullptr;
  converter->sourceRate_ = sourceRate;
  converter->target_ = target;
  return converter;
}

SampleConverter::~SampleConverter() { swr_free(&context_); }

// Rounds up and adds one frame of room. 1024 frames from 48000 to 16000 Hz make 341.3, so 342 + 1
// = 343.
std::uint32_t SampleConverter::capacityFor(std::size_t frames, double sourceRate,
                                           double targetRate) {
  const double ratio = targetRate / sourceRate;
  return static_cast<std::uint32_t>(std::ceil(static_cast<double>(frames) * ratio)) + 1;
}

// The resampler carries its filter state from call to call, so buffers of one stream must come in
// order through the same converter. A buffer at another rate is refused, as its samples would be
// read at the wrong speed.
std::optional<AudioBuffer> SampleConverter::convert(const AudioBuffer& mono) {
  if (!mono.hasFloatData() || mono.format.channels != 1 || mono.format.sampleRate != sourceRate_)
    return std::nullopt;
  const std::uint32_t capacity = capacityFor(mono.frames, sourceRate_, target_.sampleRate);
  AudioBuffer out;
  out.format = target_;
  std::uint8_t* destination = nullptr;
  if (target_.int16) {
    out.pcm.resize(static_cast<std::size_t>(capacity) * target_.channels);
    destination = reinterpret_cast<std::uint8_t*>(out.pcm.data());
  } else {
    out.samples.resize(static_cast<std::size_t>(capacity) * target_.channels);
    destination = reinterpret_cast<std::uint8_t*>(out.samples.data());
  }
  const auto* source = reinterpret_cast<const std::uint8_t*>(mono.samples.data());
  const int produced = swr_convert(context_, &destination, static_cast<int>(capacity), &source,
                                   static_cast<int>(mono.frames));
  // Negative is an error; zero means that the resampler is still holding the input back.
  if (produced <= 0) return std::nullopt;
  out.frames = static_cast<std::size_t>(produced);
  // Cuts the chosen array to what was produced and leaves the other one empty.
  out.pcm.resize(target_.int16 ? out.frames * target_.channels : 0);
  out.samples.resize(target_.int16 ? 0 : out.frames * target_.channels);
  return out;
}

RecordingTap::RecordingTap(std::unique_ptr<RecordingFile> file, AudioFormat mono,
                           AudioFormat analyzerFormat, std::shared_ptr<AnalyzerInput> input,
                           std::function<void()> onWriteFailure)
    : file_(std::move(file)),
      mono_(mono),
      analyzerFormat_(analyzerFormat),
      input_(std::move(input)),
      onWriteFailure_(std::move(onWriteFailure)) {}

// Stores a converter made beforehand under its source rate, replacing an earlier one, so that
// receive() finds it instead of making its own.
void RecordingTap::putAnalyzerConverter(double sampleRate,
                                        std::unique_ptr<SampleConverter> converter) {
  std::lock_guard guard(lock_);
  toAnalyzer_[sampleRate] = std::move(converter);
}

// Averages the channels, so input within -1 to 1 stays within it: 0.5 and -0.1 give 0.2. Buffers
// without channels, float data or a positive rate give nothing.
std::optional<AudioBuffer> RecordingTap::mixToMono(const AudioBuffer& buffer) {
  const std::uint32_t channels = buffer.format.channels;
  if (channels == 0 || !buffer.hasFloatData() || !(buffer.format.sampleRate > 0))
    return std::nullopt;
  AudioBuffer mono;
  mono.format = AudioFormat{buffer.format.sampleRate, 1, false};
  mono.frames = buffer.frames;
  mono.samples.resize(buffer.frames);
  const float gain = 1.0f / static_cast<float>(channels);
  for (std::size_t i = 0; i < buffer.frames; ++i) {
    float sum = 0;
    for (std::uint32_t c = 0; c < channels; ++c) sum += buffer.samples[i * channels + c];
    mono.samples[i] = sum * gain;
  }
  return mono;
}

// Keeps one converter per source rate, which preserves its filter state between buffers. A failed
// attempt is not stored, so the next buffer tries again.
SampleConverter* RecordingTap::converter(std::map<double, std::unique_ptr<SampleConverter>>& map,
                                         const AudioFormat& target, double sourceRate) {
  if (auto found = map.find(sourceRate); found != map.end()) return found->second.get();
  std::unique_ptr<SampleConverter> made = SampleConverter::make(sourceRate, target);
  if (!made) return nullptr;
  return map.emplace(sourceRate, std::move(made)).first->second.get();
}

std::optional<AudioBuffer> RecordingTap::fileBuffer(const AudioBuffer& mono) {
  // While the input keeps its starting rate nothing is converted on the way to the file.
  if (mono.format.sampleRate == mono_.sampleRate) return mono;
  // The encoder's rate is fixed when the file is created. If a file begun at 48000 Hz later gets
  // input at 44100, that input is converted back to 48000.
  SampleConverter* toFile = converter(toFile_, mono_, mono.format.sampleRate);
  if (toFile == nullptr) return std::nullopt;
  return toFile->convert(mono);
}

void RecordingTap::receive(const AudioBuffer& buffer) {
  std::lock_guard guard(lock_);
  // Buffers that arrive after close() are ignored and not counted.
  if (!file_) return;
  ++stats_.received;
  const std::optional<AudioBuffer> mono = mixToMono(buffer);
  bool written = false;
  if (mono) {
    if (std::optional<AudioBuffer> toFile = fileBuffer(*mono)) written = file_->write(*toFile);
  }
  if (written) {
    failedRun_ = 0;
  } else {
    ++stats_.failedWrites;
    // The equality reports once per unbroken run of failures, and a successful write starts the
    // count over. The callback runs with lock_ held, so it must not call back into this tap.
    if (++failedRun_ == kFailuresBeforeReport && onWriteFailure_) onWriteFailure_();
  }
  // A buffer missing from the file still goes to recognition, so the transcript has no gap.
  if (!mono) return;
  SampleConverter* toAnalyzer = converter(toAnalyzer_, analyzerFormat_, mono->format.sampleRate);
  if (toAnalyzer == nullptr) return;
  std::optional<AudioBuffer> converted = toAnalyzer->convert(*mono);
  if (!converted) return;
  input_->yield(std::move(*converted));
  ++stats_.deliveredToAnalyzer;
}

// The first call ends the file and the analyzer's input; later calls just return the final counts.
// Because lock_ is held, a receive() in progress completes first, and no yield can follow
// finish().
RecordingTapStats RecordingTap::close() {
  std::lock_guard guard(lock_);
  if (file_) {
    file_->close();
    file_.reset();
    input_->finish();
    if (stats_.failedWrites > 0)
      voiceLog().error("voice recording: " + std::to_string(stats_.failedWrites) +
                       " buffers not written");
  }
  return stats_;
}

RecordingTapStats RecordingTap::stats() {
  std::lock_guard guard(lock_);
  return stats_;
}

}  // namespace kivo
