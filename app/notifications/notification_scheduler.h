#pragma once

#include <unicode/calendar.h>

#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "capture/line_anchor.h"
#include "foundation/main_executor.h"
#include "foundation/timestamp.h"
#include "notifications/notification_center_client.h"
#include "reminders/notification_ledger.h"
#include "reminders/ping.h"
#include "store/note_store.h"

namespace kivo {

// The one owner of reminder and focus-timer notifications: keeps the desktop's pending and
// delivered notifications in step with the pings through the notification ledger. Main thread
// only; its callbacks hold it weakly, so work that outlives it ends quietly.
class NotificationScheduler {
 public:
  enum class Outcome { scheduled, notificationsOff };

  // What the scheduler needs of the application environment. `store` answers nothing once the
  // environment is gone.
  struct Host {
    std::function<const NoteStore*()> store;
    std::function<bool()> appLockEnabled;
  };

  static constexpr std::size_t maxPlanned = 64;

  NotificationScheduler(Host host, std::shared_ptr<NotificationCenterClient> center,
                           std::function<Timestamp()> now, MainExecutor& main,
                           std::unique_ptr<icu::Calendar> calendar = nullptr);
  NotificationScheduler(const NotificationScheduler&) = delete;
  NotificationScheduler& operator=(const NotificationScheduler&) = delete;

  // Opens a note for a reminder at a UTF-16 caret offset; answers whether it opened.
  std::function<bool(const std::string& noteId, std::optional<std::int64_t> caret)> openNote =
      [](const std::string&, std::optional<std::int64_t>) { return false; };

  // Brings the desktop in line with the plan; `done` runs once the run covering this request
  // has finished. Requests made while a pass runs fold into one further pass.
  void reconcile(bool sweep, std::function<void()> done = {});
  // A change of the library: reconciles only when it can touch a reminder, that is when a ping
  // or a note with one (its text, title, place, lock) differs from what the last reconcile was
  // asked with. An edit of a note without reminders asks nothing.
  void libraryDidChange();
  // Takes out of the desktop the reminders that must not be seen at launch or under App Lock.
  void scrub();

  // Saves the reminder as a ping and schedules it. `done` gets the outcome, or the failure of
  // saving (then nothing else happened).
  void setReminder(const std::string& noteId, const std::optional<LineAnchor>& anchor,
                   Timestamp fireAt, std::function<void(Outcome, std::exception_ptr)> done);
  // Marks the due pings fired and reconciles: run at launch and at every activation.
  void catchUp(std::function<void()> done = {});
  // A response to a notification: open, dismiss, or one of the two snoozes.
  void handleResponse(const std::string& action, const std::string& identifier,
                      std::function<void()> done = {});
  // Whether a notification about to be shown while the application is in front may show.
  bool shouldPresent(const std::string& identifier);
  // A focus timer's notification; `onEnd` answers true when the application showed the end
  // itself. `done` gets the timer's identifier, or nothing.
  void scheduleTimer(const std::string& title, Timestamp endsAt, std::function<bool()> onEnd,
                     std::function<void(std::optional<std::string>)> done);
  void cancelTimer(const std::string& identifier);

  bool isReconciling() const noexcept { return inFlight_; }
  // How often each entry point was asked, for diagnostics and tests.
  int reconciles = 0;
  int sweeps = 0;
  int scrubs = 0;
  int catchUps = 0;
  const icu::Calendar& calendar() const noexcept { return *calendar_; }

 private:
  using Answer = std::function<void(bool)>;
  struct Pass;

  void runPasses();
  void finishPass(bool answer);
  void reconcilePass(Answer done);
  void continuePass(std::shared_ptr<Pass> pass, bool authorized);
  void removeThenAdd(std::shared_ptr<Pass> pass);
  void addNext(std::shared_ptr<Pass> pass, std::size_t index);
  void endPass(std::shared_ptr<Pass> pass);
  void sweepPass(std::set<std::string> expected, Answer done);
  bool mayKeepDelivered(const LedgerEntry& row, Timestamp now, bool appLock,
                        const NoteStore& store) const;
  bool mayPresent(const LedgerEntry& row, const Ping& ping, const NoteStore& store) const;
  std::optional<std::int64_t> caretOffset(const std::optional<Ping>& ping,
                                          const NoteStore& store) const;
  template <typename F>
  auto guarded(F f);

  Host host_;
  std::shared_ptr<NotificationCenterClient> center_;
  std::function<Timestamp()> now_;
  MainExecutor& main_;
  std::unique_ptr<icu::Calendar> calendar_;
  // What the pings and their notes looked like at the last reconcile request; nothing before
  // the first one or when they could not be read.
  std::optional<std::uint64_t> pingState_;
  bool inFlight_ = false;
  bool rerun_ = false;
  bool sweepRequested_ = false;
  int passCounter_ = 0;
  std::vector<std::function<void()>> waiting_;
  std::map<std::string, std::function<bool()>> panelTimers_;
  std::shared_ptr<int> life_ = std::make_shared<int>(0);
};

}  // namespace kivo
