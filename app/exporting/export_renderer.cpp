#include "exporting/export_renderer.h"

namespace kivo {

RenderError::RenderError(Kind kind, std::string detail, std::string message)
    : Error(std::move(message)), kind_(kind), detail_(std::move(detail)) {}

RenderError RenderError::printFailed(std::string message) {
  std::string text = "printing failed: " + message;
  return RenderError(Kind::printFailed, std::move(message), std::move(text));
}
RenderError RenderError::pageUnavailable() {
  return RenderError(Kind::pageUnavailable, {}, "the export page is not available");
}
RenderError RenderError::pageCrashed() {
  return RenderError(Kind::pageCrashed, {}, "the export page crashed");
}
RenderError RenderError::invalidResult() {
  return RenderError(Kind::invalidResult, {}, "the export page returned no result");
}
RenderError RenderError::timedOut() {
  return RenderError(Kind::timedOut, {}, "the note took too long to render");
}
RenderError RenderError::cancelled() { return RenderError(Kind::cancelled, {}, "cancelled"); }

}  // namespace kivo
