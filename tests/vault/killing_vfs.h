#pragma once

#include <signal.h>
#include <sqlite3.h>

#include "test_support/shim_vfs.h"

// A file layer for a child process: SQLite's default one, that stops the process with SIGKILL
// at the n-th write to a write-ahead log (and, when asked, to a main database file too).
namespace kivo::test::killingVfs {

inline long writes = -1;  // -1 while not counting
inline long killAtWrite = 0;
inline bool countsDatabaseWrites = false;

inline int killingWrite(sqlite3_file* f, const void* b, int n, sqlite3_int64 o) {
  const int flags = shimVfs::shimOf(f)->openFlags;
  const bool counted =
      (flags & SQLITE_OPEN_WAL) != 0 || (countsDatabaseWrites && (flags & SQLITE_OPEN_MAIN_DB) != 0);
  if (counted && writes >= 0 && ++writes == killAtWrite) ::raise(SIGKILL);
  return shimVfs::shimWrite(f, b, n, o);
}

inline constexpr sqlite3_io_methods kKillingMethods =
    shimVfs::methodsWith(killingWrite, shimVfs::shimSync);

// Makes the layer the default one; call once, before the first connection opens.
inline void install() { shimVfs::install("kill-at-write", kKillingMethods); }

}  // namespace kivo::test::killingVfs
