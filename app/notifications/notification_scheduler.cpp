/*
 * Turns note pings into desktop notifications and repairs differences between the plan, the ledger
 * and what the desktop holds. One reconcile run at a time goes through authorization, planning,
 * the ledger's diff, removals, additions and, if needed, a sweep that prunes the ledger. Each step
 * continues from a callback, with the data in a shared Pass, and steps that need the store fetch
 * it anew because it may have gone during the wait. Reminder events change the ping first and then
 * request a reconcile, so the desktop follows the stored state. Focus timers bypass the plan and
 * go to ledger and desktop directly.
 */
#include "notifications/notification_scheduler.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <unordered_map>
#include <utility>

#include "capture/focus_clock.h"
#include "foundation/log.h"
#include "foundation/uuid_text.h"
#include "reminders/ping.h"
#include "reminders/ping_planner.h"

namespace kivo {

namespace {

const Log& log() { return Log::of("reminders"); }

// snprintf ignores surplus arguments, so callers pad unused places with 0. A pattern may take up
// to four values, each as %ld; text beyond 255 characters is cut.
std::string format(const char* pattern, long a, long b, long c, long d) {
  char buffer[256];
  std::snprintf(buffer, sizeof buffer, pattern, a, b, c, d);
  return buffer;
}

// compare() clamps to the length of the text, so a text shorter than the prefix is merely unequal:
// "rem" does not start with "reminder:".
bool startsWith(const std::string& text, std::string_view prefix) {
  return text.compare(0, prefix.size(), prefix) == 0;
}

constexpr std::string_view kReminderPrefix = "reminder:";
constexpr std::string_view kTimerPrefix = "timer:";

// A missing id and a failed read both become nothing. Callers therefore treat an unreadable ping
// as gone, and neither keep nor present its notification.
std::optional<Ping> pingFor(const std::optional<std::string>& id, const NoteStore& store) {
  if (!id) return std::nullopt;
  try {
    return Ping::find(*id, store);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::optional<Note> noteFor(const std::string& id, const NoteStore& store) {
  try {
    return store.note(id);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// Nothing counts as not visible, which also covers a note that noteFor could not read.
bool plainlyVisible(const std::optional<Note>& note) {
  return note && !note->isLocked && note->location == NoteLocation::notes && !note->deletedAt;
}

// Returns a copy, because callers pass the result of entries() directly and go on using the row
// after that list may have gone.
std::optional<LedgerEntry> ledgerRow(const std::vector<LedgerEntry>& rows,
                                     const std::string& identifier) {
  for (const auto& row : rows) {
    if (row.identifier == identifier) return row;
  }
  return std::nullopt;
}

// std::set keeps the identifiers sorted, as the set_difference in sweepPass requires.
std::set<std::string> identifierSet(const std::vector<LedgerEntry>& rows) {
  std::set<std::string> out;
  for (const auto& row : rows) out.insert(row.identifier);
  return out;
}

// A digest of every ping and the columns of its note that the plan and the ledger read; nothing
// when it cannot be read, so that the caller reconciles anyway.
std::optional<std::uint64_t> pingStateOf(const NoteStore* store) noexcept {
  if (store == nullptr) return std::nullopt;
  try {
    return store->db().read([](Connection& c) {
      // The LEFT JOIN keeps a ping whose note is missing, with NULL in the note columns. ORDER BY
      // fixes the row order, without which unchanged data could give a different digest.
      auto rows = c.prepare(
          "SELECT p.id, p.noteId, p.anchorLine, p.anchorHash, p.fireAt, p.firedAt, n.revision, "
          "n.title, n.isLocked, n.location, n.deletedAt "
          "FROM note_ping p LEFT JOIN note n ON n.id = p.noteId ORDER BY p.id");
      std::uint64_t hash = 14695981039346656037ull;  // FNV-1a
      auto add = [&](std::string_view bytes) {
        for (const char byte : bytes) {
          hash ^= static_cast<unsigned char>(byte);
          hash *= 1099511628211ull;
        }
      };
      while (rows.step()) {
        for (int i = 0; i < rows.columnCount(); ++i) {
          // NULL, and the length before the bytes, keep neighbouring columns apart.
          if (rows.isNull(i)) {
            add("\x01");
            continue;
          }
          const std::string_view value = rows.columnTextView(i);
          // For example, the values "ab" and "c" feed "2:ab1:c", while "a" and "bc" feed
          // "1:a2:bc"; without the lengths both pairs would feed "abc".
          add(std::to_string(value.size()) + ":");
          add(value);
        }
      }
      return hash;
    });
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace

// The state of one reconcile pass across its waits for the desktop.
struct NotificationScheduler::Pass {
  // True asks finishPass for another pass. Only the sweep can answer true; the early exits answer
  // false.
  Answer done;
  bool sweep = false;
  // Read once, after the authorization answer, so that planning and the decisions about removal
  // use the same moment.
  Timestamp now;
  bool appLock = false;
  NotificationLedger::Reconciliation diff;
  std::unordered_map<std::string, LedgerEntry> index;
  // `kept` and `removal` split diff.remove in two: what stays on the desktop and what is taken off
  // it.
  std::set<std::string> kept;
  std::vector<std::string> removal;
  long failed = 0;
};

// The executor is held by reference and must outlive the scheduler. A null calendar is replaced by
// the current one, so calendar_ can be dereferenced without a test.
NotificationScheduler::NotificationScheduler(Host host,
                                                   std::shared_ptr<NotificationCenterClient> center,
                                                   std::function<Timestamp()> now,
                                                   MainExecutor& main,
                                                   std::unique_ptr<icu::Calendar> calendar)
    : host_(std::move(host)),
      center_(std::move(center)),
      now_(std::move(now)),
      main_(main),
      calendar_(calendar ? std::move(calendar) : FocusClock::currentCalendar()) {}

// Wraps a callback so that it does nothing once the scheduler is gone.
template <typename F>
auto NotificationScheduler::guarded(F f) {
  // Only a weak reference to life_ is captured, so a waiting callback does not keep the scheduler
  // alive. Once life_ is gone the call ends without running f, and a `done` held inside f is then
  // not called.
  return [alive = std::weak_ptr<int>(life_), f = std::move(f)](auto&&... args) mutable {
    if (alive.lock()) f(std::forward<decltype(args)>(args)...);
  };
}

// ---- single-flight reconcile

void NotificationScheduler::libraryDidChange() {
  const std::optional<std::uint64_t> state = pingStateOf(host_.store());
  // The first test matters: two failed reads are both nothing and would compare equal, so a change
  // could be skipped while the store is unreadable.
  if (state && state == pingState_) return;
  reconcile(/*sweep=*/false);
}

void NotificationScheduler::reconcile(bool sweep, std::function<void()> done) {
  // Read when asked: a later change is then seen as one, even while this run is in flight.
  pingState_ = pingStateOf(host_.store());
  ++reconciles;
  if (sweep) ++sweeps;
  // Kept as a flag until a pass takes it, so a later request without a sweep cannot cancel one
  // already asked for.
  if (sweep) sweepRequested_ = true;
  if (done) waiting_.push_back(std::move(done));
  // The callback is already in waiting_, so it is answered when the whole run ends, after the
  // further pass that rerun_ brings.
  if (inFlight_) {
    rerun_ = true;
    return;
  }
  inFlight_ = true;
  main_.post(guarded([this] { runPasses(); }));
}

void NotificationScheduler::runPasses() {
  // Requests made between the post and this call are covered by the pass about to start, so the
  // rerun they asked for is dropped. Their sweep flag and callbacks remain.
  rerun_ = false;
  passCounter_ = 0;
  reconcilePass(guarded([this](bool answer) { finishPass(answer); }));
}

void NotificationScheduler::finishPass(bool answer) {
  // A first pass whose sweep dropped rows it meant to keep gets exactly one more pass.
  if (answer && passCounter_ == 0) rerun_ = true;
  // The counter limits only passes the sweep asks for. If the first two passes both answer true,
  // the first is repeated at count 0, but the second, at count 1, ends the run unless a new
  // request has set rerun_.
  ++passCounter_;
  if (rerun_) {
    rerun_ = false;
    reconcilePass(guarded([this](bool next) { finishPass(next); }));
    return;
  }
  inFlight_ = false;
  // inFlight_ is already false and waiting_ is emptied before the callbacks run. A callback that
  // calls reconcile() thus starts a new run and adds to a fresh list, not to the one being walked.
  for (auto& done : std::exchange(waiting_, {})) done();
}

// ---- one pass

void NotificationScheduler::reconcilePass(Answer done) {
  if (!host_.store()) return done(false);
  auto pass = std::make_shared<Pass>();
  pass->done = std::move(done);
  // Taken only once a store is there; without one the flag stays set for a later pass. A sweep
  // requested from here on belongs to the next pass.
  pass->sweep = std::exchange(sweepRequested_, false);
  center_->isAuthorized(guarded([this, pass](bool authorized) { continuePass(pass, authorized); }));
}

void NotificationScheduler::continuePass(std::shared_ptr<Pass> pass, bool authorized) {
  const NoteStore* store = host_.store();
  if (!store) return pass->done(false);
  pass->now = now_();
  pass->appLock = host_.appLockEnabled();
  NotificationLedger ledger(*store);
  try {
    std::vector<PlannedNotification> planned;
    // Without authorization the plan stays empty, but the ledger is still compared with it, so
    // earlier reminders can come up for removal.
    if (authorized) {
      planned = PingPlanner::plan(*store, pass->appLock, pass->now);
      // Keeps the front of the plan's order: of 70 planned notifications the last 6 are left out
      // of this pass.
      if (planned.size() > maxPlanned) planned.resize(maxPlanned);
    }
    if (!pass->sweep && planned.empty() && ledger.entries().empty()) return pass->done(false);
    pass->diff = ledger.reconcile(planned, pass->now);
    // removeThenAdd looks up the rows of the identifiers to remove here, so it need not read the
    // ledger again after its waits.
    for (auto& row : ledger.entries()) pass->index.emplace(row.identifier, std::move(row));
  } catch (const std::exception&) {
    log().error("reconcile failed");
    return pass->done(false);
  }
  if (pass->diff.remove.empty()) return addNext(pass, 0);
  removeThenAdd(pass);
}

// Not everything the ledger wants removed is taken off at once: a reminder that is already due may
// still be on screen or about to appear. Both desktop lists are fetched first, and additions start
// only after the removals have been sent.
void NotificationScheduler::removeThenAdd(std::shared_ptr<Pass> pass) {
  center_->deliveredIdentifiers(guarded([this, pass](std::vector<std::string> deliveredList) {
    center_->pendingIdentifiers(guarded(
        [this, pass, deliveredList = std::move(deliveredList)](std::set<std::string> pending) {
          const NoteStore* store = host_.store();
          if (!store) return pass->done(false);
          const std::set<std::string> delivered(deliveredList.begin(), deliveredList.end());
          std::unordered_map<std::string, std::string> hashes;
          try {
            // Planned with a default Timestamp instead of pass->now, so that the pass's clock does
            // not decide which pings have a hash to compare.
            for (const auto& planned : PingPlanner::plan(*store, pass->appLock, Timestamp{})) {
              hashes.emplace(planned.pingId, planned.contentHash);
            }
          } catch (const std::exception&) {
            log().error("reconcile failed");
            return pass->done(false);
          }
          for (const auto& identifier : pass->diff.remove) {
            const auto row = pass->index.find(identifier);
            if (row == pass->index.end() ||
                !mayKeepDelivered(row->second, pass->now, pass->appLock, *store)) {
              continue;
            }
            if (delivered.count(identifier)) {
              pass->kept.insert(identifier);
            } else if (pending.count(identifier) && row->second.pingId && row->second.contentHash) {
              // Still pending although due: with a ping set for 9:00 and a pass one second later,
              // the desktop may not have shown it yet. It stays only if its content is unchanged
              // and the ping is not marked fired; removing it would lose the reminder.
              const auto hash = hashes.find(*row->second.pingId);
              const auto ping = pingFor(row->second.pingId, *store);
              if (hash != hashes.end() && hash->second == *row->second.contentHash && ping &&
                  !ping->firedAt) {
                pass->kept.insert(identifier);
              }
            }
          }
          for (const auto& identifier : pass->diff.remove) {
            if (!pass->kept.count(identifier)) pass->removal.push_back(identifier);
          }
          if (!pass->removal.empty()) {
            center_->retractPending(pass->removal);
            center_->retractDelivered(pass->removal);
          }
          addNext(pass, 0);
        }));
  }));
}

// Sends one request at a time, each from the answer to the one before. The references into
// diff.schedule stay valid because the callback holds the pass. A center that answers at once
// makes this recurse one level per request.
void NotificationScheduler::addNext(std::shared_ptr<Pass> pass, std::size_t index) {
  if (index >= pass->diff.schedule.size()) return endPass(pass);
  const auto& [identifier, planned] = pass->diff.schedule[index];
  center_->add(planned, identifier, guarded([this, pass, index](std::exception_ptr failure) {
                 // A failed request is only counted for the log; the remaining ones are still
                 // sent.
                 if (failure) ++pass->failed;
                 addNext(pass, index + 1);
               }));
}

void NotificationScheduler::endPass(std::shared_ptr<Pass> pass) {
  log().notice(format("reconcile: %ld added (%ld failed), %ld removed, %ld kept delivered",
                      static_cast<long>(pass->diff.schedule.size()), pass->failed,
                      static_cast<long>(pass->removal.size()),
                      static_cast<long>(pass->kept.size())));
  if (pass->sweep || !pass->diff.remove.empty() || !pass->diff.schedule.empty()) {
    // The removed identifiers are passed as expected losses, so that their rows leaving the ledger
    // do not cause another pass.
    sweepPass({pass->diff.remove.begin(), pass->diff.remove.end()}, pass->done);
    return;
  }
  pass->done(false);
}

bool NotificationScheduler::mayKeepDelivered(const LedgerEntry& row, Timestamp now, bool appLock,
                                                const NoteStore& store) const {
  // Under App Lock nothing delivered is kept, whatever its text; the caller then puts it on the
  // removal list.
  if (appLock) return false;
  if (row.kind != LedgerEntry::Kind::reminder || !row.contentHash || !row.pingId || !row.noteId) {
    return false;
  }
  const auto ping = pingFor(row.pingId, store);
  if (!ping) return false;
  // A ping not yet fired and set for later has been moved, for instance by a snooze, so its old
  // notification must go.
  if (!ping->firedAt && ping->fireAt > now) return false;
  return plainlyVisible(noteFor(*row.noteId, store));
}

// ---- the sweep

void NotificationScheduler::sweepPass(std::set<std::string> expected, Answer done) {
  // Reads the desktop twice. The first reading finds identifiers the ledger does not know, which
  // are retracted; the second, taken after that, decides which ledger rows are pruned.
  center_->pendingIdentifiers(guarded([this, expected = std::move(expected),
                                       done](std::set<std::string> pending) mutable {
    center_->deliveredIdentifiers(guarded([this, expected = std::move(expected), done,
                                           pending](std::vector<std::string> deliveredList) {
      const NoteStore* store = host_.store();
      if (!store) return done(false);
      NotificationLedger ledger(*store);
      const auto unknown =
          ledger.sweep(pending, std::set<std::string>(deliveredList.begin(), deliveredList.end()));
      if (!unknown.empty()) {
        center_->retractPending(unknown);
        center_->retractDelivered(unknown);
      }
      center_->pendingIdentifiers(
          guarded([this, expected, done, unknown](std::set<std::string> pendingNow) {
            center_->deliveredIdentifiers(guarded(
                [this, expected, done, unknown, pendingNow](std::vector<std::string> deliveredNow) {
                  const NoteStore* store = host_.store();
                  if (!store) return done(false);
                  NotificationLedger ledger(*store);
                  std::set<std::string> forgotten;
                  try {
                    // The rows are listed before and after pruning, and the difference is what the
                    // ledger forgot: {a, b, c} before and {a} after gives {b, c}.
                    const auto before = identifierSet(ledger.entries());
                    ledger.prune(pendingNow, {deliveredNow.begin(), deliveredNow.end()});
                    const auto after = identifierSet(ledger.entries());
                    std::set_difference(before.begin(), before.end(), after.begin(), after.end(),
                                        std::inserter(forgotten, forgotten.end()));
                  } catch (const std::exception&) {
                    log().error("readback failed");
                    return done(false);
                  }
                  log().notice(format("sweep: %ld unknown removed, %ld forgotten",
                                      static_cast<long>(unknown.size()),
                                      static_cast<long>(forgotten.size()), 0, 0));
                  // If b was expected and c was not, c makes the answer true, and a first pass is
                  // repeated so that the plan is compared with the pruned ledger.
                  const bool unexpected = std::any_of(
                      forgotten.begin(), forgotten.end(),
                      [&](const std::string& identifier) { return !expected.count(identifier); });
                  done(unexpected);
                }));
          }));
    }));
  }));
}

// ---- the launch scrub

void NotificationScheduler::scrub() {
  ++scrubs;
  const NoteStore* store = host_.store();
  if (!store) return;
  std::vector<std::string> identifiers;
  try {
    // The ledger picks the identifiers, given the App Lock setting. They are removed from both
    // lists without first asking the desktop where each one is.
    identifiers = NotificationLedger(*store).scrub(host_.appLockEnabled());
  } catch (const std::exception&) {
    log().error("scrub: the ledger could not be read");
    return;
  }
  if (identifiers.empty()) return;
  center_->removeDelivered(identifiers);
  center_->removePending(identifiers);
  log().notice(
      format("scrub: %ld reminder id(s) removed", static_cast<long>(identifiers.size()), 0, 0, 0));
}

// ---- events

void NotificationScheduler::setReminder(const std::string& noteId,
                                           const std::optional<LineAnchor>& anchor,
                                           Timestamp fireAt,
                                           std::function<void(Outcome, std::exception_ptr)> done) {
  if (!host_.store()) return done(Outcome::notificationsOff, nullptr);
  center_->requestAuthorization(
      guarded([this, noteId, anchor, fireAt, done = std::move(done)](bool granted) {
        const NoteStore* store = host_.store();
        if (!store) return done(Outcome::notificationsOff, nullptr);
        try {
          // The ping is saved even when permission was refused; the outcome then says
          // notificationsOff with no exception. An exception is passed on only when saving itself
          // fails, and no reconcile follows.
          Ping::set(noteId, anchor, fireAt, now_(), *store);
        } catch (const std::exception&) {
          return done(Outcome::notificationsOff, std::current_exception());
        }
        reconcile(true, [granted, done] {
          done(granted ? Outcome::scheduled : Outcome::notificationsOff, nullptr);
        });
      }));
}

void NotificationScheduler::catchUp(std::function<void()> done) {
  ++catchUps;
  const NoteStore* store = host_.store();
  if (!store) {
    if (done) done();
    return;
  }
  try {
    Ping::fireDue(now_(), *store);
  } catch (const std::exception&) {
    // The failure is only logged, because the reconcile below must still run and answer `done`.
    log().error("catch-up could not mark reminders");
  }
  reconcile(true, std::move(done));
}

// Nothing means the note opens without a caret position: the ping has no anchor, the note is
// locked or unreadable, or the anchored line can no longer be found in the text.
std::optional<std::int64_t> NotificationScheduler::caretOffset(const std::optional<Ping>& ping,
                                                                  const NoteStore& store) const {
  if (!ping || !ping->anchor) return std::nullopt;
  const auto note = noteFor(ping->noteId, store);
  if (!note || note->isLocked) return std::nullopt;
  const auto line = LineAnchor::resolve(*ping->anchor, note->text);
  if (!line) return std::nullopt;
  return LineAnchor::lineStartOffset(*line, note->text);
}

void NotificationScheduler::handleResponse(const std::string& action,
                                              const std::string& identifier,
                                              std::function<void()> done) {
  // Holds `done` by reference, so it may be used only before `done` is moved into the reconcile at
  // the end.
  const auto finish = [&done] {
    if (done) done();
  };
  const NoteStore* store = host_.store();
  if (!store || !startsWith(identifier, kReminderPrefix)) return finish();

  std::optional<std::string> pingId, noteId;
  std::optional<LedgerEntry> row;
  try {
    row = ledgerRow(NotificationLedger(*store).entries(), identifier);
  } catch (const std::exception&) {
  }
  if (row) {
    pingId = row->pingId;
    noteId = row->noteId;
  } else {
    std::vector<std::string> parts;
    std::size_t start = 0;
    // Without a ledger row the ping id is taken from the identifier itself: "reminder:p1:x" splits
    // into "reminder", "p1" and "x", giving "p1". Any other number of parts leaves it empty.
    for (std::size_t colon; (colon = identifier.find(':', start)) != std::string::npos;
         start = colon + 1) {
      parts.push_back(identifier.substr(start, colon - start));
    }
    parts.push_back(identifier.substr(start));
    if (parts.size() == 3) pingId = parts[1];
  }
  const auto ping = pingFor(pingId, *store);

  if (action == defaultActionIdentifier) {
    // The ledger row's note id still lets a click open the note after its ping has gone.
    const auto target = ping ? std::optional<std::string>(ping->noteId) : noteId;
    if (target) {
      const bool opened = openNote(*target, caretOffset(ping, *store));
      // The note may have gone with the window that opened it.
      if (!host_.store()) return finish();
      // The ping is deleted only if the note opened, so a click that led nowhere does not lose the
      // reminder.
      if (opened && ping) {
        try {
          Ping::deletePing(ping->id, *store);
        } catch (const std::exception&) {
        }
      }
    }
  } else if (action == dismissActionIdentifier) {
    if (ping) {
      try {
        Ping::deletePing(ping->id, *store);
      } catch (const std::exception&) {
      }
    }
  } else if (action == NotificationLedger::snoozeHourAction ||
             action == NotificationLedger::snoozeNineAction) {
    if (ping) {
      const Timestamp now = now_();
      const Timestamp to = action == NotificationLedger::snoozeHourAction
                               ? now + std::chrono::seconds(3600)
                               : FocusClock::nextMorning(now, *calendar_);
      try {
        Ping::snooze(ping->id, to, now, *store);
      } catch (const std::exception&) {
        // The notification is gone either way: the failure must not pass for a snooze.
        log().error("snooze failed: the reminder was not moved");
      }
    }
  } else {
    // An unknown action has changed nothing, so it is answered without a reconcile.
    return finish();
  }
  reconcile(true, std::move(done));
}

bool NotificationScheduler::mayPresent(const LedgerEntry& row, const Ping& ping,
                                          const NoteStore& store) const {
  if (!plainlyVisible(noteFor(ping.noteId, store))) return false;
  // With App Lock on, the notification may show only if its recorded hash equals the one planned
  // under the lock. One scheduled before the lock was switched on fails this test when its content
  // differs. A ping absent from that plan, or a failed read, also means no.
  if (!host_.appLockEnabled()) return true;
  if (!row.contentHash) return false;
  try {
    for (const auto& planned : PingPlanner::plan(store, true, Timestamp{})) {
      if (planned.pingId == ping.id) return planned.contentHash == *row.contentHash;
    }
  } catch (const std::exception&) {
  }
  return false;
}

bool NotificationScheduler::shouldPresent(const std::string& identifier) {
  const NoteStore* store = host_.store();
  if (!store) return false;
  std::optional<LedgerEntry> row;
  try {
    row = ledgerRow(NotificationLedger(*store).entries(), identifier);
  } catch (const std::exception&) {
    return false;
  }
  // An identifier without a ledger row is not shown, whether it looks like a reminder or a timer.
  if (!row) return false;
  if (row->kind == LedgerEntry::Kind::timer) {
    const auto found = panelTimers_.find(identifier);
    // onEnd is called here and may show the end in the application; if it answers true, the
    // desktop's notification is held back. A timer with no entry in panelTimers_ is shown.
    return found == panelTimers_.end() || !found->second();
  }
  const auto ping = pingFor(row->pingId, *store);
  // Dereferences `ping`, so it may be called only after `ping` has been tested. A failure to save
  // does not change the answer.
  const auto markFired = [&] {
    try {
      Ping::markFired(ping->id, now_(), *store);
    } catch (const std::exception&) {
    }
  };
  if (ping && mayPresent(*row, *ping, *store)) {
    markFired();
    return true;
  }
  // Marked fired even though it is not shown, since its moment has come; the reconcile posted
  // below then sees it as fired.
  if (ping) markFired();
  center_->removeDelivered({identifier});
  center_->removePending({identifier});
  log().notice("a reminder was not shown: its note or the App Lock setting changed");
  main_.post(guarded([this] { reconcile(true); }));
  return false;
}

// ---- focus timers

void NotificationScheduler::scheduleTimer(const std::string& title, Timestamp endsAt,
                                             std::function<bool()> onEnd,
                                             std::function<void(std::optional<std::string>)> done) {
  center_->requestAuthorization(guarded([this, title, endsAt, onEnd = std::move(onEnd),
                                         done = std::move(done)](bool granted) mutable {
    if (!granted) return done(std::nullopt);
    const NoteStore* store = host_.store();
    if (!store) return done(std::nullopt);
    std::string identifier = std::string(kTimerPrefix) + newUUIDText();
    std::transform(identifier.begin(), identifier.end(), identifier.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    try {
      // Recorded before the desktop gets the timer, because shouldPresent refuses an identifier
      // without a row. If the row cannot be written, no timer is added.
      NotificationLedger(*store).record(
          {identifier, LedgerEntry::Kind::timer, std::nullopt, std::nullopt, std::nullopt}, now_());
    } catch (const std::exception&) {
      return done(std::nullopt);
    }
    center_->addTimer(identifier, title, endsAt,
                      guarded([this, identifier, onEnd = std::move(onEnd),
                               done = std::move(done)](std::exception_ptr failure) mutable {
                        if (failure) return done(std::nullopt);
                        // Stored only once the desktop has taken the timer, and before `done`
                        // hands out the identifier with which cancelTimer can remove it.
                        panelTimers_[identifier] = std::move(onEnd);
                        done(identifier);
                      }));
  }));
}

void NotificationScheduler::cancelTimer(const std::string& identifier) {
  // The callback and the desktop's notification go first, so a timer is cancelled there even when
  // the store is gone or the ledger cannot be written.
  panelTimers_.erase(identifier);
  center_->removePending({identifier});
  center_->removeDelivered({identifier});
  const NoteStore* store = host_.store();
  if (!store) return;
  try {
    NotificationLedger(*store).forget({identifier});
  } catch (const std::exception&) {
    log().error("timer: the ledger row could not be forgotten");
  }
}

}  // namespace kivo
