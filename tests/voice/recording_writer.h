/*
 * Encodes a 440 Hz mono sine with libavcodec's AAC encoder and stores the packets in a file
 * through a libavformat muxer. The encoder is opened before its parameters are copied to the
 * stream, and the header is written before the first packet. Samples then go in one frame at a
 * time, and the finished packets are drained after each. A failure in a checked step throws
 * std::runtime_error naming that step.
 */
#pragma once

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
}

#include <cmath>
#include <filesystem>
#include <stdexcept>
#include <string>

namespace kivo::test {

// Writes an AAC recording in an MPEG-4 audio file of `seconds` of a tone (0: a file with an
// audio track and no samples), as a microphone recording would be stored.
inline void writeRecording(const std::filesystem::path& file, double seconds) {
  auto check = [](int status, const char* what) {
    if (status < 0) throw std::runtime_error(std::string("writing a test recording: ") + what);
  };
  AVFormatContext* output = nullptr;
  check(avformat_alloc_output_context2(&output, nullptr, "ipod", file.c_str()), "output");
  const AVCodec* codec = avcodec_find_encoder(AV_CODEC_ID_AAC);
  if (codec == nullptr) throw std::runtime_error("writing a test recording: no AAC encoder");
  AVCodecContext* encoder = avcodec_alloc_context3(codec);
  encoder->sample_rate = 44100;
  encoder->sample_fmt = AV_SAMPLE_FMT_FLTP;
  encoder->bit_rate = 64000;
  av_channel_layout_default(&encoder->ch_layout, 1);
  encoder->time_base = AVRational{1, encoder->sample_rate};
  // Set before avcodec_open2, because opening the encoder is what puts the codec setup into
  // extradata for the file header instead of into the packets.
  if (output->oformat->flags & AVFMT_GLOBALHEADER) encoder->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
  check(avcodec_open2(encoder, codec, nullptr), "encoder");
  AVStream* stream = avformat_new_stream(output, nullptr);
  stream->time_base = encoder->time_base;
  check(avcodec_parameters_from_context(stream->codecpar, encoder), "parameters");
  check(avio_open(&output->pb, file.c_str(), AVIO_FLAG_WRITE), "open");
  // The muxer may replace stream->time_base here, which is why each packet is rescaled from the
  // encoder's time base below.
  check(avformat_write_header(output, nullptr), "header");

  AVPacket* packet = av_packet_alloc();
  auto drain = [&] {
    // A nonzero status ends the loop: the encoder either wants more input or, after the flush, has
    // nothing left.
    while (avcodec_receive_packet(encoder, packet) == 0) {
      av_packet_rescale_ts(packet, encoder->time_base, stream->time_base);
      packet->stream_index = stream->index;
      check(av_interleaved_write_frame(output, packet), "packet");
    }
  };
  // The loop sends whole frames, so the tone is rounded up: one second is 44100 samples, which at
  // a frame size of 1024 takes 44 frames, or 45056 samples.
  const long total = std::lround(seconds * encoder->sample_rate);
  AVFrame* frame = av_frame_alloc();
  for (long written = 0; written < total; written += encoder->frame_size) {
    frame->nb_samples = encoder->frame_size;
    frame->format = encoder->sample_fmt;
    check(av_channel_layout_copy(&frame->ch_layout, &encoder->ch_layout), "layout");
    check(av_frame_get_buffer(frame, 0), "buffer");
    auto* samples = reinterpret_cast<float*>(frame->data[0]);
    for (int i = 0; i < frame->nb_samples; ++i) {
      samples[i] = 0.2f * static_cast<float>(std::sin(2 * M_PI * 440 * (written + i) / 44100.0));
    }
    frame->pts = written;
    check(avcodec_send_frame(encoder, frame), "frame");
    // Drops the buffer and resets the fields, so size, format and layout are set again on every
    // round.
    av_frame_unref(frame);
    drain();
  }
  // The null frame flushes packets the encoder still holds. With no samples nothing is sent, and
  // the file gets only its header and trailer.
  if (total > 0) {
    avcodec_send_frame(encoder, nullptr);
    drain();
  }
  check(av_write_trailer(output), "trailer");
  av_frame_free(&frame);
  av_packet_free(&packet);
  avcodec_free_context(&encoder);
  avio_closep(&output->pb);
  avformat_free_context(output);
}

}  // namespace kivo::test
