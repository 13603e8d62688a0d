/*
 * Keeps the state of a window's Next Up card: the candidate it shows, whether it is open, a notice
 * and a countdown. Candidates are read from the store by refresh(), which also runs on the main
 * executor after library changes while there is a candidate. The setters pass each change through
 * observers_, and the toolbar's copy of the timer state follows only while the card is closed.
 * Callbacks hold the model weakly, and those of the timer also carry a generation number, so an
 * answer meant for an earlier run is recognised.
 */
#include "nextup/next_up_model.h"

#include <unicode/calendar.h>

#include <cmath>
#include <exception>
#include <utility>

#include "capture/line_anchor.h"
#include "foundation/log.h"
#include "notifications/notification_scheduler.h"

namespace kivo {

namespace {

const Log& appLog() { return Log::of("app"); }

// ICU reports failure through the status, which is turned into an exception here. hideCandidate()
// and hideCard() call this inside their try blocks, so a failure ends as a log line.
std::unique_ptr<icu::Calendar> currentCalendar() {
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::Calendar> calendar(icu::Calendar::createInstance(status));
  if (U_FAILURE(status) || !calendar) throw std::runtime_error("no calendar");
  return calendar;
}

}  // namespace

// start() cannot be part of the constructor: weak_from_this() yields nothing until a shared_ptr
// owns the object.
std::shared_ptr<NextUpModel> NextUpModel::make(AppEnvironment& environment) {
  std::shared_ptr<NextUpModel> model(new NextUpModel(environment));
  model->start();
  return model;
}

NextUpModel::NextUpModel(AppEnvironment& environment) : environment_(environment) {}

NextUpModel::~NextUpModel() {
  timerAction_.cancel();
  if (lockToken_) environment_.appLock().removeHandler(*lockToken_);
}

void NextUpModel::start() {
  const std::weak_ptr<NextUpModel> weak = weak_from_this();
  // Locking empties and closes the card but leaves the timer running; shouldPresentOnTimerEnd()
  // then keeps the card shut if the timer ends while still locked.
  lockToken_ = environment_.appLock().onDidLock([weak] {
    if (auto model = weak.lock()) {
      model->setCandidate(std::nullopt);
      model->setNotice(std::nullopt);
      model->setPresented(false);
    }
  });
  // The executor is captured apart from the model, which is locked only inside the posted task.
  // The notifier's thread thus never holds a reference and cannot be the one to destroy the model.
  MainExecutor* main = &environment_.main();
  libraryObservation_ = environment_.notifier().observe([weak, main] {
    // The notifier's thread: the card is read on the main thread, and only while one is shown.
    main->post([weak] {
      // An empty card is not filled by a library change; it waits for the next present() or other
      // refresh().
      if (auto model = weak.lock(); model && model->candidate_) model->refresh();
    });
  });
}

bool NextUpModel::isLocked() const { return environment_.appLock().isLocked(); }

FocusCard NextUpModel::card() const { return FocusCard(environment_.store()); }

// ---- published state

void NextUpModel::setCandidate(std::optional<FocusCandidate> candidate) {
  observers_.assign(candidate_, std::move(candidate), Property::candidate);
}

void NextUpModel::setTimerState(TimerState state) {
  observers_.assign(timerState_, state, Property::timerState);
  syncToolbarTimerState();
}

void NextUpModel::setPresented(bool presented) {
  observers_.assign(isPresented_, presented, Property::isPresented);
  // Must follow the assignment above, since it reads isPresented_. Closing the card is the moment
  // the toolbar catches up: a timer started in the open card shows there only now.
  syncToolbarTimerState();
}

void NextUpModel::setNotice(std::optional<std::string> notice) {
  observers_.assign(notice_, std::move(notice), Property::notice);
}

// While the card is open the toolbar keeps the state it had when it opened.
void NextUpModel::syncToolbarTimerState() {
  if (!isPresented_ && !(toolbarTimerState_ == timerState_))
    observers_.assign(toolbarTimerState_, timerState_, Property::toolbarTimerState);
}

// ---- the card

void NextUpModel::refresh() {
  // Both the lock and a failed read clear the candidate, so an outdated one is never left
  // standing.
  if (isLocked()) {
    setCandidate(std::nullopt);
    return;
  }
  try {
    setCandidate(card().candidate(environment_.now()));
  } catch (const std::exception& error) {
    appLog().error(std::string("Next Up could not read the card: ") + error.what());
    setCandidate(std::nullopt);
  }
}

void NextUpModel::present() {
  if (isLocked()) return;
  setNotice(std::nullopt);
  // Refreshed before the card is marked as presented, so observers of that change find the current
  // candidate.
  refresh();
  setPresented(true);
}

// A reminder uses its stored offset. A to-do's line is looked up again in the note's present text,
// as lines may have moved; if the note is locked, cannot be read or no longer matches the anchor,
// the stored offset is used. Other candidates have no caret.
std::optional<std::int64_t> NextUpModel::caretForOpening(const FocusCandidate& candidate) const {
  if (const auto* reminder = std::get_if<ReminderCandidate>(&candidate.value))
    return reminder->caretOffset;
  const auto* todo = std::get_if<TodoCandidate>(&candidate.value);
  if (todo == nullptr) return std::nullopt;
  std::optional<Note> note;
  try {
    note = environment_.store().note(todo->noteId);
  } catch (const std::exception&) {
    note.reset();
  }
  if (note && !note->isLocked) {
    if (const auto line = LineAnchor::resolve(todo->anchor, note->text))
      if (const auto offset = LineAnchor::lineStartOffset(*line, note->text)) return offset;
  }
  return todo->caretOffset;
}

bool NextUpModel::openCandidate() {
  if (isLocked() || !candidate_) return false;
  setNotice(std::nullopt);
  // Copied because openNote runs the window's code, during which candidate_ may be replaced.
  const FocusCandidate candidate = *candidate_;
  if (!openNote(candidate.noteId(), caretForOpening(candidate))) {
    setNotice("That note could not be opened.");
    return false;
  }
  try {
    // The note is already open by now, so a failure to record it is only logged and the call still
    // succeeds.
    card().markOpened(candidate, environment_.now());
  } catch (const std::exception& error) {
    appLog().error(std::string("Next Up could not record an open: ") + error.what());
  }
  // Closed before the refresh, so the next candidate does not appear in the open card.
  setPresented(false);
  refresh();
  return true;
}

void NextUpModel::hideCandidate() {
  if (isLocked() || !candidate_) return;
  setNotice(std::nullopt);
  try {
    card().hide(*candidate_, environment_.now(), *currentCalendar());
  } catch (const std::exception& error) {
    appLog().error(std::string("Next Up could not hide a candidate: ") + error.what());
  }
  refresh();
}

// Unlike hideCandidate() this needs no candidate, and isPresented_ stays as it is.
void NextUpModel::hideCard() {
  if (isLocked()) return;
  setNotice(std::nullopt);
  try {
    card().hidePool(environment_.now(), *currentCalendar());
  } catch (const std::exception& error) {
    appLog().error(std::string("Next Up could not hide the card: ") + error.what());
  }
  refresh();
}

bool NextUpModel::canCheckOff() const {
  if (isLocked() || !candidate_) return false;
  const auto* todo = std::get_if<TodoCandidate>(&candidate_->value);
  return todo != nullptr && !todo->isReadOnly;
}

// Offered only when nothing is waiting and the window has installed a capture command.
bool NextUpModel::canCaptureVoice() const {
  return !isLocked() && !candidate_ && static_cast<bool>(startVoiceCapture);
}

bool NextUpModel::checkOff() {
  if (!canCheckOff()) return false;
  setNotice(std::nullopt);
  // Copied, since the flush may lead to a refresh that replaces candidate_.
  const TodoCandidate todo = std::get<TodoCandidate>(candidate_->value);
  environment_.flushAllSessions();
  // The flush may leave a note unsaved. The toggle works on the stored note, so it is refused
  // while newer text is still waiting.
  if (environment_.noteIdsWithUnsavedText().contains(todo.noteId)) {
    setNotice("This note has changes that are not saved yet.");
    return false;
  }
  return checkTodo(todo);
}

// Shared by checkOff() and the redo; both flush and test for unsaved text before calling it. Undo
// is registered only once the toggle has succeeded.
bool NextUpModel::checkTodo(const TodoCandidate& todo) {
  TodoToggle toggle;
  try {
    toggle = card().toggleTodo(todo, environment_.now());
  } catch (const std::exception& error) {
    appLog().error(std::string("Next Up could not check a to-do: ") + error.what());
    setNotice("That to-do changed, so it was not checked off.");
    refresh();
    return false;
  }
  registerCheckUndo(toggle, todo);
  environment_.libraryDidChange();
  refresh();
  return true;
}

void NextUpModel::registerCheckUndo(const TodoToggle& toggle, const TodoCandidate& todo) {
  const std::shared_ptr<UndoManager> manager = undoManager.lock();
  if (!manager) return;
  // At level 0 a group is opened and closed here; at level 1 or deeper the entry joins the
  // caller's group, which is left for the caller to close.
  const bool opened = manager->groupingLevel() == 0;
  if (opened) manager->beginUndoGrouping();
  manager->registerUndo(this, [weak = weak_from_this(), toggle, todo] {
    if (auto model = weak.lock()) model->undoCheck(toggle, todo);
  });
  manager->setActionName("Done");
  if (opened) manager->endUndoGrouping();
}

void NextUpModel::undoCheck(const TodoToggle& toggle, const TodoCandidate& todo) {
  environment_.flushAllSessions();
  bool restored = false;
  try {
    restored = card().undoToggle(toggle, environment_.now());
  } catch (const std::exception& error) {
    appLog().error(std::string("Next Up could not undo a check-off: ") + error.what());
  }
  // With nothing restored there is no redo to offer either.
  if (!restored) return;
  environment_.libraryDidChange();
  refresh();
  if (const auto manager = undoManager.lock()) {
    // Registered while undoing, so it serves as the redo. It ends in checkTodo(), which registers
    // the next undo, and the two can alternate.
    manager->registerUndo(this, [weak = weak_from_this(), todo] {
      auto model = weak.lock();
      if (!model) return;
      // The redo writes the note as well: text typed since must be saved, and is never lost.
      model->environment_.flushAllSessions();
      if (model->environment_.noteIdsWithUnsavedText().contains(todo.noteId)) {
        model->setNotice("This note has changes that are not saved yet.");
        return;
      }
      model->checkTodo(todo);
    });
    manager->setActionName("Done");
  }
}

// ---- the timer

std::optional<double> NextUpModel::remaining(Timestamp at) const {
  if (timerState_.kind != TimerState::Kind::running) return std::nullopt;
  const double seconds = std::chrono::duration<double>(timerState_.endsAt - at).count();
  // With 30 seconds to go this gives 30; 5 seconds past the end it gives 0, not -5, until
  // timerDidEnd() changes the state.
  return std::max(0.0, seconds);
}

void NextUpModel::startTimer() {
  if (isLocked() || timerState_.kind == TimerState::Kind::running) return;
  // A new number makes callbacks of an earlier run stale. A finished timer can be started again; a
  // running one is refused above.
  const std::int64_t generation = ++timerGeneration_;
  setTimerState(TimerState::running(environment_.now() + timerLength));
  timerAction_.cancel();
  timerAction_ = environment_.clock().schedule(
      timerLength, environment_.main(), [weak = weak_from_this(), generation] {
        if (auto model = weak.lock()) model->timerDidEnd(generation);
      });
  // The desktop rings at the end unless the card opened by itself.
  const std::weak_ptr<NextUpModel> weak = weak_from_this();
  // The end is handled twice over: the clock's action above may open the card, and the desktop
  // holds a notification for the same time. The first callback tells whether the card would open;
  // it answers false once the model is gone.
  environment_.reminders().scheduleTimer(
      "Time's up", timerState_.endsAt,
      [weak] {
        auto model = weak.lock();
        return model && model->shouldPresentOnTimerEnd();
      },
      [weak, generation](std::optional<std::string> identifier) {
        if (auto model = weak.lock(); model && identifier)
          model->timerScheduled(generation, std::move(*identifier));
      });
}

void NextUpModel::timerScheduled(std::int64_t generation, std::string identifier) {
  // Stopped or started again while the desktop answered: its notification goes at once.
  if (generation != timerGeneration_ || timerState_.kind == TimerState::Kind::idle) {
    environment_.reminders().cancelTimer(identifier);
    return;
  }
  timerNotificationId_ = identifier;
  // The timer may end before the desktop answers. timerDidEnd() then had no identifier to cancel,
  // so it is done here.
  if (timerState_.kind == TimerState::Kind::finished && shouldPresentOnTimerEnd())
    takeBackTimerNotification();
}

void NextUpModel::takeBackTimerNotification() {
  if (!timerNotificationId_) return;
  // The identifier is cleared as it is used, so each notification is cancelled at most once.
  environment_.reminders().cancelTimer(*std::exchange(timerNotificationId_, std::nullopt));
}

void NextUpModel::timerDidEnd(std::int64_t generation) {
  if (generation != timerGeneration_ || timerState_.kind != TimerState::Kind::running) return;
  // This runs from the timer's own action, so the handle is let go, not cancelled.
  timerAction_.detach();
  // Set before the card opens, so a closed card passes "finished" on to the toolbar first.
  setTimerState(TimerState::finished());
  if (shouldPresentOnTimerEnd()) {
    takeBackTimerNotification();
    setPresented(true);
    appLog().notice("next-up: the timer ended; the panel opened");
  } else {
    appLog().notice("next-up: the timer ended; the panel stays closed and the notification rings");
  }
}

bool NextUpModel::shouldPresentOnTimerEnd() const {
  return isAppActive() && !isLocked() && canPresentOnTimerEnd();
}

void NextUpModel::stopTimer() {
  // Raised first so late callbacks miss: if start made it 1, this makes it 2, and a desktop answer
  // still carrying 1 has its notification cancelled in timerScheduled().
  ++timerGeneration_;
  timerAction_.cancel();
  takeBackTimerNotification();
  setTimerState(TimerState::idle());
}

void NextUpModel::windowWillClose() {
  stopTimer();
  setPresented(false);
  if (lockToken_) {
    environment_.appLock().removeHandler(*lockToken_);
    // Cleared so that the destructor does not remove the handler a second time.
    lockToken_.reset();
  }
}

}  // namespace kivo
