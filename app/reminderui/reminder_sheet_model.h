#pragma once

#include <unicode/calendar.h>
#include <unicode/locid.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "capture/line_anchor.h"
#include "db/note.h"
#include "db/observation_token.h"
#include "foundation/timestamp.h"

namespace kivo {

// What a reminder points at: one line of a note, or the whole note.
struct ReminderTarget {
  struct Line {
    std::string noteId;
    LineAnchor anchor;
    bool operator==(const Line&) const = default;
  };
  struct WholeNote {
    std::string noteId;
    bool operator==(const WholeNote&) const = default;
  };
  std::variant<Line, WholeNote> value;

  bool operator==(const ReminderTarget&) const = default;

  const std::string& noteId() const;
  const LineAnchor* anchor() const;

  // The target for the note being edited and its caret (UTF-16). A caret outside the text is
  // taken to its nearest end. No note: no target.
  static std::optional<ReminderTarget> make(const std::optional<Note>& note, std::int64_t caret,
                                            bool wholeNote);
};

struct ReminderChoice {
  ReminderTarget target;
  Timestamp fireAt;
  bool operator==(const ReminderChoice&) const = default;
};

inline constexpr const char* remindMeTitle = "Remind Me";

// The state of the Remind Me sheet: the scope, the chosen time and the three shortcuts.
class ReminderSheetModel {
 public:
  ReminderSheetModel(const ReminderTarget& target, std::optional<std::string> linePreview,
                     std::function<Timestamp()> now,
                     std::unique_ptr<icu::Calendar> calendar = nullptr,
                     icu::Locale locale = icu::Locale::getDefault());

  const std::string& noteId() const noexcept { return noteId_; }
  const std::optional<LineAnchor>& lineAnchor() const noexcept { return lineAnchor_; }
  const std::optional<std::string>& linePreview() const noexcept { return linePreview_; }
  bool wholeNote() const noexcept { return wholeNote_; }
  Timestamp fireAt() const noexcept { return fireAt_; }
  Timestamp now() const { return now_(); }

  void setWholeNote(bool value);
  void setFireAt(Timestamp value);
  void inFiveMinutes() { setFireAt(now_() + std::chrono::seconds(300)); }
  void inOneHour() { setFireAt(now_() + std::chrono::seconds(3600)); }
  void nineOClock();

  // "Today 9:00 AM" or "Tomorrow 9:00 AM", as of now.
  std::string nineButtonTitle() const;
  // "Remind Me" is offered only for a time still ahead.
  bool canRemind() const { return fireAt_ > now_(); }
  ReminderChoice choice() const;

  const icu::Calendar& calendar() const noexcept { return *calendar_; }
  const icu::Locale& locale() const noexcept { return locale_; }

  // Told when the scope or the time changes.
  ObservationToken observe(std::function<void()> changed);

 private:
  void notify();

  std::string noteId_;
  std::optional<LineAnchor> lineAnchor_;
  std::optional<std::string> linePreview_;
  bool wholeNote_ = true;
  Timestamp fireAt_;
  std::function<Timestamp()> now_;
  std::unique_ptr<icu::Calendar> calendar_;
  icu::Locale locale_;
  std::map<int, std::function<void()>> observers_;
  int nextObserver_ = 0;
  std::shared_ptr<int> life_ = std::make_shared<int>(0);
};

}  // namespace kivo
