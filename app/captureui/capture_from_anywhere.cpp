#include "captureui/capture_from_anywhere.h"

namespace kivo {

CaptureFromAnywhere::CaptureFromAnywhere(CaptureApp app,
                                         std::unique_ptr<FrontmostAppProviding> workspace)
    : app_(std::move(app)), workspace_(std::move(workspace)) {}

void CaptureFromAnywhere::capture() {
  if (app_.isLocked()) {
    // No capture note while locked: the lock screen of the main window asks first.
    app_.bringMainWindowForward();
    workspace_->activateApplication();
    return;
  }
  if (open_ && !app_.isCapture(open_->noteId)) open_.reset();
  if (open_) {
    app_.bringNoteWindowForward(open_->noteId);
    workspace_->activateApplication();
    return;
  }
  // Read before our window opens, which becomes the front one.
  std::optional<std::string> previous = workspace_->frontmostApplication();
  std::optional<std::string> noteId = app_.captureThought();
  if (!noteId) return;
  open_ = Open{std::move(*noteId), std::move(previous)};
  workspace_->activateApplication();
}

void CaptureFromAnywhere::captureWindowClosed(const std::string& noteId) {
  if (!open_ || open_->noteId != noteId) return;
  const std::optional<std::string> previous = std::move(open_->previousApp);
  open_.reset();
  // Someone who switched elsewhere meanwhile keeps the focus where it is.
  if (previous && workspace_->isApplicationActive()) (void)workspace_->reactivate(*previous);
}

}  // namespace kivo
