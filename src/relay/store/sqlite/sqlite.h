// A thin RAII layer over the SQLite C API: connection and statement handles that close
// themselves, the error text this service prints for SQLite failures, and a VFS that reads time
// from a base::Clock so that CURRENT_TIMESTAMP follows the clock the store was given.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/error.h"

namespace relay::sqlite {

// "general text: detailed message (code)", the text once when both agree, and
// " (SQLITE_BUSY)" after a busy code. The error carries the code (base::Error::Code).
base::Error MakeError(int rc, const char* detail);
base::Error MakeError(sqlite3* db, int rc);

// A prepared statement; finalized when it goes out of scope.
class Stmt {
 public:
  Stmt() = default;
  explicit Stmt(sqlite3_stmt* s) : s_(s) {}
  ~Stmt() { sqlite3_finalize(s_); }
  Stmt(Stmt&& o) noexcept : s_(o.s_) { o.s_ = nullptr; }
  Stmt& operator=(Stmt&& o) noexcept {
    if (this != &o) {
      sqlite3_finalize(s_);
      s_ = o.s_;
      o.s_ = nullptr;
    }
    return *this;
  }
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;

  sqlite3_stmt* get() const { return s_; }
  explicit operator bool() const { return s_ != nullptr; }

  // Binders return the SQLite result code. Text and blobs are bound without a copy: the bytes
  // must stay alive until the statement is reset.
  int BindText(int i, std::string_view v) {
    return sqlite3_bind_text64(s_, i, v.data() ? v.data() : "", v.size(), SQLITE_STATIC, SQLITE_UTF8);
  }
  // An empty view binds a zero-length blob, never null.
  int BindBlob(int i, std::string_view v) {
    return sqlite3_bind_blob64(s_, i, v.data() ? v.data() : "", v.size(), SQLITE_STATIC);
  }
  int BindInt(int i, int64_t v) { return sqlite3_bind_int64(s_, i, v); }
  int BindNull(int i) { return sqlite3_bind_null(s_, i); }

  int Step() { return sqlite3_step(s_); }
  // Ends a read or a write so the statement holds no lock and can run again.
  void Reset() { sqlite3_reset(s_); }

  bool IsNull(int col) const { return sqlite3_column_type(s_, col) == SQLITE_NULL; }
  int Type(int col) const { return sqlite3_column_type(s_, col); }
  int64_t Int(int col) const { return sqlite3_column_int64(s_, col); }
  std::string_view Text(int col) const {
    auto p = reinterpret_cast<const char*>(sqlite3_column_text(s_, col));
    return p ? std::string_view(p, size_t(sqlite3_column_bytes(s_, col))) : std::string_view();
  }
  std::string_view Blob(int col) const {
    auto p = static_cast<const char*>(sqlite3_column_blob(s_, col));
    return p ? std::string_view(p, size_t(sqlite3_column_bytes(s_, col))) : std::string_view();
  }
  const char* ColumnName(int col) const { return sqlite3_column_name(s_, col); }

 private:
  sqlite3_stmt* s_ = nullptr;
};

// Resets a statement when the scope ends, so that no read is ever left holding the file.
class ResetGuard {
 public:
  explicit ResetGuard(Stmt& s) : s_(s) {}
  ~ResetGuard() { s_.Reset(); }
  ResetGuard(const ResetGuard&) = delete;
  ResetGuard& operator=(const ResetGuard&) = delete;

 private:
  Stmt& s_;
};

// One database connection; closed when it goes out of scope.
class Db {
 public:
  Db() = default;
  ~Db() { sqlite3_close_v2(db_); }
  Db(Db&& o) noexcept : db_(o.db_) { o.db_ = nullptr; }
  Db& operator=(Db&& o) noexcept {
    if (this != &o) {
      sqlite3_close_v2(db_);
      db_ = o.db_;
      o.db_ = nullptr;
    }
    return *this;
  }
  Db(const Db&) = delete;
  Db& operator=(const Db&) = delete;

  // Opens path with flags through the named VFS (nullptr: the default one). The path is
  // always a file name, never a "file:" URI.
  static base::Result<Db> Open(const std::string& path, int flags, const char* vfs = nullptr);

  sqlite3* get() const { return db_; }
  explicit operator bool() const { return db_ != nullptr; }

  // Runs a script of several statements in order; the first failure stops it.
  base::Status Exec(const char* script);
  // Prepares one statement meant to be kept and reused.
  base::Result<Stmt> Prepare(std::string_view sql);
  base::Error LastError(int rc) const { return MakeError(db_, rc); }
  bool InTransaction() const { return db_ && !sqlite3_get_autocommit(db_); }
  // Closes the connection; every statement must be finalized before.
  base::Status Close();

 private:
  sqlite3* db_ = nullptr;
};

// The store's VFS, registered under a name of its own: the default VFS, except that "now" comes
// from clock when one is given (tests set the time CURRENT_TIMESTAMP writes), and that the
// contiguous writes to a database or its write-ahead log are gathered and reach the file in one
// call before the file is synced, read, locked or measured. Unregistered when destroyed;
// connections using it must be closed first.
class StoreVfs {
 public:
  // clock may be null: the system's time.
  static base::Result<std::unique_ptr<StoreVfs>> Register(const base::Clock* clock);
  ~StoreVfs();

  // While on, the syncs that SQLite makes of the write-ahead log of db (a connection opened
  // through this VFS) only hand the log's gathered writes to the file, which SQLite then takes
  // as synced: the caller syncs the file itself (a LogFile) before it reports anything durable.
  // Only the thread that uses db may call this. False when db has no log of this VFS open.
  static bool DeferLogSyncs(sqlite3* db, bool on);

  // The write-ahead log of a database, opened on its own through the VFS this one wraps, so that
  // a thread of the caller's can sync what every connection has written to it.
  class LogFile {
   public:
    ~LogFile();
    LogFile(const LogFile&) = delete;
    LogFile& operator=(const LogFile&) = delete;
    // Flushes the log's writes so far to the disk; the SQLite result code of the sync.
    int Sync();

   private:
    friend class StoreVfs;
    LogFile() = default;
    std::string path_;
    std::unique_ptr<char[]> mem_;
    sqlite3_file* file_ = nullptr;
  };
  // Opens the log of the database at dbPath (the name SQLite reports for it), which must exist.
  base::Result<std::unique_ptr<LogFile>> OpenLog(const std::string& dbPath) const;
  StoreVfs(const StoreVfs&) = delete;
  StoreVfs& operator=(const StoreVfs&) = delete;

  const char* Name() const { return name_.c_str(); }

  struct Shim;

 private:
  StoreVfs() = default;
  std::string name_;
  std::unique_ptr<Shim> shim_;
};

}  // namespace relay::sqlite
