#pragma once

#include <unistd.h>

#include <string>
#include <vector>

#include "db/change_notifier.h"
#include "test_support/child_process.h"

namespace kivo::test {

// args: the notifier's channel and folder. Reports one byte once it watches, then one per
// notification.
inline int watchChangesChild(const std::vector<std::string>& args, int reportFd) {
  const ChangeNotifier notifier(args.at(0), args.at(1));
  const ObservationToken token = notifier.observe([reportFd] {
    const char byte = 2;
    if (::write(reportFd, &byte, 1) != 1) ::_exit(3);
  });
  const char ready = 1;
  if (::write(reportFd, &ready, 1) != 1) return 3;
  waitForParentToRelease();
  return 0;
}
inline const bool kWatchChangesChildRegistered =
    registerChildRoutine("watchChangesChild", &watchChangesChild);

// Another process observing `notifier`'s channel, watching by the time this returns.
class ChangeWatcher {
 public:
  ChangeWatcher(const ChangeNotifier& notifier, const std::filesystem::path& folder)
      : child_(ChildProcess::start("watchChangesChild", {notifier.channel(), folder.string()})) {
    char ready = 0;
    started_ = child_.read(&ready, 1) && ready == 1;
  }

  bool started() const { return started_; }

  // True when the next notification arrived.
  bool heard() {
    char byte = 0;
    return child_.read(&byte, 1) && byte == 2;
  }

  // Lets the child end; its exit status.
  int finish() {
    child_.closeControl();
    return child_.wait();
  }

 private:
  ChildProcess child_;
  bool started_ = false;
};

}  // namespace kivo::test
