#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "copyas/copy_target.h"
#include "editor/selection_range.h"

class QClipboard;

namespace kivo {

class AppEnvironment;
class EnvironmentRenderer;
class RenderTask;
namespace detail {
class CopyRun;
}

// One started copy; the next start cancels it. Main thread only.
class CopyTask {
 public:
  void cancel();
  bool isCancelled() const noexcept { return cancelled_; }
  bool isFinished() const noexcept { return finished_; }

 private:
  friend class detail::CopyRun;
  bool cancelled_ = false;
  bool finished_ = false;
  std::shared_ptr<RenderTask> render_;
};

// Puts notes, or an editor's selection, on the clipboard as Markdown, HTML or rich text. A copy
// renders through the shared renderer and writes only when nothing made it stale meanwhile: a
// newer copy, its cancellation, or the application locking. Locked notes are skipped and
// counted. Main thread only.
struct CopyAs {
  struct Outcome {
    bool wrote = false;
    std::int64_t skippedLocked = 0;
    bool operator==(const Outcome&) const = default;
  };

  AppEnvironment* environment = nullptr;
  EnvironmentRenderer* renderer = nullptr;
  QClipboard* clipboard = nullptr;
  std::function<void()> beep;
  std::function<void(std::int64_t locked)> notifyLocked;
  std::function<void()> beforeWrite;

  // Runs one copy; `done` gets the outcome on the main thread, possibly before this returns.
  void copy(CopyAsFormat format, CopyTarget target, std::shared_ptr<CopyTask> task,
            std::function<void(Outcome)> done = {}) const;
  // Cancels the copy started last and starts this one on the next turn of the main thread.
  std::shared_ptr<CopyTask> start(CopyAsFormat format, CopyTarget target) const;

  // The fragment of an HTML render between the export page's main element tags; nullopt when
  // the page does not hold one.
  static std::optional<std::string> documentFragment(std::string_view html);
  // The selected text of `text` between two UTF-16 offsets in either order, clamped to it;
  // nullopt when nothing is selected.
  static std::optional<std::string> selectedText(const std::string& text,
                                                 const SelectionRange& selection);
};

}  // namespace kivo
