// SQLiteStore: the queue, dead-letter and daily-counter operations over one SQLite connection.
// Reads take the connection in turn; writes queue up and one of their callers commits them all.
#include "relay/store.h"

#include <fcntl.h>
#include <linux/futex.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <limits>
#include <mutex>
#include <thread>

#include "relay/sqlite.h"

namespace relay {

namespace {

// Six statements; each creates only what is missing, so reopening an existing file changes nothing.
constexpr const char* kSchema = R"(
-- Pending messages awaiting forward
CREATE TABLE IF NOT EXISTS queue (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    created_at DATETIME DEFAULT CURRENT_TIMESTAMP,
    content_type TEXT,
    soap_action TEXT,
    body BLOB NOT NULL,
    body_size INTEGER NOT NULL,
    remote_addr TEXT,
    signature TEXT,
    status TEXT DEFAULT 'pending',
    attempts INTEGER DEFAULT 0,
    last_attempt DATETIME,
    last_error TEXT
);

CREATE INDEX IF NOT EXISTS idx_queue_status ON queue(status);
CREATE INDEX IF NOT EXISTS idx_queue_created ON queue(created_at);

-- Dead letter queue (messages that exceeded limits)
CREATE TABLE IF NOT EXISTS dead_letters (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    original_id INTEGER,
    created_at DATETIME,
    moved_at DATETIME DEFAULT CURRENT_TIMESTAMP,
    content_type TEXT,
    soap_action TEXT,
    body BLOB NOT NULL,
    body_size INTEGER NOT NULL,
    remote_addr TEXT,
    attempts INTEGER,
    last_error TEXT,
    reason TEXT
);

CREATE INDEX IF NOT EXISTS idx_dead_moved ON dead_letters(moved_at);

-- Daily stats for metrics
CREATE TABLE IF NOT EXISTS daily_stats (
    date DATE PRIMARY KEY,
    received INTEGER DEFAULT 0,
    forwarded INTEGER DEFAULT 0,
    failed INTEGER DEFAULT 0,
    dead_lettered INTEGER DEFAULT 0
);
)";

constexpr const char* kEnqueueSQL =
    "\n\t\tINSERT INTO queue (content_type, soap_action, body, body_size, remote_addr, signature, status)\n"
    "\t\tVALUES (?, ?, ?, ?, ?, ?, 'pending')\n\t";
constexpr const char* kGetPendingSQL =
    "\n\t\tSELECT id, created_at, content_type, soap_action, body, body_size, remote_addr, signature, "
    "status, "
    "attempts, last_attempt, last_error\n\t\tFROM queue\n\t\tWHERE status = 'pending'\n\t\tORDER BY "
    "created_at ASC, id ASC\n\t\tLIMIT ?\n\t";
constexpr const char* kDeleteMessageSQL = "DELETE FROM queue WHERE id = ?";
constexpr const char* kMarkFailedSQL =
    "\n\t\tUPDATE queue\n\t\tSET status = 'pending', attempts = attempts + 1, last_attempt = "
    "CURRENT_TIMESTAMP, "
    "last_error = ?\n\t\tWHERE id = ?\n\t";
constexpr const char* kCountPendingSQL =
    "SELECT COUNT(*), COALESCE(SUM(body_size), 0) FROM queue WHERE status = 'pending'";
constexpr const char* kCountDeadSQL = "SELECT COUNT(*) FROM dead_letters";
constexpr const char* kOldestSQL = "SELECT MIN(created_at) FROM queue WHERE status = 'pending'";
constexpr const char* kDailySQL =
    "\n\t\tSELECT COALESCE(forwarded, 0), COALESCE(failed, 0) FROM daily_stats WHERE date = ?\n\t";
constexpr const char* kIncrementTemplate =
    "\n\t\tINSERT INTO daily_stats (date, %s) VALUES (?, ?)\n\t\tON CONFLICT(date) DO UPDATE SET %s = %s + "
    "?\n\t";
constexpr const char* kMoveAgedSQL =
    "\n\t\tINSERT INTO dead_letters (original_id, created_at, content_type, soap_action, body, body_size, "
    "remote_addr, attempts, last_error, reason)\n\t\tSELECT id, created_at, content_type, soap_action, body, "
    "body_size, remote_addr, attempts, last_error, 'max_age'\n\t\tFROM queue\n\t\tWHERE created_at < ? AND "
    "status = 'pending'\n\t";
constexpr const char* kDeleteAgedSQL = "DELETE FROM queue WHERE created_at < ? AND status = 'pending'";
constexpr const char* kOldestIdsSQL =
    "\n\t\tSELECT id, body_size FROM queue WHERE status = 'pending' ORDER BY created_at ASC, id ASC\n\t";
constexpr const char* kMoveOneSQL =
    "\n\t\t\tINSERT INTO dead_letters (original_id, created_at, content_type, soap_action, body, body_size, "
    "remote_addr, attempts, last_error, reason)\n\t\t\tSELECT id, created_at, content_type, soap_action, "
    "body, "
    "body_size, remote_addr, attempts, last_error, 'max_bytes'\n\t\t\tFROM queue WHERE id = ?\n\t\t";
constexpr const char* kGetDeadSQL =
    "\n\t\tSELECT id, original_id, created_at, moved_at, content_type, soap_action, body, remote_addr, "
    "attempts, "
    "last_error\n\t\tFROM dead_letters\n\t\tORDER BY moved_at DESC\n\t\tLIMIT ?\n\t";
constexpr const char* kReplayOneSQL =
    "\n\t\tINSERT INTO queue (created_at, content_type, soap_action, body, body_size, remote_addr, "
    "signature, "
    "status, attempts)\n\t\tSELECT created_at, content_type, soap_action, body, body_size, remote_addr, '', "
    "'pending', 0\n\t\tFROM dead_letters WHERE id = ?\n\t";
constexpr const char* kDeleteDeadSQL = "DELETE FROM dead_letters WHERE id = ?";
constexpr const char* kReplayAllSQL =
    "\n\t\tINSERT INTO queue (created_at, content_type, soap_action, body, body_size, remote_addr, "
    "signature, "
    "status, attempts)\n\t\tSELECT created_at, content_type, soap_action, body, body_size, remote_addr, '', "
    "'pending', 0\n\t\tFROM dead_letters\n\t";
constexpr const char* kDeleteAllDeadSQL = "DELETE FROM dead_letters";
constexpr const char* kPingSQL = "select 1";

// The counter columns of daily_stats, the only names a counter update accepts.
enum Counter { kReceived, kForwarded, kFailed, kDeadLettered, kCounters };
constexpr const char* kCounterNames[kCounters] = {"received", "forwarded", "failed", "dead_lettered"};

constexpr int kBusyTimeoutMs = 5000;
// A group stays small enough that its first caller is not kept waiting for long.
constexpr size_t kMaxGroupOps = 1000;
constexpr int64_t kMaxGroupBytes = 16 << 20;

base::Error closedError() {
  return base::Error("database is closed");
}

base::Error wrap(const char* prefix, const base::Error& e) {
  return prefix ? base::Error::Wrap(prefix, e) : e;
}

// Reads a time column. Stored time text is "YYYY-MM-DD HH:MM:SS" in UTC; the reader also takes a
// fraction of the second, "T" for the blank, a trailing "Z", the minutes-only and date-only forms,
// and a full date and time followed by a +hh:mm / -hh:mm offset. storedOnly keeps to the stored
// form with an optional fraction.
std::optional<base::SystemTime> parseTime(std::string_view s, bool storedOnly) {
  auto num = [&](size_t pos, size_t n, int& out) {
    if (pos + n > s.size()) return false;
    int v = 0;
    for (size_t i = pos; i < pos + n; ++i) {
      if (s[i] < '0' || s[i] > '9') return false;
      v = v * 10 + (s[i] - '0');
    }
    out = v;
    return true;
  };
  bool zulu = false;
  if (!storedOnly && s.ends_with('Z')) {
    s.remove_suffix(1);
    zulu = true;
  }
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, sec = 0;
  long nanos = 0;
  int offsetMin = 0;
  if (!num(0, 4, y) || s.size() < 10 || s[4] != '-' || !num(5, 2, mo) || s[7] != '-' || !num(8, 2, d)) {
    return std::nullopt;
  }
  size_t i = 10;
  if (i == s.size()) {
    if (storedOnly) return std::nullopt;
  } else {
    if (!(s[i] == ' ' || (s[i] == 'T' && !storedOnly))) return std::nullopt;
    if (!num(11, 2, h) || s.size() < 14 || s[13] != ':' || !num(14, 2, mi)) return std::nullopt;
    i = 16;
    bool seconds = false;
    if (i < s.size() && s[i] == ':') {
      if (!num(17, 2, sec)) return std::nullopt;
      i = 19;
      seconds = true;
      if (i < s.size() && s[i] == '.') {
        ++i;
        size_t start = i;
        long scale = 100000000;
        while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
          nanos += (s[i] - '0') * scale;
          scale /= 10;
          ++i;
        }
        if (i == start) return std::nullopt;
      }
    } else if (storedOnly) {
      return std::nullopt;
    }
    if (i < s.size()) {
      if (!seconds || storedOnly || zulu || (s[i] != '+' && s[i] != '-')) return std::nullopt;
      int oh = 0, om = 0;
      if (!num(i + 1, 2, oh) || i + 3 >= s.size() || s[i + 3] != ':' || !num(i + 4, 2, om))
        return std::nullopt;
      if (oh > 23 || om > 59) return std::nullopt;
      offsetMin = (oh * 60 + om) * (s[i] == '-' ? -1 : 1);
      i += 6;
    }
    if (i != s.size()) return std::nullopt;
  }
  std::chrono::year_month_day ymd{std::chrono::year(y), std::chrono::month(unsigned(mo)),
                                  std::chrono::day(unsigned(d))};
  if (!ymd.ok() || h > 23 || mi > 59 || sec > 59) return std::nullopt;
  auto t = std::chrono::sys_days(ymd) + std::chrono::hours(h) + std::chrono::minutes(mi) +
           std::chrono::seconds(sec) + std::chrono::nanoseconds(nanos) - std::chrono::minutes(offsetMin);
  return base::SystemTime(std::chrono::duration_cast<base::SystemTime::duration>(t.time_since_epoch()));
}

