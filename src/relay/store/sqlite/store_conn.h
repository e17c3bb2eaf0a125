// The store's one SQLite connection: opening and configuring it, handing it to readers and
// writers in arrival order, and ending the statement of a caller whose context ends.
#pragma once

#include <atomic>
#include <deque>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/mutex.h"
#include "relay/store/sqlite/sqlite.h"
#include "relay/store/sqlite/store_sql.h"

namespace relay::storage {

// One caller's cancellation: set when its context ends, and read by SQLite's progress and busy
// handlers while the caller's statement runs.
struct Cancel {
  explicit Cancel(const base::Context& c) : ctx(&c) {}
  const base::Context* ctx;
  std::atomic<bool> flag{false};
  // The context's error ("context canceled" once the flag is set without one).
  base::Error err() const;
};

base::Error ClosedError();

// Wraps e with prefix ("prefix: e"), or returns e when there is no prefix.
base::Error Wrap(const char* prefix, const base::Error& e);

class Conn {
 public:
  enum class Wait { Ok, Canceled, Closed };

  // Opens path (through the named VFS when vfs is not null) read-write, creating it; sets WAL,
  // synchronous FULL and the busy handling; migrates the schema when asked (the first
  // connection, before the others prepare statements that need it); prepares the statements.
  base::Status Open(const std::string& path, const char* vfs, bool migrate);

  // Prepares the statements again, after a change to the connection that SQLite weighs when it
  // compiles one (a row hook turns the truncation of a whole table into row deletes).
  base::Status PrepareAgain() { return st.Prepare(db_); }

  // With mu held: waits on cv until the connection is the caller's (Ok), canceled turns true,
  // or the store closes. Waiters are served in arrival order.
  Wait Acquire(base::CondVar& cv, const std::atomic<bool>& canceled) REQUIRES(mu);
  // With mu held: hands the connection to the longest waiter, or frees it.
  void ReleaseLocked() REQUIRES(mu);

  // Runs f holding the connection, waiting for it as long as ctx allows; prefix wraps a failure
  // to get the connection, as it would wrap a failure of the first statement.
  template <typename F>
  auto With(const base::Context& ctx, const char* prefix, F&& f) -> decltype(f());

  // The statement of the connection holder is canceled through c (null: none).
  void SetCurrent(Cancel* c) { current_ = c; }
  // Runs a statement whose rows, if any, are not wanted, and resets it whatever happens.
  base::Status Exec(sqlite::Stmt& s);
  // The error of a failed step: the caller's context error when its end interrupted the statement.
  base::Error StmtError(int rc) const;
  base::Error BindError(int rc) const { return db_.LastError(rc); }
  int64_t Changes() const { return sqlite3_changes64(db_.get()); }
  sqlite3* Handle() const { return db_.get(); }
  int64_t LastInsertId() const { return sqlite3_last_insert_rowid(db_.get()); }
  bool InTransaction() const { return db_.InTransaction(); }
  // Adds amount to one counter of the day's row; any other name does nothing, and the outcome
  // is not reported.
  void IncrementDailyStatBy(std::string_view name, int64_t amount, const std::string& date);

  // With mu held: marks the store closed and wakes every waiter, which then fails.
  void MarkClosedLocked() REQUIRES(mu);
  // With mu held, after MarkClosedLocked: waits until the running statement, if any, has let
  // the connection go; nobody gets it again.
  void AwaitFreeLocked() REQUIRES(mu);
  // Finalizes the statements and closes the database; after AwaitFreeLocked.
  base::Status CloseDb();
  // Closes a connection that failed to open completely.
  void Abandon();

  bool ClosedLocked() const REQUIRES(mu) { return closed_; }

  // The store's one lock: guards the hand-over here and the writer's queue.
  mutable base::Mutex mu;
  Statements st;

 private:
  struct Waiter {
    base::CondVar* cv;
    bool granted = false;  // under mu
  };
  static int progressHandler(void* p);
  static int busyHandler(void* p, int count);

  sqlite::Db db_;
  Cancel* current_ = nullptr;  // only the connection holder touches it
  base::CondVar closeCv_;      // signalled when the connection is let go after close
  bool closed_ GUARDED_BY(mu) = false;
  bool busy_ GUARDED_BY(mu) = false;            // a reader or a writer holds the connection
  std::deque<Waiter*> waiters_ GUARDED_BY(mu);  // served in arrival order
};

template <typename F>
auto Conn::With(const base::Context& ctx, const char* prefix, F&& f) -> decltype(f()) {
  Cancel cancel(ctx);
  base::CondVar cv;
  base::OnDoneGuard guard(ctx, [&] {
    {
      base::MutexLock lk(mu);
      cancel.flag = true;
    }
    cv.NotifyOne();
  });
  {
    base::MutexLock lk(mu);
    Wait w = Acquire(cv, cancel.flag);
    if (w == Wait::Ok && cancel.flag) {
      ReleaseLocked();
      w = Wait::Canceled;
    }
    if (w != Wait::Ok) return std::unexpected(Wrap(prefix, w == Wait::Closed ? ClosedError() : cancel.err()));
  }
  current_ = &cancel;
  auto r = f();
  current_ = nullptr;
  {
    base::MutexLock lk(mu);
    ReleaseLocked();
  }
  return r;
}

}  // namespace relay::storage
