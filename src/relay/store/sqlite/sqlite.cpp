// The SQLite RAII layer: error texts, opening, script execution, statement preparation and the
// store's VFS (a settable clock, and database and log writes gathered into one call).
#include "relay/store/sqlite/sqlite.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <new>

namespace relay::sqlite {

base::Error MakeError(int rc, const char* detail) {
  std::string general = sqlite3_errstr(rc);
  std::string msg = general;
  if (detail && *detail && general != detail) {
    msg += ": ";
    msg += detail;
  }
  msg += " (" + std::to_string(rc) + ")";
  if ((rc & 0xff) == SQLITE_BUSY) msg += " (SQLITE_BUSY)";
  base::Error e(std::move(msg));
  e.WithCode(rc);
  return e;
}

base::Error MakeError(sqlite3* db, int rc) {
  return MakeError(rc, db ? sqlite3_errmsg(db) : nullptr);
}

base::Result<Db> Db::Open(const std::string& path, int flags, const char* vfs) {
  // The library is built to read "file:" names as URIs, whose query could switch the mode or
  // the VFS; the database path is a plain file name, so keep it one.
  std::string name = path.starts_with("file:") ? "./" + path : path;
  sqlite3* raw = nullptr;
  int rc = sqlite3_open_v2(name.c_str(), &raw, flags | SQLITE_OPEN_EXRESCODE, vfs);
  Db db;
  db.db_ = raw;
  if (rc != SQLITE_OK) return base::Fail(MakeError(raw, rc));
  return db;
}

base::Status Db::Exec(const char* script) {
  char* msg = nullptr;
  int rc = sqlite3_exec(db_, script, nullptr, nullptr, &msg);
  if (rc == SQLITE_OK) return base::Ok();
  base::Error e = MakeError(rc, msg);
  sqlite3_free(msg);
  return base::Fail(std::move(e));
}

base::Result<Stmt> Db::Prepare(std::string_view sql) {
  sqlite3_stmt* s = nullptr;
  int rc = sqlite3_prepare_v3(db_, sql.data(), int(sql.size()), SQLITE_PREPARE_PERSISTENT, &s, nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(s);
    return base::Fail(MakeError(db_, rc));
  }
  return Stmt(s);
}

base::Status Db::Close() {
  if (!db_) return base::Ok();
  int rc = sqlite3_close(db_);
  if (rc != SQLITE_OK) {
    base::Error e = MakeError(db_, rc);
    // Still in use: let the library finish closing once the last statement is gone.
    sqlite3_close_v2(db_);
    db_ = nullptr;
    return base::Fail(std::move(e));
  }
  db_ = nullptr;
  return base::Ok();
}

namespace {

// SQLite writes a write-ahead log frame as two calls, its 24-byte header and then the page, and a
// group's commit writes dozens of frames back to back; a checkpoint copies pages into the
// database file one call each, mostly in runs of neighbours. The store's VFS opens both kinds of
// file as a BufferedFile, which gathers contiguous writes and hands them to the file in one call.
// Everything that could need them in the file first flushes the buffer: a sync, a read, a size
// query, a truncation, a file-control call, a lock change, a shared-memory lock or barrier, a
// memory mapping, a write elsewhere in the file and the close. SQLite publishes a commit's frames,
// and a checkpoint's progress, only after syncing them (the store's connections all run with
// synchronous=FULL), and a connection reads what it wrote itself through the same file, so no
// reader can miss them.
constexpr size_t kBufferCap = 512 << 10;
// The unix VFS writes at most 128 KiB - 1 bytes per call and reports a longer write as a full
// disk, so the buffer reaches it in pieces below that.
constexpr size_t kWriteMax = (128 - 4) << 10;

struct BufferedFile {
  sqlite3_file base;  // first member: SQLite hands this pointer back to the methods below
  sqlite3_file* real;
  char* buf = nullptr;
  size_t len = 0;
  sqlite3_int64 start = 0;  // file offset of buf[0]
  // A write-ahead log whose syncs its owner makes itself (StoreVfs::DeferLogSyncs); touched only
  // by the thread that uses the connection.
  bool deferSync = false;

  static BufferedFile& of(sqlite3_file* f) { return *reinterpret_cast<BufferedFile*>(f); }
  static sqlite3_file* real_(sqlite3_file* f) { return of(f).real; }
  static const sqlite3_io_methods& m(sqlite3_file* f) { return *of(f).real->pMethods; }
  static int flushed(sqlite3_file* f) { return of(f).flush(); }