std::string describe(const sqlite::Stmt& st, int col) {
  switch (st.Type(col)) {
    case SQLITE_NULL: return "NULL";
    case SQLITE_INTEGER: return "integer " + std::to_string(st.Int(col));
    case SQLITE_FLOAT: return "real " + std::to_string(sqlite3_column_double(st.get(), col));
    case SQLITE_BLOB: return "blob";
    default: return base::QuoteForError(st.Text(col));
  }
}

base::Error scanError(const sqlite::Stmt& st, int col, const char* as) {
  return base::Error(std::string("column ") + st.ColumnName(col) + ": cannot read " + describe(st, col) +
                     " as " + as);
}

base::Result<int64_t> readInt(const sqlite::Stmt& st, int col) {
  switch (st.Type(col)) {
    case SQLITE_INTEGER: return st.Int(col);
    case SQLITE_FLOAT: {
      double v = sqlite3_column_double(st.get(), col);
      if (std::trunc(v) == v && std::fabs(v) < 9.0e18) return int64_t(v);
      break;
    }
    case SQLITE_TEXT: {
      auto v = base::ParseInt(st.Text(col));
      if (v) return *v;
      break;
    }
    default: break;
  }
  return base::Fail(scanError(st, col, "integer"));
}

base::Result<std::string> readText(const sqlite::Stmt& st, int col) {
  if (st.IsNull(col)) return base::Fail(scanError(st, col, "text"));
  return std::string(st.Text(col));
}

std::string readOptText(const sqlite::Stmt& st, int col) {
  return st.IsNull(col) ? std::string() : std::string(st.Text(col));
}

base::Result<base::SystemTime> readTime(const sqlite::Stmt& st, int col) {
  int type = st.Type(col);
  if (type == SQLITE_TEXT || type == SQLITE_BLOB) {
    if (auto t = parseTime(st.Text(col), false)) return *t;
  }
  return base::Fail(scanError(st, col, "time"));
}

// now - d without overflow: a cut-off far in the past or future stays a valid instant.
base::SystemTime saturatingSub(base::SystemTime now, base::Duration d) {
  using Rep = base::SystemTime::duration::rep;
  Rep n = now.time_since_epoch().count();
  Rep dd = std::chrono::duration_cast<base::SystemTime::duration>(d).count();
  Rep out;
  if (__builtin_sub_overflow(n, dd, &out))
    out = dd > 0 ? std::numeric_limits<Rep>::min() : std::numeric_limits<Rep>::max();
  // Keep within the years gmtime can print.
  constexpr Rep limit = Rep(200LL * 365 * 86400) * 1000000000LL;
  out = std::clamp(out, -limit, limit);
  return base::SystemTime(base::SystemTime::duration(out));
}

// Creates dir and every missing parent with mode 0755 (before the umask). Directories created
// here are flushed into their parents so that they survive a power cut.
base::Status mkdirAll(const std::string& dir) {
  std::vector<std::string> created;
  size_t pos = 0;
  while (pos != std::string::npos) {
    pos = dir.find('/', pos + 1);
    std::string part = dir.substr(0, pos);
    if (part.empty()) continue;
    struct stat sb;
    if (::stat(part.c_str(), &sb) == 0) {
      if (!S_ISDIR(sb.st_mode)) return base::Fail("mkdir " + part + ": not a directory");
      continue;
    }
    if (::mkdir(part.c_str(), 0755) != 0) {
      int err = errno;
      if (err == EEXIST && ::stat(part.c_str(), &sb) == 0 && S_ISDIR(sb.st_mode)) continue;
      std::string text = std::strerror(err);
      if (!text.empty()) text[0] = char(std::tolower(static_cast<unsigned char>(text[0])));
      return base::Fail("mkdir " + part + ": " + text);
    }
    created.push_back(part);
  }
  for (const auto& d : created) {
    auto slash = d.rfind('/');
    std::string parent = slash == std::string::npos ? "." : (slash == 0 ? "/" : d.substr(0, slash));
    int fd = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
      ::fsync(fd);
      ::close(fd);
    }
  }
  return base::Ok();
}

