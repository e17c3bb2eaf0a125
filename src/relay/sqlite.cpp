// The SQLite RAII layer: error texts, opening, script execution, statement preparation and the
// clock VFS that lets tests set the time CURRENT_TIMESTAMP writes.
#include "relay/sqlite.h"

#include <atomic>
#include <cstdio>
#include <cstring>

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

// The shim is a copy of the default VFS whose every entry forwards to the real one (with the
// real one's own pointer, since it keeps private data there), except the two time entries.
struct ClockVfs::Shim {
  sqlite3_vfs vfs;  // first member: SQLite hands this pointer back to the entries below
  sqlite3_vfs* real;
  const base::Clock* clock;

  static Shim* of(sqlite3_vfs* v) { return reinterpret_cast<Shim*>(v); }
  static sqlite3_vfs* real_(sqlite3_vfs* v) { return of(v)->real; }

  // Milliseconds since the Julian epoch, the unit SQLite's date functions work in.
  static int currentTimeInt64(sqlite3_vfs* v, sqlite3_int64* now) {
    constexpr sqlite3_int64 unixEpochMs = 24405875 * sqlite3_int64(8640000);
    auto ms = std::chrono::floor<std::chrono::milliseconds>(of(v)->clock->Now().time_since_epoch()).count();
    *now = unixEpochMs + ms;
    return SQLITE_OK;
  }
  static int currentTime(sqlite3_vfs* v, double* now) {
    sqlite3_int64 ms = 0;
    currentTimeInt64(v, &ms);
    *now = double(ms) / 86400000.0;
    return SQLITE_OK;
  }
  static int open(sqlite3_vfs* v, sqlite3_filename name, sqlite3_file* f, int flags, int* out) {
    return real_(v)->xOpen(real_(v), name, f, flags, out);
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

base::Result<std::unique_ptr<ClockVfs>> ClockVfs::Register(const base::Clock* clock) {
  static std::atomic<uint64_t> seq{0};
  sqlite3_vfs* real = sqlite3_vfs_find(nullptr);
  if (!real) return base::Fail("no default SQLite VFS");
  std::unique_ptr<ClockVfs> c(new ClockVfs());
  char name[64];
  std::snprintf(name, sizeof name, "quillet-clock-%llu", static_cast<unsigned long long>(++seq));
  c->name_ = name;
  c->shim_ = std::make_unique<Shim>();
  Shim& s = *c->shim_;
  s.real = real;
  s.clock = clock;
  sqlite3_vfs& v = s.vfs;
  std::memset(&v, 0, sizeof v);
  v.iVersion = real->iVersion < 3 ? real->iVersion : 3;
  v.szOsFile = real->szOsFile;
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

ClockVfs::~ClockVfs() {
  if (shim_) sqlite3_vfs_unregister(&shim_->vfs);
}

}  // namespace relay::sqlite
