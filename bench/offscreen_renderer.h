#pragma once

// The note renderer on the real export page, offscreen, with the application it runs in: for a
// child process of its own (see app_process.h).

#include <stdlib.h>

#include <QApplication>
#include <filesystem>
#include <string>
#include <utility>

#include "app_process.h"
#include "common/qt_main_executor.h"
#include "foundation/app_identity.h"
#include "foundation/clock.h"
#include "rendering/note_renderer.h"

namespace kivo::bench {

class OffscreenRenderer {
 public:
  // `runtimeFolder` becomes XDG_RUNTIME_DIR; the renderer's library is at `libraryRoot`.
  OffscreenRenderer(std::string name, const std::filesystem::path& runtimeFolder,
                    const std::filesystem::path& libraryRoot)
      : name_(std::move(name)),
        argv_{name_.data(), nullptr},
        application_((prepare(runtimeFolder), argc_), argv_),
        main_(&application_),
        renderer_(options(libraryRoot, main_)) {}
  OffscreenRenderer(const OffscreenRenderer&) = delete;
  OffscreenRenderer& operator=(const OffscreenRenderer&) = delete;

  NoteRenderer& renderer() { return renderer_; }
  QtMainExecutor& main() { return main_; }

 private:
  // Before the application exists.
  static void prepare(const std::filesystem::path& runtimeFolder) {
    useOffscreenPage();
    ::setenv("XDG_RUNTIME_DIR", runtimeFolder.c_str(), 1);
  }
  static NoteRenderer::Options options(const std::filesystem::path& libraryRoot,
                                       QtMainExecutor& main) {
    NoteRenderer::Options made;
    made.editorResources = coreResourceBundle().folder / "Editor";
    made.libraryRoot = libraryRoot;
    made.clock = &SystemClock::shared();
    made.main = &main;
    return made;
  }

  std::string name_;
  // For QApplication, which keeps them.
  int argc_ = 1;
  char* argv_[2];
  QApplication application_;
  QtMainExecutor main_;
  NoteRenderer renderer_;
};

}  // namespace kivo::bench