void syncDir(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    ::fsync(fd);
    ::close(fd);
  }
}

// What a caller waits on: set when its context ends, and read by the progress and busy handlers
// while its statement runs.
struct Cancel {
  explicit Cancel(const base::Context& c) : ctx(&c) {}
  const base::Context* ctx;
  std::atomic<bool> flag{false};
  base::Error err() const {
    auto e = ctx->Err();
    return e ? *e : base::Context::CanceledError();
  }
};

struct ConnWaiter {
  std::condition_variable* cv;
  bool granted = false;
};

enum class Wait { Ok, Canceled, Closed };

// A waiting writer sleeps on a 32-bit word with the futex call. The kernel only hashes the
// address when it wakes a word, so the leader may wake a writer that has already seen its
// result and gone on; the writer re-checks the word after every wake, so a stray wake costs
// nothing. That lets woken writers return without taking the store's lock again.
static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t) &&
              std::atomic<uint32_t>::is_always_lock_free);
constexpr uint32_t kDoneBit = 1u << 31;

void futexWait(std::atomic<uint32_t>& word, uint32_t seen) {
  syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), FUTEX_WAIT_PRIVATE, seen, nullptr, nullptr, 0);
}
void futexWake(std::atomic<uint32_t>* word) {
  syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}
// Changes the word so that a waiter sees news; the caller holds the store's lock.
void poke(std::atomic<uint32_t>& word) {
  word.fetch_add(1, std::memory_order_release);
  futexWake(&word);
}

struct WriteOp;
struct AsyncEnqueue;
using RunFn = base::Status (*)(SQLiteStore::Impl&, WriteOp&);

// One write operation on its caller's stack, from submission until its group has committed.
struct WriteOp {
  WriteOp(const base::Context& ctx, RunFn fn, const char* p) : cancel(ctx), run(fn), prefix(p) {}

  Cancel cancel;
  RunFn run;
  const char* prefix;  // wraps failures that happen before or around the operation's own statements
  bool multi = false;  // runs several statements, which must stand or fall together

  // Inputs.
  const Message* msg = nullptr;
  int64_t id = 0;
  std::string text;
  int64_t bytes = 0;  // body bytes carried, to bound a group

  // Outputs, written by the leader that runs the operation.
  int64_t result = 0;
  int counter = -1;
  int64_t counterAmount = 0;
  bool failed = false;
  bool noCounter = false;
  std::optional<base::Error> err;

  // Guarded by Impl::mu.
  enum class State { Queued, Taken, Done } state = State::Queued;
  WriteOp* prev = nullptr;
  WriteOp* next = nullptr;
  std::condition_variable cv;  // waits for the connection while leading

  // Bumped for every event the waiter must look at; kDoneBit set, last of all, once a leader
  // has finished the operation and will not touch it again.
  std::atomic<uint32_t> word{0};

  // Set when no caller waits for the operation: it lives on the heap and whoever finishes it
  // hands the outcome to its callback (see finishAsync).
  AsyncEnqueue* async = nullptr;
};

base::Status runEnqueue(SQLiteStore::Impl& s, WriteOp& o);

// An Enqueue whose caller does not wait: owns what the operation refers to.
struct AsyncEnqueue {
  AsyncEnqueue(const base::Context& c, Message m, Store::EnqueueDone d)
      : ctx(c), msg(std::move(m)), done(std::move(d)), op(ctx, &runEnqueue, "failed to enqueue message") {
    op.msg = &msg;
    op.bytes = int64_t(msg.Body.size());
    op.async = this;
  }
  base::Context ctx;
  Message msg;
  Store::EnqueueDone done;
  WriteOp op;
};

// Hands an asynchronous operation's outcome to its callback and frees it; called without the
// store's lock, as the callback may do anything.
void finishAsync(AsyncEnqueue* a) {
  base::Result<int64_t> r = a->op.err ? base::Result<int64_t>(base::Fail(*a->op.err)) : a->op.result;
  Store::EnqueueDone done = std::move(a->done);
  delete a;
  done(std::move(r));
}

}  // namespace

struct SQLiteStore::Impl {
  const base::Clock* clock = nullptr;
  std::unique_ptr<sqlite::ClockVfs> vfs;  // outlives db
  sqlite::Db db;

  // Prepared once, reused by every call; only the connection holder touches them.
  struct Stmts {
    sqlite::Stmt begin, commit, rollback, savepoint, release, rollbackTo;
    sqlite::Stmt enqueue, pending, deleteMessage, markFailed, countPending, countDead, oldest, daily;
    sqlite::Stmt increment[kCounters];
    sqlite::Stmt moveAged, deleteAged, oldestIds, moveOne, getDead, replayOne, deleteDead, replayAll,
        deleteAllDead;
    sqlite::Stmt ping;
  } st;

  // The cancel state of the statement running now; only the connection holder touches it.
  Cancel* current = nullptr;

  mutable std::mutex mu;
  std::condition_variable closeCv;      // signalled when the connection is let go after Close
  bool closed = false;                  // guarded by mu
  bool connBusy = false;                // guarded by mu: a reader or a write leader holds the connection
  std::deque<ConnWaiter*> connWaiters;  // guarded by mu: served in arrival order
  WriteOp* head = nullptr;              // guarded by mu: write operations not yet taken into a group
  WriteOp* tail = nullptr;
  size_t queued = 0;
  bool leaderActive = false;  // guarded by mu: an operation is leading (waiting for or using the connection)
  std::condition_variable writerCv;  // wakes the writer when an asynchronous operation needs a leader
  std::thread writer;                // leads groups for operations whose callers do not wait
  std::vector<WriteOp*> batch;       // the leader's group; only the leader touches it
  int64_t batchBytes = 0;            // body bytes in batch
  std::atomic<uint64_t> commits{0};

  // --- connection hand-over -------------------------------------------------------------

  Wait acquireConn(std::unique_lock<std::mutex>& lk, std::condition_variable& cv,
                   const std::atomic<bool>& canceled) {
    if (closed) return Wait::Closed;
    if (canceled) return Wait::Canceled;
    if (!connBusy) {
      connBusy = true;
      return Wait::Ok;
    }
    ConnWaiter w{&cv};
    connWaiters.push_back(&w);
    cv.wait(lk, [&] { return w.granted || canceled || closed; });
    if (w.granted) {
      if (closed) {
        releaseConnLocked();
        return Wait::Closed;
      }
      return Wait::Ok;
    }
    std::erase(connWaiters, &w);
    return closed ? Wait::Closed : Wait::Canceled;
  }

