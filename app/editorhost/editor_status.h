#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>

#include "db/observation_token.h"
#include "editor/editor_payloads.h"
#include "editor/selection_range.h"

namespace kivo {

// What the window's views, menus and info panel read of its editor. A setter given the value
// already held stores nothing and tells no observer.
class EditorStatus {
 public:
  bool isEditable() const noexcept { return isEditable_; }
  bool showsNote() const noexcept { return showsNote_; }
  const std::optional<FormatState>& formatState() const noexcept { return formatState_; }
  const std::optional<SelectionRange>& selection() const noexcept { return selection_; }
  const std::optional<std::string>& lockedNoteId() const noexcept { return lockedNoteId_; }
  const std::optional<std::string>& recoveryError() const noexcept { return recoveryError_; }
  // The page still shows a note the window has switched away from and cannot be given the
  // shown one until it is back (loaded again, or not answering).
  bool showsOtherNote() const noexcept { return showsOtherNote_; }
  // The page still shows the note the window switched away from while it works its way to the
  // switch and hands over what it holds: the note is covered, and no key goes on to the page
  // until it shows the shown note.
  bool handsOver() const noexcept { return handsOver_; }
  // The window closes, or the application quits, once the page has handed over what it holds.
  bool savesBeforeClose() const noexcept { return savesBeforeClose_; }

  void setEditable(bool value) { set(isEditable_, value); }
  void setShowsNote(bool value) { set(showsNote_, value); }
  void setFormatState(std::optional<FormatState> value) { set(formatState_, std::move(value)); }
  void setSelection(std::optional<SelectionRange> value) { set(selection_, value); }
  void setLockedNoteId(std::optional<std::string> value) { set(lockedNoteId_, std::move(value)); }
  void setRecoveryError(std::optional<std::string> value) { set(recoveryError_, std::move(value)); }
  void setShowsOtherNote(bool value) { set(showsOtherNote_, value); }
  void setHandsOver(bool value) { set(handsOver_, value); }
  void setSavesBeforeClose(bool value) { set(savesBeforeClose_, value); }

  // `handler` runs after every real change, until the token ends.
  ObservationToken observe(std::function<void()> handler) {
    const int id = ++nextObserver_;
    observers_[id] = std::move(handler);
    return ObservationToken([this, id] { observers_.erase(id); });
  }

 private:
  template <class T>
  void set(T& field, T value) {
    if (field == value) return;
    field = std::move(value);
    for (const auto& [id, handler] : std::map(observers_)) handler();
  }

  bool isEditable_ = false;
  bool showsNote_ = false;
  std::optional<FormatState> formatState_;
  std::optional<SelectionRange> selection_;
  std::optional<std::string> lockedNoteId_;
  std::optional<std::string> recoveryError_;
  bool showsOtherNote_ = false;
  bool handsOver_ = false;
  bool savesBeforeClose_ = false;
  int nextObserver_ = 0;
  std::map<int, std::function<void()>> observers_;
};

}  // namespace kivo