  // Writes n bytes at off, in pieces the real file takes.
  int writeOut(const char* p, size_t n, sqlite3_int64 off) {
    for (size_t done = 0; done < n;) {
      size_t piece = std::min(n - done, kWriteMax);
      if (int rc = real->pMethods->xWrite(real, p + done, int(piece), off + sqlite3_int64(done))) return rc;
      done += piece;
    }
    return SQLITE_OK;
  }
  int flush() {
    if (len == 0) return SQLITE_OK;
    size_t n = len;
    len = 0;  // a failed write is not tried again: what needed it fails at its sync
    return writeOut(buf, n, start);
  }

  static int close(sqlite3_file* f) {
    BufferedFile& b = of(f);
    (void)b.flush();
    int rc = b.real->pMethods->xClose(b.real);
    sqlite3_free(b.buf);
    b.buf = nullptr;
    return rc;
  }
  static int read(sqlite3_file* f, void* p, int amt, sqlite3_int64 off) {
    if (int rc = flushed(f)) return rc;
    return m(f).xRead(real_(f), p, amt, off);
  }
  static int write(sqlite3_file* f, const void* p, int amt, sqlite3_int64 off) {
    BufferedFile& b = of(f);
    if (b.len > 0 && (off != b.start + sqlite3_int64(b.len) || b.len + size_t(amt) > kBufferCap))
      if (int rc = b.flush()) return rc;
    if (!b.buf) b.buf = static_cast<char*>(sqlite3_malloc(int(kBufferCap)));
    if (!b.buf || size_t(amt) > kBufferCap) {
      if (int rc = b.flush()) return rc;
      return b.writeOut(static_cast<const char*>(p), size_t(amt), off);
    }
    if (b.len == 0) b.start = off;
    std::memcpy(b.buf + b.len, p, size_t(amt));
    b.len += size_t(amt);
    return SQLITE_OK;
  }
  static int truncate(sqlite3_file* f, sqlite3_int64 size) {
    if (int rc = flushed(f)) return rc;
    return m(f).xTruncate(real_(f), size);
  }
  static int sync(sqlite3_file* f, int flags) {
    if (int rc = flushed(f)) return rc;
    if (of(f).deferSync) return SQLITE_OK;
    return m(f).xSync(real_(f), flags);
  }
  static int fileSize(sqlite3_file* f, sqlite3_int64* size) {
    if (int rc = flushed(f)) return rc;
    return m(f).xFileSize(real_(f), size);
  }
  static int lock(sqlite3_file* f, int level) {
    if (int rc = flushed(f)) return rc;
    return m(f).xLock(real_(f), level);
  }
  static int unlock(sqlite3_file* f, int level) {
    if (int rc = flushed(f)) return rc;
    return m(f).xUnlock(real_(f), level);
  }
  static int checkReservedLock(sqlite3_file* f, int* out) { return m(f).xCheckReservedLock(real_(f), out); }
  static int fileControl(sqlite3_file* f, int op, void* arg) {
    if (int rc = flushed(f)) return rc;
    return m(f).xFileControl(real_(f), op, arg);
  }
  static int sectorSize(sqlite3_file* f) { return m(f).xSectorSize(real_(f)); }
  static int deviceCharacteristics(sqlite3_file* f) { return m(f).xDeviceCharacteristics(real_(f)); }
  static int shmMap(sqlite3_file* f, int region, int size, int extend, void volatile** p) {
    return m(f).xShmMap(real_(f), region, size, extend, p);
  }
  static int shmLock(sqlite3_file* f, int offset, int n, int flags) {
    if (int rc = flushed(f)) return rc;
    return m(f).xShmLock(real_(f), offset, n, flags);
  }
  static void shmBarrier(sqlite3_file* f) {
    (void)flushed(f);
    m(f).xShmBarrier(real_(f));
  }
  static int shmUnmap(sqlite3_file* f, int deleteFlag) { return m(f).xShmUnmap(real_(f), deleteFlag); }
  static int fetch(sqlite3_file* f, sqlite3_int64 off, int amt, void** p) {
    if (int rc = flushed(f)) return rc;
    return m(f).xFetch(real_(f), off, amt, p);
  }
  static int unfetch(sqlite3_file* f, sqlite3_int64 off, void* p) { return m(f).xUnfetch(real_(f), off, p); }
};

// The methods of a wrapped file, of the version of the file it wraps (a log file, whose shared
// memory and memory mapping belong to the database file, uses version 1).
constexpr sqlite3_io_methods bufferedMethods(int version) {
  return {
      version,
      &BufferedFile::close,
      &BufferedFile::read,
      &BufferedFile::write,
      &BufferedFile::truncate,
      &BufferedFile::sync,
      &BufferedFile::fileSize,
      &BufferedFile::lock,
      &BufferedFile::unlock,
      &BufferedFile::checkReservedLock,
      &BufferedFile::fileControl,
      &BufferedFile::sectorSize,
      &BufferedFile::deviceCharacteristics,
      version >= 2 ? &BufferedFile::shmMap : nullptr,
      version >= 2 ? &BufferedFile::shmLock : nullptr,
      version >= 2 ? &BufferedFile::shmBarrier : nullptr,
      version >= 2 ? &BufferedFile::shmUnmap : nullptr,
      version >= 3 ? &BufferedFile::fetch : nullptr,
      version >= 3 ? &BufferedFile::unfetch : nullptr,
  };
}
constexpr sqlite3_io_methods kBufferedMethods[] = {bufferedMethods(1), bufferedMethods(2),
                                                   bufferedMethods(3)};

constexpr size_t kFileSlot = (sizeof(BufferedFile) + 15) & ~size_t(15);

}  // namespace

// The shim is a copy of the default VFS whose every entry forwards to the real one (with the
// real one's own pointer, since it keeps private data there), except the two time entries when a
// clock is set, and the opening of database and log files, which it wraps in a BufferedFile.
struct StoreVfs::Shim {
  sqlite3_vfs vfs;  // first member: SQLite hands this pointer back to the entries below
  sqlite3_vfs* real;
  const base::Clock* clock;