  // Hands the connection straight to the longest waiter, so that a stream of writers cannot
  // starve a reader or the other way round.
  void releaseConnLocked() {
    if (!closed && !connWaiters.empty()) {
      ConnWaiter* w = connWaiters.front();
      connWaiters.pop_front();
      w->granted = true;
      w->cv->notify_one();
      return;
    }
    connBusy = false;
    if (closed) closeCv.notify_all();
  }

  // --- statements -------------------------------------------------------------------------

  // The error of a failed step: the caller's context error when its end interrupted the statement.
  base::Error stmtError(int rc) {
    int primary = rc & 0xff;
    if (current && current->flag && (primary == SQLITE_INTERRUPT || primary == SQLITE_BUSY))
      return current->err();
    return db.LastError(rc);
  }

  // Runs a statement whose rows, if any, are not wanted; it is reset whatever happens.
  base::Status exec(sqlite::Stmt& s) {
    int rc = s.Step();
    if (rc == SQLITE_DONE || rc == SQLITE_ROW) {
      s.Reset();
      return base::Ok();
    }
    base::Error e = stmtError(rc);
    s.Reset();
    return base::Fail(std::move(e));
  }

  base::Status bindFailed(int rc) { return base::Fail(db.LastError(rc)); }

  int64_t changes() const { return sqlite3_changes64(db.get()); }

  static int progressHandler(void* p) {
    auto* self = static_cast<Impl*>(p);
    return self->current && self->current->flag.load(std::memory_order_relaxed) ? 1 : 0;
  }

