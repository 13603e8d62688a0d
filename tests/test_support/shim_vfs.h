#pragma once

#include <sqlite3.h>

// A file layer over SQLite's default one that passes every call through, for a test's layer to
// replace the calls it watches: its files are ShimFiles, the default layer's file behind each.
namespace kivo::test::shimVfs {

inline sqlite3_vfs* realVfs = nullptr;

struct ShimFile {
  sqlite3_file base;
  int openFlags;     // as the file was opened: SQLITE_OPEN_WAL, SQLITE_OPEN_MAIN_DB, ...
  const char* name;  // its path, or null for a temporary file; valid until it closes
  sqlite3_file* real() { return reinterpret_cast<sqlite3_file*>(this + 1); }
};

inline ShimFile* shimOf(sqlite3_file* file) { return reinterpret_cast<ShimFile*>(file); }
inline sqlite3_file* realOf(sqlite3_file* file) { return shimOf(file)->real(); }

inline int shimClose(sqlite3_file* f) { return realOf(f)->pMethods->xClose(realOf(f)); }
inline int shimRead(sqlite3_file* f, void* b, int n, sqlite3_int64 o) {
  return realOf(f)->pMethods->xRead(realOf(f), b, n, o);
}
inline int shimWrite(sqlite3_file* f, const void* b, int n, sqlite3_int64 o) {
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

// The methods of a layer that replaces the write and the sync.
constexpr sqlite3_io_methods methodsWith(int (*write)(sqlite3_file*, const void*, int,
                                                      sqlite3_int64),
                                         int (*sync)(sqlite3_file*, int)) {
  return {3,         shimClose,     shimRead,   write,          shimTruncate,
          sync,      shimFileSize,  shimLock,   shimUnlock,     shimCheckReservedLock,
          shimFileControl, shimSectorSize, shimDeviceCharacteristics, shimShmMap, shimShmLock,
          shimShmBarrier, shimShmUnmap, shimFetch, shimUnfetch};
}

inline const sqlite3_io_methods* layerMethods = nullptr;
inline void (*layerOpened)(ShimFile*) = nullptr;

inline int shimOpen(sqlite3_vfs*, const char* name, sqlite3_file* file, int flags, int* outFlags) {
  ShimFile* shim = shimOf(file);
  shim->openFlags = flags;
  shim->name = name;
  shim->real()->pMethods = nullptr;
  const int rc = realVfs->xOpen(realVfs, name, shim->real(), flags, outFlags);
  shim->base.pMethods = shim->real()->pMethods != nullptr ? layerMethods : nullptr;
  if (rc == SQLITE_OK && layerOpened) layerOpened(shim);
  return rc;
}

// Makes a layer with these methods the default one, with `remove` in place of the default
// layer's deletion and `opened` told of each file it opens, when given; call once in a
// process, before the first connection opens.
inline void install(const char* name, const sqlite3_io_methods& methods,
                    int (*remove)(sqlite3_vfs*, const char*, int) = nullptr,
                    void (*opened)(ShimFile*) = nullptr) {
  static sqlite3_vfs shim;
  realVfs = sqlite3_vfs_find(nullptr);
  shim = *realVfs;
  shim.zName = name;
  shim.szOsFile = static_cast<int>(sizeof(ShimFile)) + realVfs->szOsFile;
  shim.xOpen = shimOpen;
  if (remove) shim.xDelete = remove;
  layerMethods = &methods;
  layerOpened = opened;
  sqlite3_vfs_register(&shim, /*makeDflt=*/1);
}

}  // namespace kivo::test::shimVfs