  static Shim* of(sqlite3_vfs* v) { return reinterpret_cast<Shim*>(v); }
  static sqlite3_vfs* real_(sqlite3_vfs* v) { return of(v)->real; }

  // Milliseconds since the Julian epoch, the unit SQLite's date functions work in.
  static int currentTimeInt64(sqlite3_vfs* v, sqlite3_int64* now) {
    if (!of(v)->clock) return real_(v)->xCurrentTimeInt64(real_(v), now);
    constexpr sqlite3_int64 unixEpochMs = 24405875 * sqlite3_int64(8640000);
    auto ms = std::chrono::floor<std::chrono::milliseconds>(of(v)->clock->Now().time_since_epoch()).count();
    *now = unixEpochMs + ms;
    return SQLITE_OK;
  }
  static int currentTime(sqlite3_vfs* v, double* now) {
    if (!of(v)->clock) return real_(v)->xCurrentTime(real_(v), now);
    sqlite3_int64 ms = 0;
    currentTimeInt64(v, &ms);
    *now = double(ms) / 86400000.0;
    return SQLITE_OK;
  }
  static int open(sqlite3_vfs* v, sqlite3_filename name, sqlite3_file* f, int flags, int* out) {
    if (!(flags & (SQLITE_OPEN_WAL | SQLITE_OPEN_MAIN_DB)))
      return real_(v)->xOpen(real_(v), name, f, flags, out);
    auto* b = new (f) BufferedFile();
    b->base.pMethods = nullptr;
    b->real = reinterpret_cast<sqlite3_file*>(reinterpret_cast<char*>(f) + kFileSlot);
    int rc = real_(v)->xOpen(real_(v), name, b->real, flags, out);
    if (rc != SQLITE_OK) {
      if (b->real->pMethods) b->real->pMethods->xClose(b->real);
      return rc;
    }
    int version = (flags & SQLITE_OPEN_WAL) ? 1 : std::clamp(b->real->pMethods->iVersion, 1, 3);
    b->base.pMethods = &kBufferedMethods[version - 1];
    return SQLITE_OK;
  }
  static int del(sqlite3_vfs* v, const char* name, int syncDir) {
    return real_(v)->xDelete(real_(v), name, syncDir);
  }
  static int access(sqlite3_vfs* v, const char* name, int flags, int* out) {
    return real_(v)->xAccess(real_(v), name, flags, out);
  }
  static int fullPathname(sqlite3_vfs* v, const char* name, int n, char* out) {
    return real_(v)->xFullPathname(real_(v), name, n, out);
  }
  static void* dlOpen(sqlite3_vfs* v, const char* name) { return real_(v)->xDlOpen(real_(v), name); }
  static void dlError(sqlite3_vfs* v, int n, char* msg) { real_(v)->xDlError(real_(v), n, msg); }
  static void (*dlSym(sqlite3_vfs* v, void* h, const char* sym))(void) {
    return real_(v)->xDlSym(real_(v), h, sym);
  }
  static void dlClose(sqlite3_vfs* v, void* h) { real_(v)->xDlClose(real_(v), h); }
  static int randomness(sqlite3_vfs* v, int n, char* out) { return real_(v)->xRandomness(real_(v), n, out); }
  static int sleep(sqlite3_vfs* v, int us) { return real_(v)->xSleep(real_(v), us); }
  static int getLastError(sqlite3_vfs* v, int n, char* out) {
    return real_(v)->xGetLastError ? real_(v)->xGetLastError(real_(v), n, out) : 0;
  }
  static int setSystemCall(sqlite3_vfs* v, const char* name, sqlite3_syscall_ptr p) {
    return real_(v)->xSetSystemCall(real_(v), name, p);
  }
  static sqlite3_syscall_ptr getSystemCall(sqlite3_vfs* v, const char* name) {
    return real_(v)->xGetSystemCall(real_(v), name);
  }
  static const char* nextSystemCall(sqlite3_vfs* v, const char* name) {
    return real_(v)->xNextSystemCall(real_(v), name);
  }
};

base::Result<std::unique_ptr<StoreVfs>> StoreVfs::Register(const base::Clock* clock) {
  static std::atomic<uint64_t> seq{0};
  sqlite3_vfs* real = sqlite3_vfs_find(nullptr);
  if (!real) return base::Fail("no default SQLite VFS");
  if (real->iVersion < 2 || !real->xCurrentTimeInt64) return base::Fail("the default SQLite VFS is too old");
  std::unique_ptr<StoreVfs> c(new StoreVfs());
  char name[64];
  std::snprintf(name, sizeof name, "quillet-%llu", static_cast<unsigned long long>(++seq));
  c->name_ = name;
  c->shim_ = std::make_unique<Shim>();
  Shim& s = *c->shim_;
  s.real = real;
  s.clock = clock;
  sqlite3_vfs& v = s.vfs;
  std::memset(&v, 0, sizeof v);
  v.iVersion = real->iVersion < 3 ? real->iVersion : 3;
  v.szOsFile = int(kFileSlot) + real->szOsFile;
  v.mxPathname = real->mxPathname;
  v.zName = c->name_.c_str();
  v.xOpen = &Shim::open;
  v.xDelete = &Shim::del;
  v.xAccess = &Shim::access;
  v.xFullPathname = &Shim::fullPathname;
  v.xDlOpen = real->xDlOpen ? &Shim::dlOpen : nullptr;
  v.xDlError = real->xDlError ? &Shim::dlError : nullptr;
  v.xDlSym = real->xDlSym ? &Shim::dlSym : nullptr;
  v.xDlClose = real->xDlClose ? &Shim::dlClose : nullptr;
  v.xRandomness = &Shim::randomness;
  v.xSleep = &Shim::sleep;
  v.xCurrentTime = &Shim::currentTime;
  v.xGetLastError = &Shim::getLastError;
  if (v.iVersion >= 2) v.xCurrentTimeInt64 = &Shim::currentTimeInt64;
  if (v.iVersion >= 3) {
    v.xSetSystemCall = real->xSetSystemCall ? &Shim::setSystemCall : nullptr;
    v.xGetSystemCall = real->xGetSystemCall ? &Shim::getSystemCall : nullptr;
    v.xNextSystemCall = real->xNextSystemCall ? &Shim::nextSystemCall : nullptr;
  }
  int rc = sqlite3_vfs_register(&v, 0);
  if (rc != SQLITE_OK) return base::Fail(MakeError(rc, nullptr));
  return c;
}

StoreVfs::~StoreVfs() {
  if (shim_) sqlite3_vfs_unregister(&shim_->vfs);
}

bool StoreVfs::DeferLogSyncs(sqlite3* db, bool on) {
  sqlite3_file* f = nullptr;
  if (sqlite3_file_control(db, "main", SQLITE_FCNTL_JOURNAL_POINTER, &f) != SQLITE_OK || !f || !f->pMethods)
    return false;
  // Only a file this VFS opened has the buffered methods; a log is opened with version 1.
  if (f->pMethods != &kBufferedMethods[0]) return false;
  BufferedFile::of(f).deferSync = on;
  return true;
}

base::Result<std::unique_ptr<StoreVfs::LogFile>> StoreVfs::OpenLog(const std::string& dbPath) const {
  sqlite3_vfs* real = shim_->real;
  std::unique_ptr<LogFile> log(new LogFile());
  log->path_ = dbPath + "-wal";
  log->mem_ = std::make_unique<char[]>(size_t(real->szOsFile));
  auto* f = reinterpret_cast<sqlite3_file*>(log->mem_.get());
  f->pMethods = nullptr;
  int rc = real->xOpen(real, log->path_.c_str(), f, SQLITE_OPEN_READWRITE | SQLITE_OPEN_WAL, nullptr);
  if (rc != SQLITE_OK) {
    if (f->pMethods) f->pMethods->xClose(f);
    return base::Fail(MakeError(rc, ("cannot open " + log->path_).c_str()));
  }
  log->file_ = f;
  return log;
}

StoreVfs::LogFile::~LogFile() {
  if (file_ && file_->pMethods) file_->pMethods->xClose(file_);
}

int StoreVfs::LogFile::Sync() {
  return file_->pMethods->xSync(file_, SQLITE_SYNC_NORMAL);
}

}  // namespace relay::sqlite
