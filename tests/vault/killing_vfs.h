#pragma once

#include <signal.h>
#include <sqlite3.h>

// A file layer for a child process: SQLite's default one, that stops the process with SIGKILL
// at the n-th write to a write-ahead log (and, when asked, to a main database file too).
namespace kivo::test::killingVfs {

inline sqlite3_vfs* realVfs = nullptr;
inline long writes = -1;  // -1 while not counting
inline long killAtWrite = 0;
inline bool countsDatabaseWrites = false;

struct ShimFile {
  sqlite3_file base;
  bool counted;
  sqlite3_file* real() { return reinterpret_cast<sqlite3_file*>(this + 1); }
};

inline sqlite3_file* realOf(sqlite3_file* file) {
  return reinterpret_cast<ShimFile*>(file)->real();
}

inline int shimClose(sqlite3_file* f) { return realOf(f)->pMethods->xClose(realOf(f)); }
inline int shimRead(sqlite3_file* f, void* b, int n, sqlite3_int64 o) {
  return realOf(f)->pMethods->xRead(realOf(f), b, n, o);
}
inline int shimWrite(sqlite3_file* f, const void* b, int n, sqlite3_int64 o) {
  if (reinterpret_cast<ShimFile*>(f)->counted && writes >= 0 && ++writes == killAtWrite)
    ::raise(SIGKILL);
  return realOf(f)->pMethods->xWrite(realOf(f), b, n, o);
}
inline int shimTruncate(sqlite3_file* f, sqlite3_int64 s) {
  return realOf(f)->pMethods->xTruncate(realOf(f), s);
}
inline int shimSync(sqlite3_file* f, int flags) {
  return realOf(f)->pMethods->xSync(realOf(f), flags);
}
inline int shimFileSize(sqlite3_file* f, sqlite3_int64* s) {
  return realOf(f)->pMethods->xFileSize(realOf(f), s);
}
inline int shimLock(sqlite3_file* f, int l) { return realOf(f)->pMethods->xLock(realOf(f), l); }
inline int shimUnlock(sqlite3_file* f, int l) { return realOf(f)->pMethods->xUnlock(realOf(f), l); }
inline int shimCheckReservedLock(sqlite3_file* f, int* r) {
  return realOf(f)->pMethods->xCheckReservedLock(realOf(f), r);
}
inline int shimFileControl(sqlite3_file* f, int op, void* a) {
  return realOf(f)->pMethods->xFileControl(realOf(f), op, a);
}
inline int shimSectorSize(sqlite3_file* f) { return realOf(f)->pMethods->xSectorSize(realOf(f)); }
inline int shimDeviceCharacteristics(sqlite3_file* f) {
  return realOf(f)->pMethods->xDeviceCharacteristics(realOf(f));
}
inline int shimShmMap(sqlite3_file* f, int i, int s, int e, void volatile** p) {
  return realOf(f)->pMethods->xShmMap(realOf(f), i, s, e, p);
}
inline int shimShmLock(sqlite3_file* f, int o, int n, int flags) {
  return realOf(f)->pMethods->xShmLock(realOf(f), o, n, flags);
}
inline void shimShmBarrier(sqlite3_file* f) { realOf(f)->pMethods->xShmBarrier(realOf(f)); }
inline int shimShmUnmap(sqlite3_file* f, int d) {
  return realOf(f)->pMethods->xShmUnmap(realOf(f), d);
}
inline int shimFetch(sqlite3_file* f, sqlite3_int64 o, int n, void** p) {
  return realOf(f)->pMethods->xFetch(realOf(f), o, n, p);
}
inline int shimUnfetch(sqlite3_file* f, sqlite3_int64 o, void* p) {
  return realOf(f)->pMethods->xUnfetch(realOf(f), o, p);
}

inline const sqlite3_io_methods kShimMethods = {3,
                                                shimClose,
                                                shimRead,
                                                shimWrite,
                                                shimTruncate,
                                                shimSync,
                                                shimFileSize,
                                                shimLock,
                                                shimUnlock,
                                                shimCheckReservedLock,
                                                shimFileControl,
                                                shimSectorSize,
                                                shimDeviceCharacteristics,
                                                shimShmMap,
                                                shimShmLock,
                                                shimShmBarrier,
                                                shimShmUnmap,
                                                shimFetch,
                                                shimUnfetch};

inline int shimOpen(sqlite3_vfs*, const char* name, sqlite3_file* file, int flags, int* outFlags) {
  auto* shim = reinterpret_cast<ShimFile*>(file);
  shim->counted = (flags & SQLITE_OPEN_WAL) != 0 ||
                  (countsDatabaseWrites && (flags & SQLITE_OPEN_MAIN_DB) != 0);
  shim->real()->pMethods = nullptr;
  const int rc = realVfs->xOpen(realVfs, name, shim->real(), flags, outFlags);
  shim->base.pMethods = shim->real()->pMethods != nullptr ? &kShimMethods : nullptr;
  return rc;
}

// Makes the layer the default one; call once, before the first connection opens.
inline void install() {
  static sqlite3_vfs shim;
  realVfs = sqlite3_vfs_find(nullptr);
  shim = *realVfs;
  shim.zName = "kill-at-write";
  shim.szOsFile = static_cast<int>(sizeof(ShimFile)) + realVfs->szOsFile;
  shim.xOpen = shimOpen;
  sqlite3_vfs_register(&shim, /*makeDflt=*/1);
}

}  // namespace kivo::test::killingVfs
