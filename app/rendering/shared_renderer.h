#pragma once

#include <memory>

#include "environment/app_environment.h"
#include "exporting/export_renderer.h"
#include "rendering/note_renderer.h"

namespace kivo {

// The environment's renderer, made on the first operation with its library, clock and
// timeouts, then the same one for as long as the environment lives. Main thread only.
class EnvironmentRenderer final : public ExportRenderer {
 public:
  explicit EnvironmentRenderer(AppEnvironment& environment) : environment_(environment) {}
  NoteRenderer& renderer();
  bool isMade() const noexcept { return renderer_ != nullptr; }

  RenderResult render(const RenderRequest& request) override { return renderer().render(request); }
  void writePDF(const RenderRequest& request, const std::filesystem::path& file,
                const std::function<bool()>& proceed) override {
    renderer().writePDF(request, file, proceed);
  }

 private:
  AppEnvironment& environment_;
  std::unique_ptr<NoteRenderer> renderer_;
};

// Kept in the environment; nothing of the web engine starts until the first operation.
EnvironmentRenderer& environmentRenderer(AppEnvironment& environment);
NoteRenderer& sharedNoteRenderer(AppEnvironment& environment);

}  // namespace kivo
