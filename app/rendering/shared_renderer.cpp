#include "rendering/shared_renderer.h"

#include "foundation/app_identity.h"

namespace kivo {

NoteRenderer& EnvironmentRenderer::renderer() {
  if (!renderer_) {
    const InertPageRenderer::Timeouts& timeouts = environment_.renderer().timeouts;
    NoteRenderer::Options options;
    options.editorResources = coreResourceBundle().folder / "Editor";
    options.libraryRoot = environment_.paths().root;
    options.attachments.emplace(environment_.paths(), environment_.database());
    options.clock = &environment_.clock();
    options.main = &environment_.main();
    options.timeouts.pageLoad = timeouts.pageLoad;
    options.timeouts.render = timeouts.render;
    options.timeouts.pdf = timeouts.pdf;
    renderer_ = std::make_unique<NoteRenderer>(std::move(options));
  }
  return *renderer_;
}

EnvironmentRenderer& environmentRenderer(AppEnvironment& environment) {
  InertPageRenderer& slot = environment.renderer();
  if (!slot.live) slot.live = std::make_shared<EnvironmentRenderer>(environment);
  return *static_cast<EnvironmentRenderer*>(slot.live.get());
}

NoteRenderer& sharedNoteRenderer(AppEnvironment& environment) {
  return environmentRenderer(environment).renderer();
}

}  // namespace kivo
