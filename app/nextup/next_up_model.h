#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "db/observation_token.h"
#include "environment/app_environment.h"
#include "environment/undo_manager.h"
#include "focus/focus_card.h"
#include "foundation/clock.h"
#include "library/property_observers.h"

namespace kivo {

// The Next Up card of one main window: the one thing waiting (a due reminder, an open to-do, a
// capture never opened), putting it off, checking a to-do off with undo, and a two-minute timer
// that opens the card at its end when the window is in front. Main thread only.
class NextUpModel final : public std::enable_shared_from_this<NextUpModel> {
 public:
  enum class Property { candidate, timerState, toolbarTimerState, isPresented, notice };

  struct TimerState {
    enum class Kind { idle, running, finished };
    Kind kind = Kind::idle;
    Timestamp endsAt{};  // for `running` only

    static TimerState idle() { return {}; }
    static TimerState running(Timestamp endsAt) { return {Kind::running, endsAt}; }
    static TimerState finished() { return {Kind::finished}; }
    bool operator==(const TimerState& other) const {
      return kind == other.kind && (kind != Kind::running || endsAt == other.endsAt);
    }
  };

  static constexpr std::chrono::seconds timerLength{120};

  // Registers for the lock and for library changes; reads nothing yet.
  static std::shared_ptr<NextUpModel> make(AppEnvironment& environment);
  ~NextUpModel();
  NextUpModel(const NextUpModel&) = delete;
  NextUpModel& operator=(const NextUpModel&) = delete;

  // ---- published
  const std::optional<FocusCandidate>& candidate() const noexcept { return candidate_; }
  const TimerState& timerState() const noexcept { return timerState_; }
  const TimerState& toolbarTimerState() const noexcept { return toolbarTimerState_; }
  bool isPresented() const noexcept { return isPresented_; }
  void setPresented(bool presented);
  const std::optional<std::string>& notice() const noexcept { return notice_; }

  ObservationToken observe(std::function<void(Property)> observer) {
    return observers_.observe(std::move(observer));
  }

  // ---- installed by the window
  // Opens a note in this window at an optional caret (UTF-16); true when it was opened.
  std::function<bool(const std::string& noteId, std::optional<std::int64_t> caret)> openNote =
      [](const std::string&, std::optional<std::int64_t>) { return false; };
  std::function<void()> startVoiceCapture;
  std::function<bool()> isAppActive = [] { return false; };
  std::function<bool()> canPresentOnTimerEnd = [] { return true; };
  std::weak_ptr<UndoManager> undoManager;

  // ---- operations
  void refresh();
  void present();
  bool openCandidate();
  void hideCandidate();
  void hideCard();
  bool checkOff();
  void startTimer();
  void stopTimer();
  bool canCheckOff() const;
  bool canCaptureVoice() const;
  // Seconds left at `at` while running, never below 0; none otherwise.
  std::optional<double> remaining(Timestamp at) const;
  bool isLocked() const;
  Timestamp now() const { return environment_.now(); }
  // The window closes: the timer stops, the card closes, the lock is no longer watched.
  void windowWillClose();

 private:
  explicit NextUpModel(AppEnvironment& environment);
  void start();
  FocusCard card() const;
  void setCandidate(std::optional<FocusCandidate> candidate);
  void setTimerState(TimerState state);
  void setNotice(std::optional<std::string> notice);
  void syncToolbarTimerState();
  std::optional<std::int64_t> caretForOpening(const FocusCandidate& candidate) const;
  bool checkTodo(const TodoCandidate& todo);
  void registerCheckUndo(const TodoToggle& toggle, const TodoCandidate& todo);
  void undoCheck(const TodoToggle& toggle, const TodoCandidate& todo);
  void timerDidEnd(std::int64_t generation);
  void timerScheduled(std::int64_t generation, std::string identifier);
  void takeBackTimerNotification();
  bool shouldPresentOnTimerEnd() const;

  AppEnvironment& environment_;
  PropertyObservers<Property> observers_;
  std::optional<FocusCandidate> candidate_;
  TimerState timerState_;
  TimerState toolbarTimerState_;
  bool isPresented_ = false;
  std::optional<std::string> notice_;
  Timer timerAction_;
  std::int64_t timerGeneration_ = 0;
  // The desktop's notification of the running timer, until it is taken back.
  std::optional<std::string> timerNotificationId_;
  std::optional<HandlerToken> lockToken_;
  ObservationToken libraryObservation_;
};

}  // namespace kivo
