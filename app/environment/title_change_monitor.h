#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "environment/debounce_scheduler.h"
#include "foundation/clock.h"
#include "session/note_session.h"
#include "store/link_rewrite.h"

namespace kivo {

// Watches the notes open in any window and, once the title or a heading of one of them has
// settled after a commit that changed it, asks for the links pointing at its old text to be
// rewritten. It rewrites nothing itself. Main thread only.
class TitleChangeMonitor final {
 public:
  // The note's current state in the store; nothing when it is gone or unreadable.
  using Read = std::function<std::optional<LinkTargetState>(const std::string& noteId)>;
  // Commits the text of every open note session.
  using Flush = std::function<void()>;
  // Rewrites the links pointing at `noteId`, whose state they point at now is `stable`; `busy`
  // holds the notes being edited. False asks to be tried again later; true means finished,
  // failures included.
  using Rewrite = std::function<bool(const std::string& noteId, const LinkTargetState& stable,
                                     const std::set<std::string>& busy)>;

  static constexpr Clock::Duration debounceDelay = std::chrono::milliseconds(1500);
  static constexpr Clock::Duration retryDelay = std::chrono::milliseconds(500);
  static constexpr Clock::Duration busyWindow = std::chrono::milliseconds(500);
  static constexpr Clock::Duration deferralCap = std::chrono::seconds(5);

  TitleChangeMonitor(std::shared_ptr<DebounceScheduler> scheduler, Read read, Flush flush,
                     Rewrite rewrite);
  TitleChangeMonitor(const TitleChangeMonitor&) = delete;
  TitleChangeMonitor& operator=(const TitleChangeMonitor&) = delete;

  // The notes open in any window. Starts tracking the new ones; a note no longer open gets one
  // last rewrite after the debounce delay and is then forgotten.
  void setWatched(const std::set<std::string>& noteIds);
  void sessionActivity(const std::string& noteId, const NoteSession::Activity& activity);
  // Runs every outstanding rewrite now; busy notes do not defer them.
  void flushPending();

  // The state links are kept pointing at, with an emptied title or a cleared heading text
  // taken from `stable` while the candidate still has the line.
  static LinkTargetState stabilized(const LinkTargetState& stable,
                                    const LinkTargetState& candidate);
  // The index of the one heading of `before` missing from `after`, if exactly that happened.
  static std::optional<std::size_t> removedHeadingIndex(const std::vector<std::string>& before,
                                                        const std::vector<std::string>& after);

  // ---- what the tests read
  bool isTracked(const std::string& noteId) const { return tracked_.count(noteId) != 0; }
  bool hasPendingRewrite(const std::string& noteId) const;
  std::optional<LinkTargetState> stableState(const std::string& noteId) const;
  const std::set<std::string>& watched() const noexcept { return watched_; }

 private:
  struct Tracked {
    LinkTargetState stable;
    LinkTargetState lastSeen;
    std::vector<std::string> lastSeenKeys;  // of lastSeen, kept to spare a fold per commit
    std::optional<ScheduledAction> pending;
    std::int64_t generation = 0;
    std::optional<Clock::Duration> deferredSince;
  };

  void scheduleRewrite(const std::string& noteId, Clock::Duration delay);
  void runRewrite(const std::string& noteId, std::optional<std::int64_t> generation);
  void forget(const std::string& noteId);
  void pruneEdits();
  static void cancelPending(Tracked& entry);

  std::shared_ptr<DebounceScheduler> scheduler_;
  Read read_;
  Flush flush_;
  Rewrite rewrite_;
  std::map<std::string, Tracked> tracked_;
  std::set<std::string> watched_;
  std::map<std::string, Clock::Duration> lastEdit_;
  // Scheduled actions that outlive the monitor find this expired.
  std::shared_ptr<int> life_ = std::make_shared<int>(0);
};

}  // namespace kivo
