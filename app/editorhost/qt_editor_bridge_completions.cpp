// Completion answers, computed off the main thread; a newer request stops the one before.
#include "editorhost/qt_editor_bridge_controller.h"
#include "foundation/error.h"
#include "foundation/log.h"

namespace kivo {

// ---- completions

void QtEditorBridgeController::answerCompletions(const CompletionRequest& request) {
  // Stopped before anything else, so the earlier request sends no late answer even when this one
  // is answered with an empty list.
  if (completionAnswer_) completionAnswer_->stop.request_stop();
  completionAnswer_.reset();
  const std::string requestId = request.requestId;
  // An unset autocomplete setting counts as on. When completions are off or the note is not shown,
  // a ready page still gets an empty result for its request id.
  if (!editorSettings_.autocomplete.value_or(true) || !isShown(request.noteId)) {
    if (isEditorReady_)
      send({HostToEditorMessage::CompletionResults{requestId, {}}}, "completionResults");
    return;
  }
  std::optional<std::string> text;
  // Text and revision are read before the job is queued, so the job never touches session_; only
  // heading completions need the text.
  if (request.kind == CompletionKind::heading) text = session_->text();
  const std::int64_t revision = session_->revision();
  auto answer = std::make_shared<CompletionAnswer>();
  completionAnswer_ = answer;
  // Held weakly, so a queued job does not keep the controller alive.
  std::weak_ptr<QtEditorBridgeController> weak = weak_from_this();
  MainExecutor* main = &environment_.main();
  completionPool_.start([provider = completions_, request, text, revision, answer, weak, main] {
    const std::stop_token stop = answer->stop.get_token();
    std::vector<CompletionItem> items;
    try {
      if (!stop.stop_requested()) items = provider.completions(request, text, revision, stop);
    } catch (const Cancelled&) {
      items.clear();
    } catch (const std::exception& error) {
      Log::of("editor").error("completions (" + std::string(completionKindRawValue(request.kind)) +
                              ") failed: " + error.what());
      // A failure is logged and answered with no items, so the request does not stay unanswered.
      items.clear();
    }
    if (stop.stop_requested()) return;  // a newer request took over
    main->post([weak, answer, requestId = request.requestId, items = std::move(items)]() mutable {
      auto self = weak.lock();
      // Tested again because a newer request may arrive between the post and this run.
      if (!self || answer->stop.stop_requested()) return;
      if (self->isEditorReady_)
        self->send({HostToEditorMessage::CompletionResults{requestId, std::move(items)}},
                   "completionResults");
    });
  });
}

}  // namespace kivo
