#include "capture/capture_source.h"

namespace kivo {

std::string_view rawValue(CaptureSource source) noexcept {
  switch (source) {
    case CaptureSource::share:
      return "share";
    case CaptureSource::voice:
      return "voice";
    case CaptureSource::lockscreen:
      return "lockscreen";
    case CaptureSource::shortcut:
      return "shortcut";
    case CaptureSource::command:
      return "command";
    case CaptureSource::mcp:
      return "mcp";
  }
  return "share";
}

std::optional<CaptureSource> captureSourceFromRaw(std::string_view raw) noexcept {
  for (auto source : {CaptureSource::share, CaptureSource::voice, CaptureSource::lockscreen,
                      CaptureSource::shortcut, CaptureSource::command, CaptureSource::mcp}) {
    if (rawValue(source) == raw) return source;
  }
  return std::nullopt;
}

}  // namespace kivo
