#include "reminderui/reminder_sheet_model.h"

#include <algorithm>

#include "capture/focus_clock.h"
#include "focus/focus_card.h"
#include "foundation/text_offsets.h"
#include "notifications/notification_center_client.h"

namespace kivo {

const std::string& ReminderTarget::noteId() const {
  return std::visit([](const auto& v) -> const std::string& { return v.noteId; }, value);
}

const LineAnchor* ReminderTarget::anchor() const {
  const auto* line = std::get_if<Line>(&value);
  return line ? &line->anchor : nullptr;
}

std::optional<ReminderTarget> ReminderTarget::make(const std::optional<Note>& note,
                                                   std::int64_t caret, bool wholeNote) {
  if (!note) return std::nullopt;
  const ReminderTarget whole{WholeNote{note->id}};
  if (wholeNote || note->isLocked) return whole;
  // The page may report a caret outside the text; the nearest end names the line meant.
  const std::int64_t length =
      TextOffsets::utf16Offset(static_cast<std::int64_t>(note->text.size()), note->text);
  caret = std::clamp<std::int64_t>(caret, 0, length);
  const auto anchor = LineAnchor::make(Utf16Offset{caret}, note->text);
  if (!anchor) return whole;
  const auto text = LineAnchor::lineText(anchor->line, note->text);
  if (!text || FocusCard::lineLabel(*text).empty()) return whole;
  return ReminderTarget{Line{note->id, *anchor}};
}

ReminderSheetModel::ReminderSheetModel(const ReminderTarget& target,
                                       std::optional<std::string> linePreview,
                                       std::function<Timestamp()> now,
                                       std::unique_ptr<icu::Calendar> calendar, icu::Locale locale)
    : noteId_(target.noteId()),
      linePreview_(std::move(linePreview)),
      now_(std::move(now)),
      calendar_(calendar ? std::move(calendar) : FocusClock::currentCalendar()),
      locale_(std::move(locale)) {
  if (const auto* anchor = target.anchor()) lineAnchor_ = *anchor;
  wholeNote_ = !lineAnchor_;
  fireAt_ = FocusClock::nextMorning(now_(), *calendar_);
}

void ReminderSheetModel::setWholeNote(bool value) {
  if (value == wholeNote_) return;
  wholeNote_ = value;
  notify();
}

void ReminderSheetModel::setFireAt(Timestamp value) {
  if (value == fireAt_) return;
  fireAt_ = value;
  notify();
}

void ReminderSheetModel::nineOClock() { setFireAt(FocusClock::nextMorning(now_(), *calendar_)); }

std::string ReminderSheetModel::nineButtonTitle() const {
  const Timestamp now = now_();
  const Timestamp morning = FocusClock::nextMorning(now, *calendar_);
  const bool today = FocusClock::startOfNextDay(now, *calendar_) ==
                     FocusClock::startOfNextDay(morning, *calendar_);
  return std::string(today ? "Today" : "Tomorrow") + " " + nineOClockText(locale_, *calendar_);
}

ReminderChoice ReminderSheetModel::choice() const {
  if (lineAnchor_ && !wholeNote_) {
    return {ReminderTarget{ReminderTarget::Line{noteId_, *lineAnchor_}}, fireAt_};
  }
  return {ReminderTarget{ReminderTarget::WholeNote{noteId_}}, fireAt_};
}

ObservationToken ReminderSheetModel::observe(std::function<void()> changed) {
  const int id = nextObserver_++;
  observers_.emplace(id, std::move(changed));
  return ObservationToken([this, id, alive = std::weak_ptr<int>(life_)] {
    if (alive.lock()) observers_.erase(id);
  });
}

void ReminderSheetModel::notify() {
  const auto observers = observers_;
  for (const auto& [id, changed] : observers) changed();
}

}  // namespace kivo
