#pragma once

#include <errno.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>

namespace kivo {

// Work that reads the whole library in the background (a daily copy, a backup beside a sync)
// yields the processor to the interface and to sync: its thread runs ten steps nicer than it
// did. The thread must be the work's alone: an unprivileged process cannot raise a thread's
// priority again, so a shared worker would run everything after it slower. Threads the work
// starts take the same priority.
inline void lowerThisThreadsPriority() {
  const auto thread = static_cast<id_t>(::gettid());
  errno = 0;
  const int nice = ::getpriority(PRIO_PROCESS, thread);
  if (errno != 0) return;
  ::setpriority(PRIO_PROCESS, thread, std::min(nice + 10, 19));
}

}  // namespace kivo
