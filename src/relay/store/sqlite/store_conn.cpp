// The store's connection: fair hand-over between readers and the writer, statement execution
// with the caller's cancellation, and SQLite's busy handling bounded by the caller's context.
#include "relay/store/sqlite/store_conn.h"

#include <algorithm>
#include <chrono>
#include <thread>

namespace relay::storage {

namespace {

constexpr int kBusyTimeoutMs = 5000;

}  // namespace

base::Error Cancel::err() const {
  auto e = ctx->Err();
  return e ? *e : base::Context::CanceledError();
}

base::Error ClosedError() {
  return base::Error("database is closed");
}

base::Error Wrap(const char* prefix, const base::Error& e) {
  return prefix ? base::Error::Wrap(prefix, e) : e;
}

base::Status Conn::Open(const std::string& path, const char* vfs, bool migrate) {
  auto opened = sqlite::Db::Open(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, vfs);
  if (!opened) return base::Fail(opened.error());
  db_ = std::move(*opened);
  sqlite3_busy_handler(db_.get(), &busyHandler, this);
  sqlite3_progress_handler(db_.get(), 1000, &progressHandler, this);
  // Every commit is flushed to the disk (FULL), so a row reported as stored survives a power cut.
  // The store's checkpoint thread takes over the writer's checkpoints (store_checkpoint.h).
  if (auto s = db_.Exec("PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL;"); !s) return s;
  if (migrate)
    if (auto s = Migrate(db_); !s) return s;
  return st.Prepare(db_);
}

Conn::Wait Conn::Acquire(base::CondVar& cv, const std::atomic<bool>& canceled) {
  if (closed_) return Wait::Closed;
  if (canceled) return Wait::Canceled;
  if (!busy_) {
    busy_ = true;
    return Wait::Ok;
  }
  Waiter w{&cv};
  waiters_.push_back(&w);
  while (!w.granted && !canceled && !closed_) cv.Wait(mu);
  if (w.granted) {
    if (closed_) {
      ReleaseLocked();
      return Wait::Closed;
    }
    return Wait::Ok;
  }
  std::erase(waiters_, &w);
  return closed_ ? Wait::Closed : Wait::Canceled;
}

// The connection goes straight to the longest waiter, so that a stream of writers cannot starve
// a reader or the other way round.
void Conn::ReleaseLocked() {
  if (!closed_ && !waiters_.empty()) {
    Waiter* w = waiters_.front();
    waiters_.pop_front();
    w->granted = true;
    w->cv->NotifyOne();
    return;
  }
  busy_ = false;
  if (closed_) closeCv_.NotifyAll();
}

base::Error Conn::StmtError(int rc) const {
  int primary = rc & 0xff;
  if (current_ && current_->flag && (primary == SQLITE_INTERRUPT || primary == SQLITE_BUSY))
    return current_->err();
  return db_.LastError(rc);
}

base::Status Conn::Exec(sqlite::Stmt& s) {
  int rc = s.Step();
  if (rc == SQLITE_DONE || rc == SQLITE_ROW) {
    s.Reset();
    return base::Ok();
  }
  base::Error e = StmtError(rc);
  s.Reset();
  return base::Fail(std::move(e));
}

void Conn::IncrementDailyStatBy(std::string_view name, int64_t amount, const std::string& date) {
  int c = 0;
  while (c < kCounters && name != kCounterNames[c]) ++c;
  if (c == kCounters) return;
  sqlite::Stmt& s = st.increment[c];
  if (s.BindText(1, date) == SQLITE_OK && s.BindInt(2, amount) == SQLITE_OK &&
      s.BindInt(3, amount) == SQLITE_OK) {
    (void)Exec(s);
  }
}

int Conn::progressHandler(void* p) {
  auto* self = static_cast<Conn*>(p);
  return self->current_ && self->current_->flag.load(std::memory_order_relaxed) ? 1 : 0;
}

// Waits for a lock held by another process the way SQLite's own busy time-out does (short sleeps
// growing to 100 ms, 5000 ms in all), but gives up as soon as the caller's context ends.
int Conn::busyHandler(void* p, int count) {
  static constexpr int delays[] = {1, 2, 5, 10, 15, 20, 25, 25, 25, 50, 50, 100};
  static constexpr int totals[] = {0, 1, 3, 8, 18, 33, 53, 78, 103, 128, 178, 228};
  auto* self = static_cast<Conn*>(p);
  if (self->current_ && self->current_->flag) return 0;
  int delay, prior;
  if (count < 12) {
    delay = delays[count];
    prior = totals[count];
  } else {
    delay = 100;
    prior = totals[11] + 100 * (count - 11);
  }
  if (prior + delay > kBusyTimeoutMs) {
    delay = kBusyTimeoutMs - prior;
    if (delay <= 0) return 0;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(delay));
  return 1;
}

void Conn::MarkClosedLocked() {
  closed_ = true;
  for (Waiter* w : waiters_) w->cv->NotifyOne();
}

void Conn::AwaitFreeLocked() {
  // A statement that is running finishes first.
  while (busy_) closeCv_.Wait(mu);
  busy_ = true;  // kept for good: nobody uses the connection again
}

base::Status Conn::CloseDb() {
  st = Statements{};
  return db_.Close();
}

void Conn::Abandon() {
  st = Statements{};
  (void)db_.Close();
}

}  // namespace relay::storage
