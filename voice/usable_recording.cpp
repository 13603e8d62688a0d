#include "voice/usable_recording.h"

extern "C" {
#include <libavformat/avformat.h>
}

#include <system_error>

namespace kivo {

bool isUsableRecordingFile(const std::filesystem::path& file) noexcept {
  std::error_code ec;
  // Only a regular file: a FIFO or a device would block the probe.
  if (!std::filesystem::is_regular_file(std::filesystem::symlink_status(file, ec)) || ec) {
    return false;
  }
  AVFormatContext* context = nullptr;
  if (avformat_open_input(&context, file.c_str(), nullptr, nullptr) < 0) return false;
  struct Closer {
    AVFormatContext*& context;
    ~Closer() { avformat_close_input(&context); }
  } closer{context};
  if (avformat_find_stream_info(context, nullptr) < 0) return false;
  const int index = av_find_best_stream(context, AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
  if (index < 0) return false;
  const AVStream* stream = context->streams[index];
  if (stream->codecpar == nullptr || stream->codecpar->sample_rate <= 0) return false;
  return stream->duration > 0 || stream->nb_frames > 0;
}

}  // namespace kivo
