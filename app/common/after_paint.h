#pragma once

#include <QElapsedTimer>
#include <QObject>
#include <QPointer>
#include <QWidget>
#include <cstdint>
#include <functional>

namespace kivo {

// Runs `work` once the window of `widget` has painted what is pending, so that what a person
// asked to see reaches the screen before slower work that can follow it; at once (on the next
// turn) when the window shows nothing to paint. `work` runs once, and not after `widget` is gone.
void runAfterNextPaint(QWidget& widget, std::function<void()> work);

// An update of state that the next frame does not show (a menu's items, a shortcut's enabling):
// however often it is asked for, it runs once, behind the paints of the events that asked for it
// (of those in the first 100 ms). A key or button press before then runs it first, so that a
// shortcut or a click meets the state it would have met without the wait.
class UpdateAfterPaint final : public QObject {
 public:
  UpdateAfterPaint(QObject* parent, std::function<void()> work);
  ~UpdateAfterPaint() override;

  void request();
  // Runs the update now when one is asked for.
  void flush();
  // Forgets the update asked for: the caller has just brought the state up to date itself.
  void cancel();
  bool isPending() const noexcept { return pending_; }

 protected:
  bool event(QEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  std::function<void()> work_;
  // The longest a request waits for the paints of events after the one that first asked, in ms.
  static constexpr qint64 kLongestWait = 100;

  bool pending_ = false;
  // Its queued step has not yet posted the follow-up.
  bool queued_ = false;
  QElapsedTimer firstAsked_;
  // Counts requests, so that what an earlier one queued does not run a later one early.
  std::uint64_t generation_ = 0;
};

}  // namespace kivo