  // Waits for a lock held by another process the way SQLite's own busy time-out does (short
  // sleeps growing to 100 ms, 5000 ms in all), but gives up as soon as the caller's context ends.
  static int busyHandler(void* p, int count) {
    static constexpr int delays[] = {1, 2, 5, 10, 15, 20, 25, 25, 25, 50, 50, 100};
    static constexpr int totals[] = {0, 1, 3, 8, 18, 33, 53, 78, 103, 128, 178, 228};
    auto* self = static_cast<Impl*>(p);
    if (self->current && self->current->flag) return 0;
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

  // --- reads --------------------------------------------------------------------------------

  // Runs f while holding the connection, waiting for it as long as ctx allows. prefix wraps a
  // failure to get the connection, as it would wrap a failure of the first statement.
  template <typename F>
  auto withConn(const base::Context& ctx, const char* prefix, F&& f) -> decltype(f()) {
    Cancel cancel(ctx);
    std::condition_variable cv;
    base::OnDoneGuard guard(ctx, [&] {
      {
        std::lock_guard lk(mu);
        cancel.flag = true;
      }
      cv.notify_one();
    });
    {
      std::unique_lock lk(mu);
      Wait w = acquireConn(lk, cv, cancel.flag);
      if (w == Wait::Ok && cancel.flag) {
        releaseConnLocked();
        w = Wait::Canceled;
      }
      if (w != Wait::Ok)
        return std::unexpected(wrap(prefix, w == Wait::Closed ? closedError() : cancel.err()));
    }
    current = &cancel;
    auto r = f();
    current = nullptr;
    {
      std::lock_guard lk(mu);
      releaseConnLocked();
    }
    return r;
  }

  // --- the write path -----------------------------------------------------------------------

  void pushLocked(WriteOp& op) {
    op.prev = tail;
    op.next = nullptr;
    (tail ? tail->next : head) = &op;
    tail = &op;
    ++queued;
  }
  void unlinkLocked(WriteOp& op) {
    (op.prev ? op.prev->next : head) = op.next;
    (op.next ? op.next->prev : tail) = op.prev;
    op.prev = op.next = nullptr;
    --queued;
  }
  void wakeLeaderLocked() {
    if (leaderActive || !head) return;
    if (head->async) {
      writerCv.notify_one();
    } else {
      poke(head->word);
    }
  }

  // Queues an operation nobody waits for; the writer thread leads it when no caller does.
  void submitAsync(AsyncEnqueue* a) {
    WriteOp& op = a->op;
    {
      std::unique_lock lk(mu);
      if (!closed && !a->ctx.Done()) {
        if (!writer.joinable()) writer = std::thread([this] { writerLoop(); });
        pushLocked(op);
        if (!leaderActive && head == &op) writerCv.notify_one();
        return;
      }
      op.err = wrap(op.prefix, closed ? closedError() : op.cancel.err());
    }
    finishAsync(a);
  }

  // Leads a group whenever an asynchronous operation is first in line and nobody leads; after
  // Close fails what is still queued and ends.
  void writerLoop() {
    std::unique_lock lk(mu);
    for (;;) {
      writerCv.wait(lk, [&] { return closed || (!leaderActive && head && head->async); });
      if (closed) break;
      WriteOp& op = *head;
      if (op.cancel.ctx->Done()) op.cancel.flag = true;
      if (lead(lk, op)) continue;
      // Still queued: its context ended or the store closed before it ran.
      unlinkLocked(op);
      op.err = wrap(op.prefix, closed ? closedError() : op.cancel.err());
      wakeLeaderLocked();
      lk.unlock();
      finishAsync(op.async);
      lk.lock();
    }
    std::vector<AsyncEnqueue*> left;
    for (WriteOp* o = head; o;) {
      WriteOp* next = o->next;
      if (o->async) {
        unlinkLocked(*o);
        o->err = wrap(o->prefix, closedError());
        left.push_back(o->async);
      }
      o = next;
    }
    lk.unlock();
    for (AsyncEnqueue* a : left) finishAsync(a);
  }

  // Queues op and waits until it is durable or has failed. The first queued operation finds
  // no leader, takes the connection and commits whatever has queued up meanwhile.
  base::Status submit(WriteOp& op) {
    base::OnDoneGuard guard(*op.cancel.ctx, [&] {
      {
        std::lock_guard lk(mu);
        op.cancel.flag = true;
        op.word.fetch_add(1, std::memory_order_release);
      }
      // The guard keeps op alive until this callback has returned.
      futexWake(&op.word);
      op.cv.notify_one();
    });
    std::unique_lock lk(mu);
    if (closed) return base::Fail(wrap(op.prefix, closedError()));
    if (op.cancel.flag) return base::Fail(wrap(op.prefix, op.cancel.err()));
    pushLocked(op);
    for (;;) {
      if (op.state == WriteOp::State::Queued) {
        if (closed || op.cancel.flag) {
          unlinkLocked(op);
          wakeLeaderLocked();
          return base::Fail(wrap(op.prefix, closed ? closedError() : op.cancel.err()));
        }
        if (!leaderActive && head == &op) {
          if (lead(lk, op)) break;
          continue;
        }
      }
      // Taken by a leader, or queued behind one: sleep until something happens to op.
      uint32_t seen = op.word.load(std::memory_order_acquire);
      if (seen & kDoneBit) break;  // finished while this thread waited for the lock
      lk.unlock();
      futexWait(op.word, seen);
      if (op.word.load(std::memory_order_acquire) & kDoneBit) break;
      lk.lock();
    }
    if (op.err) return base::Fail(*op.err);
    return base::Ok();
  }

  // Called with mu held by the operation at the head of the queue. True when op is finished;
  // false when it is still queued (its context ended or the store closed before it ran).
  bool lead(std::unique_lock<std::mutex>& lk, WriteOp& op) {
    leaderActive = true;
    Wait w = acquireConn(lk, op.cv, op.cancel.flag);
    if (w != Wait::Ok || op.cancel.flag) {
      if (w == Wait::Ok) releaseConnLocked();
      leaderActive = false;
      return false;  // the caller's loop fails op; the next operation leads
    }
    // Take the write lock before taking the group: while another process holds it, queued
    // operations can still leave when their contexts end.
    lk.unlock();
    current = &op.cancel;
    std::optional<base::Error> beginErr;
    if (auto s = exec(st.begin); !s) beginErr = s.error();
    current = nullptr;
    lk.lock();
    if (beginErr && op.cancel.flag) {
      releaseConnLocked();
      leaderActive = false;
      return false;
    }
    if (closed) {
      if (!beginErr) {
        lk.unlock();
        (void)exec(st.rollback);
        lk.lock();
      }
      releaseConnLocked();
      leaderActive = false;
      return false;
    }
    batchBytes = 0;
    takeLocked();
    if (beginErr) {
      // Every operation in the queue waited for the same lock; they fail together.
      for (WriteOp* o : batch) {
        o->failed = true;
        o->err = wrap(o->prefix, *beginErr);
      }
    } else {
      lk.unlock();
      runGroup();
      lk.lock();
    }
    std::vector<WriteOp*> finished;
    finished.swap(batch);
    for (WriteOp* o : finished) o->state = WriteOp::State::Done;
    releaseConnLocked();
    leaderActive = false;
    wakeLeaderLocked();
    // Woken outside the lock, so that the writers do not queue up for it only to return.
    lk.unlock();
    for (WriteOp* o : finished) {
      if (o->async) {
        finishAsync(o->async);  // o is gone from here on
        continue;
      }
      if (o == &op) continue;
      std::atomic<uint32_t>* word = &o->word;
      word->fetch_or(kDoneBit, std::memory_order_release);  // o may be gone from here on
      futexWake(word);
    }
    lk.lock();
    return true;
  }

  // Moves queued operations into the group, within its bounds; true when it took any.
  bool takeLocked() {
    size_t before = batch.size();
    while (head &&
           (batch.empty() || (batch.size() < kMaxGroupOps && batchBytes + head->bytes <= kMaxGroupBytes))) {
      WriteOp* o = head;
      unlinkLocked(*o);
      o->state = WriteOp::State::Taken;
      batchBytes += o->bytes;
      batch.push_back(o);
    }
    return batch.size() > before;
  }

  // Operations that arrived while the group ran join it before its commit: the flush is
  // shared by more writers, and none of them waits longer than its own statements take.
  bool takeMore() {
    std::lock_guard lk(mu);
    return !closed && takeLocked();
  }

  void failOp(WriteOp& o, base::Error e) {
    o.failed = true;
    o.err = std::move(e);
  }

  // Runs the group inside the transaction lead() began (taking in the operations that queue up
  // meanwhile), then the day's counters, then one COMMIT. An operation of several statements runs in a
  // savepoint of its own; one of a single statement needs none, as SQLite undoes a failed statement by
  // itself. A failure that makes SQLite roll back the whole transaction (an interrupted write, a full disk,
  // an I/O error) fails only the operation that met it; the others run again in a new transaction.
  void runGroup() {
    bool inTx = true;
    for (;;) {
      if (!inTx) {
        if (std::all_of(batch.begin(), batch.end(), [](WriteOp* o) { return o->failed; })) return;
        if (auto s = exec(st.begin); !s) {
          for (WriteOp* o : batch)
            if (!o->failed) failOp(*o, wrap(o->prefix, s.error()));
          return;
        }
        inTx = true;
      }
      bool restart = false;
      int64_t tally[kCounters] = {};
      for (size_t i = 0; i < batch.size() || takeMore(); ++i) {
        WriteOp* o = batch[i];
        if (o->failed) continue;
        // Nobody watches the context of an operation without a waiting caller; it is looked at here.
        if (o->async && !o->cancel.flag && o->cancel.ctx->Done()) o->cancel.flag = true;
        if (o->cancel.flag) {
          failOp(*o, wrap(o->prefix, o->cancel.err()));
          continue;
        }
        if (o->multi) {
          if (auto s = exec(st.savepoint); !s) {
            failOp(*o, wrap(o->prefix, s.error()));
            if (!db.InTransaction()) {
              restart = true;
              break;
            }
            continue;
          }
        }
        o->result = 0;
        o->counter = -1;
        o->counterAmount = 0;
        current = &o->cancel;
        base::Status s = o->run(*this, *o);
        current = nullptr;
        if (!s) {
          failOp(*o, s.error());
          if (!db.InTransaction()) {
            restart = true;
            break;
          }
          if (o->multi && (!exec(st.rollbackTo) || !exec(st.release))) {
            restart = true;
            break;
          }
          continue;
        }
        if (o->multi) {
          if (auto r = exec(st.release); !r) {
            failOp(*o, wrap(o->prefix, r.error()));
            restart = true;
            break;
          }
        }
        if (o->counter >= 0 && !o->noCounter) tally[o->counter] += o->counterAmount;
      }
      if (!restart && !addCounters(tally)) {
        // The counters cost the whole transaction; they are best-effort, the operations are not.
        for (WriteOp* o : batch) o->noCounter = true;
        restart = true;
      }
      if (restart) {
        if (db.InTransaction()) (void)exec(st.rollback);
        inTx = false;
        continue;
      }
      if (auto s = exec(st.commit); !s) {
        if (db.InTransaction()) (void)exec(st.rollback);
        for (WriteOp* o : batch)
          if (!o->failed) failOp(*o, wrap(o->prefix, s.error()));
        return;
      }
      commits.fetch_add(1, std::memory_order_relaxed);
      return;
    }
  }

  // Adds the group's amounts to today's counters; a failed update (one statement, undone by
  // SQLite) costs only itself. False when a failure rolled back the whole transaction.
  bool addCounters(const int64_t (&tally)[kCounters]) {
    std::string date;
    for (int c = 0; c < kCounters; ++c) {
      if (tally[c] == 0) continue;
      if (date.empty()) date = base::FormatLocalDate(clock->Now());
      incrementDailyStatBy(kCounterNames[c], tally[c], date);
      if (!db.InTransaction()) return false;
    }
    return true;
  }

  // Adds amount to one counter of the day's row. Only the four counter names reach a
  // statement; any other name does nothing. The outcome is not reported.
  void incrementDailyStatBy(std::string_view name, int64_t amount, const std::string& date) {
    int c = 0;
    while (c < kCounters && name != kCounterNames[c]) ++c;
    if (c == kCounters) return;
    sqlite::Stmt& s = st.increment[c];
    if (s.BindText(1, date) == SQLITE_OK && s.BindInt(2, amount) == SQLITE_OK &&
        s.BindInt(3, amount) == SQLITE_OK) {
      (void)exec(s);
    }
  }

  // --- opening and closing -------------------------------------------------------------------

  base::Status migrate(const std::string& path) {
    auto opened = sqlite::Db::Open(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                                   vfs ? vfs->Name() : nullptr);
    if (!opened) return base::Fail(opened.error());
    db = std::move(*opened);
    sqlite3_busy_handler(db.get(), &busyHandler, this);
    sqlite3_progress_handler(db.get(), 1000, &progressHandler, this);
    // Every commit is flushed to the disk (FULL), so a row reported as stored survives a power cut.
    // Checkpoints run inside a commit and sync the database file; a larger log between them folds
    // the many rewrites of the same hot pages (the table's tail, its indexes, the day's counters)
    // into one write each and takes that stall out of most commits.
    if (auto s = db.Exec("PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL; PRAGMA wal_autocheckpoint=4096;"); !s)
      return s;
    if (auto s = db.Exec(kSchema); !s) return s;
    return prepareAll();
  }

  base::Status prepareAll() {
    struct Entry {
      sqlite::Stmt* stmt;
      std::string sql;
    };
    std::vector<Entry> entries = {
        {&st.begin, "BEGIN IMMEDIATE"},
        {&st.commit, "COMMIT"},
        {&st.rollback, "ROLLBACK"},
        {&st.savepoint, "SAVEPOINT op"},
        {&st.release, "RELEASE op"},
        {&st.rollbackTo, "ROLLBACK TO op"},
        {&st.enqueue, kEnqueueSQL},
        {&st.pending, kGetPendingSQL},
        {&st.deleteMessage, kDeleteMessageSQL},
        {&st.markFailed, kMarkFailedSQL},
        {&st.countPending, kCountPendingSQL},
        {&st.countDead, kCountDeadSQL},
        {&st.oldest, kOldestSQL},
        {&st.daily, kDailySQL},
        {&st.moveAged, kMoveAgedSQL},
        {&st.deleteAged, kDeleteAgedSQL},
        {&st.oldestIds, kOldestIdsSQL},
        {&st.moveOne, kMoveOneSQL},
        {&st.getDead, kGetDeadSQL},
        {&st.replayOne, kReplayOneSQL},
        {&st.deleteDead, kDeleteDeadSQL},
        {&st.replayAll, kReplayAllSQL},
        {&st.deleteAllDead, kDeleteAllDeadSQL},
        {&st.ping, kPingSQL},
    };
    for (int c = 0; c < kCounters; ++c) {
      std::string sql = kIncrementTemplate;
      for (size_t p; (p = sql.find("%s")) != std::string::npos;) sql.replace(p, 2, kCounterNames[c]);
      entries.push_back({&st.increment[c], std::move(sql)});
    }
    for (auto& e : entries) {
      auto s = db.Prepare(e.sql);
      if (!s) return base::Fail(s.error());
      *e.stmt = std::move(*s);
    }
    return base::Ok();
  }

  base::Status close() {
    {
      std::unique_lock lk(mu);
      if (closed) return base::Ok();
      closed = true;
      for (ConnWaiter* w : connWaiters) w->cv->notify_one();
      for (WriteOp* o = head; o; o = o->next) poke(o->word);
      writerCv.notify_all();
      // A statement that is running finishes first.
      closeCv.wait(lk, [&] { return !connBusy; });
      connBusy = true;  // kept for good: nobody uses the connection again
    }
    // The writer fails what is still queued before it ends; a callback that closes the store
    // runs on the writer itself, which then ends on its own.
    if (writer.joinable()) {
      if (writer.get_id() == std::this_thread::get_id()) {
        writer.detach();
      } else {
        writer.join();
      }
    }
    st = Stmts{};
    auto s = db.Close();
    // A connection that failed to close may still use the VFS, which then has to stay.
    if (!s) (void)vfs.release();
    vfs.reset();
    return s;
  }
};

namespace {

using Impl = SQLiteStore::Impl;

// --- write operations, run by the leader of a group ------------------------------------------

base::Status runEnqueue(Impl& s, WriteOp& o) {
  const Message& m = *o.msg;
  sqlite::Stmt& st = s.st.enqueue;
  int rc = st.BindText(1, m.ContentType);
  if (rc == SQLITE_OK) rc = st.BindText(2, m.SOAPAction);
  if (rc == SQLITE_OK) rc = st.BindBlob(3, m.Body);
  if (rc == SQLITE_OK) rc = st.BindInt(4, int64_t(m.Body.size()));
  if (rc == SQLITE_OK) rc = st.BindText(5, m.RemoteAddr);
  if (rc == SQLITE_OK) rc = st.BindText(6, m.Signature);
  if (rc != SQLITE_OK) return base::FailWrap("failed to enqueue message", s.db.LastError(rc));
  if (auto r = s.exec(st); !r) return base::FailWrap("failed to enqueue message", r.error());
  o.result = sqlite3_last_insert_rowid(s.db.get());
  o.counter = kReceived;
  o.counterAmount = 1;
  return base::Ok();
}

base::Status execWithId(Impl& s, sqlite::Stmt& st, int64_t id) {
  if (int rc = st.BindInt(1, id); rc != SQLITE_OK) return s.bindFailed(rc);
  return s.exec(st);
}

base::Status runMarkSuccess(Impl& s, WriteOp& o) {
  if (auto r = execWithId(s, s.st.deleteMessage, o.id); !r) return r;
  o.counter = kForwarded;
  o.counterAmount = 1;
  return base::Ok();
}

base::Status runMarkFailed(Impl& s, WriteOp& o) {
  sqlite::Stmt& st = s.st.markFailed;
  int rc = st.BindText(1, o.text);
  if (rc == SQLITE_OK) rc = st.BindInt(2, o.id);
  if (rc != SQLITE_OK) return s.bindFailed(rc);
  if (auto r = s.exec(st); !r) return r;
  o.counter = kFailed;
  o.counterAmount = 1;
  return base::Ok();
}

base::Status runDeleteMessage(Impl& s, WriteOp& o) {
  return execWithId(s, s.st.deleteMessage, o.id);
}

// Copy and delete run in one transaction and one savepoint: nothing can run between them, so the
// delete takes exactly the rows copied, and a failure of either leaves both tables as they were.
base::Status runMoveAged(Impl& s, WriteOp& o) {
  sqlite::Stmt& copy = s.st.moveAged;
  if (int rc = copy.BindText(1, o.text); rc != SQLITE_OK) {
    return base::FailWrap("failed to move aged messages", s.db.LastError(rc));
  }
  if (auto r = s.exec(copy); !r) return base::FailWrap("failed to move aged messages", r.error());
  int64_t n = s.changes();
  if (n == 0) return base::Ok();
  sqlite::Stmt& del = s.st.deleteAged;
  if (int rc = del.BindText(1, o.text); rc != SQLITE_OK) {
    return base::FailWrap("failed to delete moved messages", s.db.LastError(rc));
  }
  if (auto r = s.exec(del); !r) return base::FailWrap("failed to delete moved messages", r.error());
  o.result = n;
  o.counter = kDeadLettered;
  o.counterAmount = n;
  return base::Ok();
}

base::Status runMoveOldest(Impl& s, WriteOp& o) {
  std::vector<int64_t> ids;
  {
    sqlite::Stmt& st = s.st.oldestIds;
    sqlite::ResetGuard reset(st);
    int64_t total = 0;
    for (;;) {
      int rc = st.Step();
      if (rc == SQLITE_DONE) break;
      if (rc != SQLITE_ROW) return base::Fail(s.stmtError(rc));
      if (total >= o.id) break;
      auto id = readInt(st, 0);
      if (!id) return base::Fail(id.error());
      auto size = readInt(st, 1);
      if (!size) return base::Fail(size.error());
      ids.push_back(*id);
      total += *size;
    }
  }
  if (ids.empty()) return base::Ok();
  for (int64_t id : ids) {
    if (auto r = execWithId(s, s.st.moveOne, id); !r) return r;
    if (auto r = execWithId(s, s.st.deleteMessage, id); !r) return r;
  }
  o.result = int64_t(ids.size());
  o.counter = kDeadLettered;
  o.counterAmount = o.result;
  return base::Ok();
}

base::Status runReplayOne(Impl& s, WriteOp& o) {
  if (auto r = execWithId(s, s.st.replayOne, o.id); !r) return r;
  return execWithId(s, s.st.deleteDead, o.id);
}

base::Status runReplayAll(Impl& s, WriteOp& o) {
  if (auto r = s.exec(s.st.replayAll); !r) return r;
  int64_t n = s.changes();
  if (n == 0) return base::Ok();
  if (auto r = s.exec(s.st.deleteAllDead); !r) return r;
  o.result = n;
  return base::Ok();
}

base::Status runDeleteDead(Impl& s, WriteOp& o) {
  return execWithId(s, s.st.deleteDead, o.id);
}

base::Status runPurge(Impl& s, WriteOp& o) {
  if (auto r = s.exec(s.st.deleteAllDead); !r) return r;
  o.result = s.changes();
  return base::Ok();
}

// --- rows ----------------------------------------------------------------------------------------

using TextField = std::pair<int, std::string*>;

base::Result<Message> scanMessage(const sqlite::Stmt& st) {
  Message m;
  auto id = readInt(st, 0);
  if (!id) return base::Fail(id.error());
  m.ID = *id;
  auto created = readTime(st, 1);
  if (!created) return base::Fail(created.error());
  m.CreatedAt = *created;
  for (auto [col, field] : {TextField{2, &m.ContentType}, TextField{3, &m.SOAPAction}}) {
    auto t = readText(st, col);
    if (!t) return base::Fail(t.error());
    *field = std::move(*t);
  }
  m.Body = std::string(st.Blob(4));
  auto size = readInt(st, 5);
  if (!size) return base::Fail(size.error());
  m.BodySize = *size;
  for (auto [col, field] :
       {TextField{6, &m.RemoteAddr}, TextField{7, &m.Signature}, TextField{8, &m.Status}}) {
    auto t = readText(st, col);
    if (!t) return base::Fail(t.error());
    *field = std::move(*t);
  }
  auto attempts = readInt(st, 9);
  if (!attempts) return base::Fail(attempts.error());
  m.Attempts = *attempts;
  if (!st.IsNull(10)) {
    auto t = readTime(st, 10);
    if (!t) return base::Fail(t.error());
    m.LastAttempt = *t;
  }
  m.LastError = readOptText(st, 11);
  return m;
}

base::Result<DeadLetter> scanDeadLetter(const sqlite::Stmt& st) {
  DeadLetter d;
  auto id = readInt(st, 0);
  if (!id) return base::Fail(id.error());
  d.ID = *id;
  if (!st.IsNull(1)) {
    auto orig = readInt(st, 1);
    if (!orig) return base::Fail(orig.error());
    d.OriginalID = *orig;
  }
  auto created = readTime(st, 2);
  if (!created) return base::Fail(created.error());
  d.CreatedAt = *created;
  auto moved = readTime(st, 3);
  if (!moved) return base::Fail(moved.error());
  d.MovedAt = *moved;
  for (auto [col, field] : {TextField{4, &d.ContentType}, TextField{5, &d.SOAPAction}}) {
    auto t = readText(st, col);
    if (!t) return base::Fail(t.error());
    *field = std::move(*t);
  }
  d.Body = std::string(st.Blob(6));
  auto remote = readText(st, 7);
  if (!remote) return base::Fail(remote.error());
  d.RemoteAddr = std::move(*remote);
  auto attempts = readInt(st, 8);
  if (!attempts) return base::Fail(attempts.error());
  d.Attempts = *attempts;
  d.LastError = readOptText(st, 9);
  return d;
}

}  // namespace

// --- SQLiteStore --------------------------------------------------------------------------------

SQLiteStore::SQLiteStore(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

SQLiteStore::~SQLiteStore() {
  if (impl_) (void)impl_->close();
}

base::Status SQLiteStore::Close() {
  return impl_->close();
}

uint64_t SQLiteStore::Commits() const {
  return impl_->commits.load(std::memory_order_relaxed);
}

size_t SQLiteStore::QueuedWrites() const {
  std::lock_guard lk(impl_->mu);
  return impl_->queued;
}

void Store::EnqueueAsync(const base::Context& ctx, Message m, EnqueueDone done) {
  done(Enqueue(ctx, m));
}

void SQLiteStore::EnqueueAsync(const base::Context& ctx, Message m, EnqueueDone done) {
  impl_->submitAsync(new AsyncEnqueue(ctx, std::move(m), std::move(done)));
}

base::Result<int64_t> SQLiteStore::Enqueue(const base::Context& ctx, const Message& m) {
  WriteOp op(ctx, &runEnqueue, "failed to enqueue message");
  op.msg = &m;
  op.bytes = int64_t(m.Body.size());
  if (auto s = impl_->submit(op); !s) return base::Fail(s.error());
  return op.result;
}

base::Status SQLiteStore::MarkSuccess(const base::Context& ctx, int64_t id) {
  WriteOp op(ctx, &runMarkSuccess, nullptr);
  op.id = id;
  return impl_->submit(op);
}

base::Status SQLiteStore::MarkFailed(const base::Context& ctx, int64_t id,
                                     const std::optional<base::Error>& failure) {
  WriteOp op(ctx, &runMarkFailed, nullptr);
  op.id = id;
  if (failure) op.text = failure->Message();
  return impl_->submit(op);
}

base::Status SQLiteStore::DeleteMessage(const base::Context& ctx, int64_t id) {
  WriteOp op(ctx, &runDeleteMessage, nullptr);
  op.id = id;
  return impl_->submit(op);
}

base::Result<int64_t> SQLiteStore::MoveAgedToDead(const base::Context& ctx, base::Duration maxAge) {
  WriteOp op(ctx, &runMoveAged, "failed to move aged messages");
  op.multi = true;
  op.text = base::FormatUTCSeconds(saturatingSub(impl_->clock->Now(), maxAge));
  if (auto s = impl_->submit(op); !s) return base::Fail(s.error());
  return op.result;
}

base::Result<int64_t> SQLiteStore::MoveOldestToDead(const base::Context& ctx, int64_t bytesToFree) {
  WriteOp op(ctx, &runMoveOldest, nullptr);
  op.multi = true;
  op.id = bytesToFree;
  if (auto s = impl_->submit(op); !s) return base::Fail(s.error());
  return op.result;
}

base::Status SQLiteStore::ReplayDeadLetter(const base::Context& ctx, int64_t id) {
  WriteOp op(ctx, &runReplayOne, nullptr);
  op.multi = true;
  op.id = id;
  return impl_->submit(op);
}

base::Result<int64_t> SQLiteStore::ReplayAllDeadLetters(const base::Context& ctx) {
  WriteOp op(ctx, &runReplayAll, nullptr);
  op.multi = true;
  if (auto s = impl_->submit(op); !s) return base::Fail(s.error());
  return op.result;
}

base::Status SQLiteStore::DeleteDeadLetter(const base::Context& ctx, int64_t id) {
  WriteOp op(ctx, &runDeleteDead, nullptr);
  op.id = id;
  return impl_->submit(op);
}

base::Result<int64_t> SQLiteStore::PurgeDeadLetters(const base::Context& ctx) {
  WriteOp op(ctx, &runPurge, nullptr);
  if (auto s = impl_->submit(op); !s) return base::Fail(s.error());
  return op.result;
}

base::Result<std::vector<Message>> SQLiteStore::GetPending(const base::Context& ctx, int64_t limit) {
  Impl& s = *impl_;
  return s.withConn(ctx, "failed to get pending messages", [&]() -> base::Result<std::vector<Message>> {
    sqlite::Stmt& st = s.st.pending;
    sqlite::ResetGuard reset(st);
    if (int rc = st.BindInt(1, limit); rc != SQLITE_OK) {
      return base::FailWrap("failed to get pending messages", s.db.LastError(rc));
    }
    std::vector<Message> out;
    out.reserve(size_t(std::clamp<int64_t>(limit, 0, 64)));
    for (bool first = true;; first = false) {
      int rc = st.Step();
      if (rc == SQLITE_DONE) break;
      if (rc != SQLITE_ROW) {
        base::Error e = s.stmtError(rc);
        if (first) return base::FailWrap("failed to get pending messages", e);
        return base::Fail(std::move(e));
      }
      auto m = scanMessage(st);
      if (!m) return base::FailWrap("failed to scan message", m.error());
      out.push_back(std::move(*m));
    }
    return out;
  });
}

base::Result<QueueStats> SQLiteStore::GetStats(const base::Context& ctx) {
  Impl& s = *impl_;
  return s.withConn(ctx, "failed to count pending", [&]() -> base::Result<QueueStats> {
    QueueStats q;
    {
      sqlite::Stmt& st = s.st.countPending;
      sqlite::ResetGuard reset(st);
      int rc = st.Step();
      if (rc != SQLITE_ROW) return base::FailWrap("failed to count pending", s.stmtError(rc));
      q.Pending = st.Int(0);
      q.QueueBytes = st.Int(1);
    }
    {
      sqlite::Stmt& st = s.st.countDead;
      sqlite::ResetGuard reset(st);
      int rc = st.Step();
      if (rc != SQLITE_ROW) return base::FailWrap("failed to count dead letters", s.stmtError(rc));
      q.Dead = st.Int(0);
    }
    {
      sqlite::Stmt& st = s.st.oldest;
      sqlite::ResetGuard reset(st);
      int rc = st.Step();
      if (rc == SQLITE_ROW && !st.IsNull(0)) {
        // A value that is not stored time text leaves the age at zero rather than failing the stats.
        if (auto t = parseTime(st.Text(0), true)) q.OldestAge = s.clock->Now() - *t;
      } else if (rc != SQLITE_ROW && rc != SQLITE_DONE) {
        return base::FailWrap("failed to get oldest message", s.stmtError(rc));
      }
    }
    {
      std::string date = base::FormatLocalDate(s.clock->Now());
      sqlite::Stmt& st = s.st.daily;
      sqlite::ResetGuard reset(st);
      if (int rc = st.BindText(1, date); rc != SQLITE_OK) {
        return base::FailWrap("failed to get daily stats", s.db.LastError(rc));
      }
      int rc = st.Step();
      if (rc == SQLITE_ROW) {
        q.TodayForwarded = st.Int(0);
        q.TodayFailed = st.Int(1);
      } else if (rc != SQLITE_DONE) {
        return base::FailWrap("failed to get daily stats", s.stmtError(rc));
      }
    }
    return q;
  });
}

base::Result<std::vector<DeadLetter>> SQLiteStore::GetDeadLetters(const base::Context& ctx, int64_t limit) {
  Impl& s = *impl_;
  return s.withConn(ctx, nullptr, [&]() -> base::Result<std::vector<DeadLetter>> {
    sqlite::Stmt& st = s.st.getDead;
    sqlite::ResetGuard reset(st);
    if (int rc = st.BindInt(1, limit); rc != SQLITE_OK) return base::Fail(s.db.LastError(rc));
    std::vector<DeadLetter> out;
    for (;;) {
      int rc = st.Step();
      if (rc == SQLITE_DONE) break;
      if (rc != SQLITE_ROW) return base::Fail(s.stmtError(rc));
      auto d = scanDeadLetter(st);
      if (!d) return base::Fail(d.error());
      out.push_back(std::move(*d));
    }
    return out;
  });
}

base::Status SQLiteStore::Ping(const base::Context& ctx) {
  Impl& s = *impl_;
  return s.withConn(ctx, nullptr, [&]() -> base::Status { return s.exec(s.st.ping); });
}

base::Result<std::unique_ptr<SQLiteStore>> NewSQLiteStore(const std::string& path, const base::Clock* clock) {
  if (path.empty()) return base::FailWrap("failed to open database", base::Error("empty database path"));
  auto slash = path.rfind('/');
  std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
  if (dir != ".") {
    if (auto s = mkdirAll(dir); !s) return base::FailWrap("failed to create database directory", s.error());
  }
  auto impl = std::make_unique<Impl>();
  impl->clock = clock ? clock : &base::Clock::System();
  if (clock) {
    auto vfs = sqlite::ClockVfs::Register(clock);
    if (!vfs) return base::FailWrap("failed to open database", vfs.error());
    impl->vfs = std::move(*vfs);
  }
  if (auto s = impl->migrate(path); !s) {
    impl->st = Impl::Stmts{};
    (void)impl->db.Close();
    return base::FailWrap("failed to migrate database", s.error());
  }
  // The new file's name must reach the disk too, not only its contents.
  syncDir(dir);
  return std::unique_ptr<SQLiteStore>(new SQLiteStore(std::move(impl)));
}

}  // namespace relay
