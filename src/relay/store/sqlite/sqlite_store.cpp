// SQLiteStore: the queue, dead-letter and daily-counter operations. Reads take a reading
// connection in turn; writes go through the group-commit writer, each as a body of statements it
// runs on the writing connection.
#include "relay/store/sqlite/sqlite_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <limits>

#include "base/fs.h"
#include "relay/store/sqlite/sqlite.h"
#include "relay/store/sqlite/store_backup.h"
#include "relay/store/sqlite/store_checkpoint.h"
#include "relay/store/sqlite/store_conn.h"
#include "relay/store/sqlite/store_lock.h"
#include "relay/store/sqlite/store_rows.h"
#include "relay/store/sqlite/store_sql.h"
#include "relay/store/sqlite/store_writer.h"
#include "relay/store/time_text.h"

namespace relay {

using storage::Conn;
using storage::Count;
using storage::WriteOp;

struct SQLiteStore::Impl {
  // Keeps every other process off the file from before the first statement until the last
  // connection has closed (declared first, so it also goes last on a failed open).
  storage::FileLock lock;
  const base::Clock* clock = nullptr;
  std::unique_ptr<sqlite::StoreVfs> vfs;  // outlives the connection
  Conn conn;                              // the writer's; also Ping
  // Reads run on connections of their own: WAL lets them read while a group commit holds the
  // writer's connection through its sync, so a listing or a count over a long queue never holds
  // up the intake's commits. Readiness has one to itself, so that it waits behind no listing.
  Conn reader;
  Conn readyConn;                      // readiness alone
  storage::Checkpointer checkpointer;  // copies the log into the database off the commits
  storage::Writer writer{conn, *clock};
  std::string path;

  // Whether delivery is paused, as last committed; pauseMu orders the changes, so that the
  // flag in memory ends as the last committed one.
  std::atomic<bool> paused{false};
  base::Mutex pauseMu;

  // Backups in progress use the VFS on connections of their own: the store closes after them.
  base::Mutex backupMu;
  base::CondVar backupCv;
  int backups GUARDED_BY(backupMu) = 0;
  bool closing GUARDED_BY(backupMu) = false;

  explicit Impl(const base::Clock* c) : clock(c) {}

  std::array<Conn*, 2> readers() { return {&reader, &readyConn}; }

  base::Status close() {
    {
      // A backup stops soon after its context ends; the server's shutdown ends the contexts of
      // the requests it gives up.
      base::MutexLock lk(backupMu);
      closing = true;
      while (backups != 0) backupCv.Wait(backupMu);
    }
    for (Conn* r : readers()) {
      base::MutexLock lk(r->mu);
      if (!r->ClosedLocked()) {
        r->MarkClosedLocked();
        r->AwaitFreeLocked();
      }
    }
    {
      base::MutexLock lk(conn.mu);
      if (conn.ClosedLocked()) return base::Ok();
      conn.MarkClosedLocked();
      writer.WakeForCloseLocked();
      conn.AwaitFreeLocked();
    }
    // The writer fails what is still queued before it ends; the commits it made are synced and
    // answered before the connections close.
    writer.Join();
    writer.StopSyncs();
    base::Status rs = base::Ok();
    for (Conn* r : readers())
      if (auto c = r->CloseDb(); !c && rs) rs = c;
    checkpointer.Stop();
    // The last connection to close copies the rest of the log and removes it.
    auto s = conn.CloseDb();
    if (s && !rs) s = rs;
    // A connection that failed to close may still use the VFS, which then has to stay.
    if (!s) (void)vfs.release();
    vfs.reset();
    lock.Release();
    return s;
  }
};

namespace {

using Impl = SQLiteStore::Impl;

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

base::Status execWithId(Conn& c, sqlite::Stmt& st, int64_t id) {
  if (int rc = st.BindInt(1, id); rc != SQLITE_OK) return base::Fail(c.BindError(rc));
  return c.Exec(st);
}

// Binds a text, or null when there is none.
int bindOptText(sqlite::Stmt& st, int i, const std::optional<std::string>& v) {
  return v ? st.BindText(i, *v) : st.BindNull(i);
}

// The dead letters with an id above `after`, as moves: what one transaction just inserted.
base::Status collectMoves(Conn& c, int64_t after, std::vector<MovedMessage>& out) {
  sqlite::Stmt& st = c.st.deadSince;
  sqlite::ResetGuard reset(st);
  if (int rc = st.BindInt(1, after); rc != SQLITE_OK) return base::Fail(c.BindError(rc));
  for (;;) {
    int rc = st.Step();
    if (rc == SQLITE_DONE) return base::Ok();
    if (rc != SQLITE_ROW) return base::Fail(c.StmtError(rc));
    out.push_back({st.Int(1), st.Int(0)});
  }
}

// The highest dead-letter id now, so that collectMoves finds what follows.
base::Result<int64_t> maxDeadId(Conn& c) {
  sqlite::Stmt& st = c.st.maxDeadId;
  sqlite::ResetGuard reset(st);
  int rc = st.Step();
  if (rc != SQLITE_ROW) return base::Fail(c.StmtError(rc));
  return st.Int(0);
}

// The messages a query yields, with its parameters bound already; prefix wraps a failure of the
// query itself.
base::Result<std::vector<Message>> scanMessages(Conn& c, sqlite::Stmt& st,
                                                const char* prefix = "failed to get pending messages") {
  std::vector<Message> out;
  for (bool first = true;; first = false) {
    int rc = st.Step();
    if (rc == SQLITE_DONE) return out;
    if (rc != SQLITE_ROW) {
      base::Error e = c.StmtError(rc);
      if (first) return base::FailWrap(prefix, e);
      return base::Fail(std::move(e));
    }
    auto m = storage::ScanMessage(st);
    if (!m) return base::FailWrap("failed to scan message", m.error());
    out.push_back(std::move(*m));
  }
}

base::Result<std::vector<DeadLetter>> scanDeadLetters(Conn& c, sqlite::Stmt& st) {
  std::vector<DeadLetter> out;
  for (;;) {
    int rc = st.Step();
    if (rc == SQLITE_DONE) return out;
    if (rc != SQLITE_ROW) return base::Fail(c.StmtError(rc));
    auto d = storage::ScanDeadLetter(st);
    if (!d) return base::Fail(d.error());
    out.push_back(std::move(*d));
  }
}

// The text key of a row, read by id: its time column, when there is such a row.
base::Result<std::optional<std::string>> keyOf(Conn& c, sqlite::Stmt& st, int64_t id) {
  sqlite::ResetGuard reset(st);
  if (int rc = st.BindInt(1, id); rc != SQLITE_OK) return base::Fail(c.BindError(rc));
  int rc = st.Step();
  if (rc == SQLITE_DONE) return std::optional<std::string>();
  if (rc != SQLITE_ROW) return base::Fail(c.StmtError(rc));
  if (st.IsNull(0)) return std::optional<std::string>();
  return std::optional<std::string>(std::string(st.Text(0)));
}

// The stored time text that compares with a whole-second column as the instant t does: a
// moment within a second lies after that second's text, so it rounds up.
std::string storedCeil(base::SystemTime t) {
  // Not past the last whole second an instant holds.
  constexpr auto last = std::chrono::floor<std::chrono::seconds>(base::SystemTime::max());
  if (t > last) t = last;
  return base::FormatUTCSeconds(std::chrono::ceil<std::chrono::seconds>(t));
}

// Inserts one message and returns its id.
base::Result<int64_t> insertMessage(Conn& c, const Message& m) {
  sqlite::Stmt& st = c.st.enqueue;
  int rc = st.BindText(1, m.ContentType);
  if (rc == SQLITE_OK) rc = st.BindText(2, m.SOAPAction);
  if (rc == SQLITE_OK) rc = st.BindBlob(3, m.Body);
  if (rc == SQLITE_OK) rc = st.BindInt(4, int64_t(m.Body.size()));
  if (rc == SQLITE_OK) rc = st.BindText(5, m.RemoteAddr);
  if (rc == SQLITE_OK) rc = st.BindText(6, m.Signature);
  if (rc != SQLITE_OK) return base::FailWrap("failed to enqueue message", c.BindError(rc));
  if (auto r = c.Exec(st); !r) return base::FailWrap("failed to enqueue message", r.error());
  return c.LastInsertId();
}

constexpr const char* kEnqueuePrefix = "failed to enqueue message";

// An Enqueue whose caller does not wait: owns the message, and its body refers to it.
struct AsyncEnqueue : WriteOp {
  AsyncEnqueue(const base::Context& c, Message m, Store::EnqueueDone d)
      : WriteOp(ctx, kEnqueuePrefix, false, int64_t(m.Body.size()), body),
        ctx(c),
        msg(std::move(m)),
        done(std::move(d)) {}

  // Hands the outcome to the callback and frees the operation.
  static void Finish(WriteOp* op) {
    auto* a = static_cast<AsyncEnqueue*>(op);
    base::Result<int64_t> r = a->Err() ? base::Result<int64_t>(base::Fail(*a->Err())) : a->id;
    Store::EnqueueDone cb = std::move(a->done);
    delete a;
    cb(std::move(r));
  }

  base::Context ctx;
  Message msg;
  Store::EnqueueDone done;
  int64_t id = 0;
  std::function<base::Result<Count>(Conn&)> body = [this](Conn& c) -> base::Result<Count> {
    auto r = insertMessage(c, msg);
    if (!r) return base::Fail(r.error());
    id = *r;
    return Count{storage::kReceived, 1};
  };
};

// The stored pause, read once at open.
base::Result<bool> readPaused(Conn& c) {
  sqlite::Stmt& st = c.st.getSetting;
  sqlite::ResetGuard reset(st);
  if (int rc = st.BindText(1, "delivery_paused"); rc != SQLITE_OK) return base::Fail(c.BindError(rc));
  int rc = st.Step();
  if (rc == SQLITE_DONE) return false;
  if (rc != SQLITE_ROW) return base::Fail(c.StmtError(rc));
  return st.Text(0) == "1";
}

// A MarkSuccess whose caller does not wait.
struct AsyncMark : WriteOp {
  AsyncMark(const base::Context& c, int64_t i, Store::MarkDone d)
      : WriteOp(ctx, nullptr, false, 0, body), ctx(c), id(i), done(std::move(d)) {}

  static void Finish(WriteOp* op) {
    auto* a = static_cast<AsyncMark*>(op);
    base::Status s = a->Err() ? base::Status(base::Fail(*a->Err())) : base::Ok();
    Store::MarkDone cb = std::move(a->done);
    delete a;
    cb(std::move(s));
  }

  base::Context ctx;
  int64_t id;
  Store::MarkDone done;
  std::function<base::Result<Count>(Conn&)> body = [this](Conn& c) -> base::Result<Count> {
    if (auto r = execWithId(c, c.st.deleteMessage, id); !r) return base::Fail(r.error());
    return Count{storage::kForwarded, 1};
  };
};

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
  return impl_->writer.Commits();
}

size_t SQLiteStore::QueuedWrites() const {
  return impl_->writer.Queued();
}

void SQLiteStore::MarkSuccessAsync(const base::Context& ctx, int64_t id, MarkDone done) {
  impl_->writer.WriteAsync(new AsyncMark(ctx, id, std::move(done)), &AsyncMark::Finish, /*lazy=*/true);
}

void SQLiteStore::EnqueueAsync(const base::Context& ctx, Message m, EnqueueDone done) {
  impl_->writer.WriteAsync(new AsyncEnqueue(ctx, std::move(m), std::move(done)), &AsyncEnqueue::Finish);
}

base::Result<int64_t> SQLiteStore::Enqueue(const base::Context& ctx, const Message& m) {
  int64_t id = 0;
  auto body = [&](Conn& c) -> base::Result<Count> {
    auto r = insertMessage(c, m);
    if (!r) return base::Fail(r.error());
    id = *r;
    return Count{storage::kReceived, 1};
  };
  WriteOp op(ctx, kEnqueuePrefix, false, int64_t(m.Body.size()), body);
  if (auto s = impl_->writer.Write(op); !s) return base::Fail(s.error());
  return id;
}

base::Status SQLiteStore::MarkSuccess(const base::Context& ctx, int64_t id) {
  auto body = [&](Conn& c) -> base::Result<Count> {
    if (auto r = execWithId(c, c.st.deleteMessage, id); !r) return base::Fail(r.error());
    return Count{storage::kForwarded, 1};
  };
  WriteOp op(ctx, nullptr, false, 0, body);
  return impl_->writer.Write(op);
}

base::Status SQLiteStore::MarkFailed(const base::Context& ctx, int64_t id,
                                     const std::optional<base::Error>& failure) {
  std::string text = failure ? failure->Message() : std::string();
  auto body = [&](Conn& c) -> base::Result<Count> {
    sqlite::Stmt& st = c.st.markFailed;
    int rc = st.BindText(1, text);
    if (rc == SQLITE_OK) rc = st.BindInt(2, id);
    if (rc != SQLITE_OK) return base::Fail(c.BindError(rc));
    if (auto r = c.Exec(st); !r) return base::Fail(r.error());
    return Count{storage::kFailed, 1};
  };
  WriteOp op(ctx, nullptr, false, 0, body);
  return impl_->writer.Write(op);
}

base::Status SQLiteStore::DeleteMessage(const base::Context& ctx, int64_t id) {
  auto body = [&](Conn& c) -> base::Result<Count> {
    if (auto r = execWithId(c, c.st.deleteMessage, id); !r) return base::Fail(r.error());
    return Count{};
  };
  WriteOp op(ctx, nullptr, false, 0, body);
  return impl_->writer.Write(op);
}

// Copy and delete run in one transaction and one savepoint: nothing can run between them, so the
// delete takes exactly the rows copied, and a failure of either leaves both tables as they were.
base::Result<int64_t> SQLiteStore::MoveAgedToDead(const base::Context& ctx, base::Duration maxAge,
                                                  std::vector<MovedMessage>* movedOut) {
  const std::string cutoff = base::FormatUTCSeconds(saturatingSub(impl_->clock->Now(), maxAge));
  int64_t moved = 0;
  auto body = [&](Conn& c) -> base::Result<Count> {
    moved = 0;
    int64_t before = 0;
    if (movedOut) {
      movedOut->clear();
      auto m = maxDeadId(c);
      if (!m) return base::FailWrap("failed to move aged messages", m.error());
      before = *m;
    }
    sqlite::Stmt& copy = c.st.moveAged;
    if (int rc = copy.BindText(1, cutoff); rc != SQLITE_OK)
      return base::FailWrap("failed to move aged messages", c.BindError(rc));
    if (auto r = c.Exec(copy); !r) return base::FailWrap("failed to move aged messages", r.error());
    int64_t n = c.Changes();
    if (n == 0) return Count{};
    sqlite::Stmt& del = c.st.deleteAged;
    if (int rc = del.BindText(1, cutoff); rc != SQLITE_OK)
      return base::FailWrap("failed to delete moved messages", c.BindError(rc));
    if (auto r = c.Exec(del); !r) return base::FailWrap("failed to delete moved messages", r.error());
    if (movedOut)
      if (auto r = collectMoves(c, before, *movedOut); !r)
        return base::FailWrap("failed to move aged messages", r.error());
    moved = n;
    return Count{storage::kDeadLettered, n};
  };
  WriteOp op(ctx, "failed to move aged messages", true, 0, body);
  if (auto s = impl_->writer.Write(op); !s) return base::Fail(s.error());
  return moved;
}

// One ordered read of ids and sizes (no bodies), finished before the first move; then a copy and
// a delete per message, all in one savepoint.
base::Result<int64_t> SQLiteStore::MoveOldestToDead(const base::Context& ctx, int64_t bytesToFree,
                                                    std::vector<MovedMessage>* movedOut) {
  int64_t moved = 0;
  auto body = [&](Conn& c) -> base::Result<Count> {
    moved = 0;
    if (movedOut) movedOut->clear();
    std::vector<int64_t> ids;
    {
      sqlite::Stmt& st = c.st.oldestIds;
      sqlite::ResetGuard reset(st);
      int64_t total = 0;
      for (;;) {
        int rc = st.Step();
        if (rc == SQLITE_DONE) break;
        if (rc != SQLITE_ROW) return base::Fail(c.StmtError(rc));
        if (total >= bytesToFree) break;
        auto id = storage::ReadInt(st, 0);
        if (!id) return base::Fail(id.error());
        auto size = storage::ReadInt(st, 1);
        if (!size) return base::Fail(size.error());
        ids.push_back(*id);
        total += *size;
      }
    }
    if (ids.empty()) return Count{};
    for (int64_t id : ids) {
      if (auto r = execWithId(c, c.st.moveOne, id); !r) return base::Fail(r.error());
      if (movedOut && c.Changes() == 1) movedOut->push_back({id, c.LastInsertId()});
      if (auto r = execWithId(c, c.st.deleteMessage, id); !r) return base::Fail(r.error());
    }
    moved = int64_t(ids.size());
    return Count{storage::kDeadLettered, moved};
  };
  WriteOp op(ctx, nullptr, true, 0, body);
  if (auto s = impl_->writer.Write(op); !s) return base::Fail(s.error());
  return moved;
}

// A message moved by hand or after the target rejected it: copy and delete in one savepoint, the
// copy only of a pending row, so that a message delivered or moved meanwhile is not found.
base::Result<std::optional<int64_t>> SQLiteStore::MoveMessageToDead(
    const base::Context& ctx, int64_t id, const std::string& reason,
    const std::optional<base::Error>& failure) {
  std::optional<int64_t> deadId;
  const std::optional<std::string> text =
      failure ? std::optional<std::string>(failure->Message()) : std::nullopt;
  auto body = [&](Conn& c) -> base::Result<Count> {
    deadId.reset();
    sqlite::Stmt& st = c.st.moveMessage;
    int rc = st.BindInt(1, failure ? 1 : 0);
    if (rc == SQLITE_OK) rc = bindOptText(st, 2, text);
    if (rc == SQLITE_OK) rc = st.BindText(3, reason);
    if (rc == SQLITE_OK) rc = st.BindInt(4, id);
    if (rc != SQLITE_OK) return base::Fail(c.BindError(rc));
    if (auto r = c.Exec(st); !r) return base::Fail(r.error());
    if (c.Changes() == 0) return Count{};
    int64_t dead = c.LastInsertId();
    if (auto r = execWithId(c, c.st.deleteMessage, id); !r) return base::Fail(r.error());
    deadId = dead;
    if (failure) return Count{storage::kDeadLettered, 1, storage::kFailed, 1};
    return Count{storage::kDeadLettered, 1};
  };
  WriteOp op(ctx, nullptr, true, 0, body);
  if (auto s = impl_->writer.Write(op); !s) return base::Fail(s.error());
  return deadId;
}

base::Result<int64_t> SQLiteStore::ReplayDeadLetter(const base::Context& ctx, int64_t id) {
  int64_t queueId = 0;
  auto body = [&](Conn& c) -> base::Result<Count> {
    queueId = 0;
    if (auto r = execWithId(c, c.st.replayOne, id); !r) return base::Fail(r.error());
    int64_t made = c.Changes() == 1 ? c.LastInsertId() : 0;
    if (auto r = execWithId(c, c.st.deleteDead, id); !r) return base::Fail(r.error());
    queueId = made;
    return Count{};
  };
  WriteOp op(ctx, nullptr, true, 0, body);
  if (auto s = impl_->writer.Write(op); !s) return base::Fail(s.error());
  return queueId;
}

// One read of the ids the filter takes, then a copy and a delete per dead letter, all in one
// savepoint: every replayed message is paired with the dead letter it came from.
base::Result<int64_t> SQLiteStore::ReplayDeadLetters(const base::Context& ctx, const ReplayFilter& filter,
                                                     std::vector<MovedMessage>* replayed) {
  const std::optional<std::string> since =
      filter.Since ? std::optional<std::string>(storedCeil(*filter.Since)) : std::nullopt;
  const std::optional<std::string> until =
      filter.Until ? std::optional<std::string>(storedCeil(*filter.Until)) : std::nullopt;
  int64_t count = 0;
  auto body = [&](Conn& c) -> base::Result<Count> {
    count = 0;
    if (replayed) replayed->clear();
    std::vector<int64_t> ids;
    {
      sqlite::Stmt& st = c.st.replayIds;
      sqlite::ResetGuard reset(st);
      int rc = bindOptText(st, 1, filter.Reason);
      if (rc == SQLITE_OK) rc = bindOptText(st, 2, since);
      if (rc == SQLITE_OK) rc = bindOptText(st, 3, until);
      if (rc != SQLITE_OK) return base::Fail(c.BindError(rc));
      for (;;) {
        rc = st.Step();
        if (rc == SQLITE_DONE) break;
        if (rc != SQLITE_ROW) return base::Fail(c.StmtError(rc));
        ids.push_back(st.Int(0));
      }
    }
    for (int64_t id : ids) {
      if (auto r = execWithId(c, c.st.replayOne, id); !r) return base::Fail(r.error());
      if (replayed) replayed->push_back({c.LastInsertId(), id});
      if (auto r = execWithId(c, c.st.deleteDead, id); !r) return base::Fail(r.error());
    }
    count = int64_t(ids.size());
    return Count{};
  };
  WriteOp op(ctx, nullptr, true, 0, body);
  if (auto s = impl_->writer.Write(op); !s) return base::Fail(s.error());
  return count;
}

bool SQLiteStore::DeliveryPaused() const {
  return impl_->paused.load();
}

base::Result<bool> SQLiteStore::SetDeliveryPaused(const base::Context& ctx, bool paused) {
  base::MutexLock lk(impl_->pauseMu);
  bool changed = false;
  auto body = [&](Conn& c) -> base::Result<Count> {
    if (auto r = c.Exec(paused ? c.st.pause : c.st.resume); !r) return base::Fail(r.error());
    changed = c.Changes() > 0;
    return Count{};
  };
  WriteOp op(ctx, nullptr, false, 0, body);
  if (auto s = impl_->writer.Write(op); !s) return base::Fail(s.error());
  impl_->paused = paused;
  return changed;
}

base::Result<BackupFile> SQLiteStore::Backup(const base::Context& ctx) {
  {
    base::MutexLock lk(impl_->backupMu);
    if (impl_->closing) return base::Fail(storage::ClosedError());
    ++impl_->backups;
  }
  auto r = storage::BackupDatabase(ctx, impl_->path, impl_->vfs->Name());
  {
    base::MutexLock lk(impl_->backupMu);
    --impl_->backups;
  }
  impl_->backupCv.NotifyAll();
  return r;
}

base::Result<int64_t> SQLiteStore::ReplayAllDeadLetters(const base::Context& ctx) {
  int64_t replayed = 0;
  auto body = [&](Conn& c) -> base::Result<Count> {
    replayed = 0;
    if (auto r = c.Exec(c.st.replayAll); !r) return base::Fail(r.error());
    int64_t n = c.Changes();
    if (n == 0) return Count{};
    if (auto r = c.Exec(c.st.deleteAllDead); !r) return base::Fail(r.error());
    replayed = n;
    return Count{};
  };
  WriteOp op(ctx, nullptr, true, 0, body);
  if (auto s = impl_->writer.Write(op); !s) return base::Fail(s.error());
  return replayed;
}

base::Status SQLiteStore::DeleteDeadLetter(const base::Context& ctx, int64_t id) {
  auto body = [&](Conn& c) -> base::Result<Count> {
    if (auto r = execWithId(c, c.st.deleteDead, id); !r) return base::Fail(r.error());
    return Count{};
  };
  WriteOp op(ctx, nullptr, false, 0, body);
  return impl_->writer.Write(op);
}

base::Result<int64_t> SQLiteStore::PurgeDeadLetters(const base::Context& ctx) {
  int64_t purged = 0;
  auto body = [&](Conn& c) -> base::Result<Count> {
    if (auto r = c.Exec(c.st.deleteAllDead); !r) return base::Fail(r.error());
    purged = c.Changes();
    return Count{};
  };
  WriteOp op(ctx, nullptr, false, 0, body);
  if (auto s = impl_->writer.Write(op); !s) return base::Fail(s.error());
  return purged;
}

// --- reads ---------------------------------------------------------------------------------------

base::Result<std::vector<Message>> SQLiteStore::GetPending(const base::Context& ctx, int64_t limit) {
  Conn& c = impl_->reader;
  return c.With(ctx, "failed to get pending messages", [&]() -> base::Result<std::vector<Message>> {
    sqlite::Stmt& st = c.st.pending;
    sqlite::ResetGuard reset(st);
    if (int rc = st.BindInt(1, limit); rc != SQLITE_OK)
      return base::FailWrap("failed to get pending messages", c.BindError(rc));
    return scanMessages(c, st);
  });
}

base::Result<std::vector<Message>> SQLiteStore::GetPendingAfter(const base::Context& ctx, int64_t afterID,
                                                                int64_t limit) {
  Conn& c = impl_->reader;
  return c.With(ctx, "failed to get pending messages", [&]() -> base::Result<std::vector<Message>> {
    auto key = keyOf(c, c.st.createdAtOf, afterID);
    if (!key) return base::FailWrap("failed to get pending messages", key.error());
    // A message gone since the last page (delivered, moved) no longer says where it stood; ids
    // grow with the arrivals, which is the queue's order but for replayed messages.
    sqlite::Stmt& st = *key ? c.st.pendingAfter : c.st.pendingAfterId;
    sqlite::ResetGuard reset(st);
    int rc = SQLITE_OK, i = 1;
    if (*key) rc = st.BindText(i++, **key);
    if (rc == SQLITE_OK) rc = st.BindInt(i++, afterID);
    if (rc == SQLITE_OK) rc = st.BindInt(i, limit);
    if (rc != SQLITE_OK) return base::FailWrap("failed to get pending messages", c.BindError(rc));
    return scanMessages(c, st);
  });
}

base::Result<std::optional<Message>> SQLiteStore::GetMessage(const base::Context& ctx, int64_t id) {
  Conn& c = impl_->reader;
  return c.With(ctx, "failed to get message", [&]() -> base::Result<std::optional<Message>> {
    sqlite::Stmt& st = c.st.getMessage;
    sqlite::ResetGuard reset(st);
    if (int rc = st.BindInt(1, id); rc != SQLITE_OK)
      return base::FailWrap("failed to get message", c.BindError(rc));
    auto rows = scanMessages(c, st, "failed to get message");
    if (!rows) return base::Fail(rows.error());
    if (rows->empty()) return std::optional<Message>();
    return std::optional<Message>(std::move(rows->front()));
  });
}

base::Result<std::optional<DeadLetter>> SQLiteStore::GetDeadLetter(const base::Context& ctx, int64_t id) {
  Conn& c = impl_->reader;
  return c.With(ctx, nullptr, [&]() -> base::Result<std::optional<DeadLetter>> {
    sqlite::Stmt& st = c.st.getDeadOne;
    sqlite::ResetGuard reset(st);
    if (int rc = st.BindInt(1, id); rc != SQLITE_OK) return base::Fail(c.BindError(rc));
    auto rows = scanDeadLetters(c, st);
    if (!rows) return base::Fail(rows.error());
    if (rows->empty()) return std::optional<DeadLetter>();
    return std::optional<DeadLetter>(std::move(rows->front()));
  });
}

base::Result<std::vector<DeadLetter>> SQLiteStore::GetDeadLettersAfter(const base::Context& ctx,
                                                                       int64_t afterID, int64_t limit) {
  Conn& c = impl_->reader;
  return c.With(ctx, nullptr, [&]() -> base::Result<std::vector<DeadLetter>> {
    auto key = keyOf(c, c.st.movedAtOf, afterID);
    if (!key) return base::Fail(key.error());
    // A dead letter gone since the last page: the ids grow with the moves, newest last.
    sqlite::Stmt& st = *key ? c.st.deadAfter : c.st.deadAfterId;
    sqlite::ResetGuard reset(st);
    int rc = SQLITE_OK, i = 1;
    if (*key) rc = st.BindText(i++, **key);
    if (rc == SQLITE_OK) rc = st.BindInt(i++, afterID);
    if (rc == SQLITE_OK) rc = st.BindInt(i, limit);
    if (rc != SQLITE_OK) return base::Fail(c.BindError(rc));
    return scanDeadLetters(c, st);
  });
}

base::Result<QueueStats> SQLiteStore::GetStats(const base::Context& ctx) {
  Conn& c = impl_->reader;
  const base::Clock& clock = *impl_->clock;
  return c.With(ctx, "failed to count pending", [&]() -> base::Result<QueueStats> {
    // The counts are the writer's running totals as of its last commit: the same figures as the
    // count statements, without reading every pending row to add up its body size.
    storage::Totals t = impl_->writer.CurrentTotals();
    QueueStats q;
    q.Pending = t.pending;
    q.QueueBytes = t.bytes;
    q.Dead = t.dead;
    {
      sqlite::Stmt& st = c.st.oldest;
      sqlite::ResetGuard reset(st);
      int rc = st.Step();
      if (rc == SQLITE_ROW && !st.IsNull(0)) {
        // A value that is not stored time text leaves the age at zero rather than failing the stats.
        if (auto t = storage::ParseTime(st.Text(0), true)) q.OldestAge = base::Elapsed(*t, clock.Now());
      } else if (rc != SQLITE_ROW && rc != SQLITE_DONE) {
        return base::FailWrap("failed to get oldest message", c.StmtError(rc));
      }
    }
    {
      std::string date = base::FormatLocalDate(clock.Now());
      sqlite::Stmt& st = c.st.daily;
      sqlite::ResetGuard reset(st);
      if (int rc = st.BindText(1, date); rc != SQLITE_OK)
        return base::FailWrap("failed to get daily stats", c.BindError(rc));
      int rc = st.Step();
      if (rc == SQLITE_ROW) {
        q.TodayForwarded = st.Int(0);
        q.TodayFailed = st.Int(1);
      } else if (rc != SQLITE_DONE) {
        return base::FailWrap("failed to get daily stats", c.StmtError(rc));
      }
    }
    return q;
  });
}

base::Result<std::vector<DeadLetter>> SQLiteStore::GetDeadLetters(const base::Context& ctx, int64_t limit) {
  Conn& c = impl_->reader;
  return c.With(ctx, nullptr, [&]() -> base::Result<std::vector<DeadLetter>> {
    sqlite::Stmt& st = c.st.getDead;
    sqlite::ResetGuard reset(st);
    if (int rc = st.BindInt(1, limit); rc != SQLITE_OK) return base::Fail(c.BindError(rc));
    return scanDeadLetters(c, st);
  });
}

base::Status SQLiteStore::Ping(const base::Context& ctx) {
  if (auto e = impl_->writer.LogError()) return base::Fail(*e);
  Conn& c = impl_->conn;
  return c.With(ctx, nullptr, [&]() -> base::Status { return c.Exec(c.st.ping); });
}

Readiness SQLiteStore::CheckReady(const base::Context& ctx) {
  Conn& c = impl_->readyConn;
  Readiness r;
  // A log that failed to sync takes no more writes: the store is as good as unreachable.
  if (auto e = impl_->writer.LogError()) {
    r.Reachable = base::Fail(*e);
    return r;
  }
  r.Reachable = c.With(ctx, nullptr, [&]() -> base::Status {
    if (auto s = c.Exec(c.st.ping); !s) return s;
    sqlite::Stmt& st = c.st.countPendingOnly;
    sqlite::ResetGuard reset(st);
    int rc = st.Step();
    if (rc == SQLITE_ROW) {
      r.Pending = st.Int(0);
    } else {
      r.Pending = base::FailWrap("failed to count pending", c.StmtError(rc));
    }
    return base::Ok();
  });
  return r;
}

namespace {

// The directory that holds path: "." for a bare file name.
std::string dirOf(const std::string& path) {
  auto slash = path.rfind('/');
  return slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
}

}  // namespace

base::Result<std::unique_ptr<SQLiteStore>> NewSQLiteStore(const std::string& path, const base::Clock* clock) {
  if (path.empty()) return base::FailWrap("failed to open database", base::Error("empty database path"));
  std::string dir = dirOf(path);
  if (dir != ".") {
    if (auto s = base::MakeDirs(dir); !s)
      return base::FailWrap("failed to create database directory", s.error());
  }
  // SQLite's memory statistics take a process-wide lock on every allocation of every
  // connection; nothing here reads them. Only possible before the library starts: the first
  // store of a process turns them off.
  static const int noMemStatus = sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
  (void)noMemStatus;
  auto impl = std::make_unique<Impl>(clock ? clock : &base::Clock::System());
  // Before SQLite touches the file: a second relay on the same queue would drain it too, and
  // deliveries would no longer be one at a time and in order.
  auto lock = storage::FileLock::Acquire(path);
  if (!lock) return std::unexpected(lock.error());
  impl->lock = std::move(*lock);
  auto vfs = sqlite::StoreVfs::Register(clock);
  if (!vfs) return base::FailWrap("failed to open database", vfs.error());
  impl->vfs = std::move(*vfs);
  const char* vfsName = impl->vfs->Name();
  impl->path = path;
  if (auto s = impl->conn.Open(path, vfsName, true); !s) {
    impl->conn.Abandon();
    return base::FailWrap("failed to migrate database", s.error());
  }
  auto fail = [&](const base::Error& e) {
    impl->checkpointer.Stop();
    for (Conn* r : impl->readers()) r->Abandon();
    impl->conn.Abandon();
    return base::FailWrap("failed to open database", e);
  };
  for (Conn* r : impl->readers())
    if (auto s = r->Open(path, vfsName, false); !s) return fail(s.error());
  if (auto s = impl->checkpointer.Start(path, vfsName); !s) return fail(s.error());
  impl->checkpointer.Attach(impl->conn.Handle());
  // Counting a long queue takes a moment, once; from then on the writer keeps the totals.
  if (auto s = impl->writer.StartTotals(); !s) return fail(s.error());
  auto paused = readPaused(impl->conn);
  if (!paused) return fail(paused.error());
  impl->paused = *paused;
  // What a backup of an earlier run left when that process was killed.
  storage::RemoveStaleBackups(path);
  // The log is synced by the writer's sync thread from here on (store_writer.h).
  auto log = impl->vfs->OpenLog(sqlite3_db_filename(impl->conn.Handle(), "main"));
  if (!log) return fail(log.error());
  if (auto s = impl->writer.StartSyncs(std::move(*log)); !s) return fail(s.error());
  impl->checkpointer.WriterSyncsDeferred();
  // The new file's name must reach the disk too, not only its contents.
  base::SyncDir(dir);
  return std::unique_ptr<SQLiteStore>(new SQLiteStore(std::move(impl)));
}

base::Status CheckSQLiteStore(const std::string& path) {
  if (path.empty()) return base::FailWrap("failed to open database", base::Error("empty database path"));
  auto dirError = [](const std::string& part, int err) {
    return base::FailWrap("failed to create database directory",
                          base::Error("mkdir " + part + ": " + base::ErrnoText(err)));
  };
  // Every element of the directory that exists must be one; the first that does not is made in
  // its parent, and so is everything below it, the file included.
  std::string dir = dirOf(path);
  for (size_t pos = 0; dir != "." && pos != std::string::npos;) {
    pos = dir.find('/', pos + 1);
    std::string part = dir.substr(0, pos);
    if (part.empty()) continue;
    struct stat sb;
    if (::stat(part.c_str(), &sb) == 0) {
      if (!S_ISDIR(sb.st_mode)) return dirError(part, ENOTDIR);
      continue;
    }
    if (errno != ENOENT) return dirError(part, errno);
    if (::access(dirOf(part).c_str(), W_OK | X_OK) != 0) return dirError(part, errno);
    return base::Ok();
  }
  bool dirWritable = ::access(dir.c_str(), W_OK | X_OK) == 0;
  int dirErr = errno;
  struct stat sb;
  if (!dirWritable && ::stat(storage::LockPath(path).c_str(), &sb) != 0)
    return base::FailWrap("failed to lock database",
                          base::Error("open " + storage::LockPath(path) + ": " + base::ErrnoText(dirErr)));
  if (auto s = storage::FileLock::CheckFree(path); !s) return s;
  auto migrateError = [](std::string cause) {
    return base::FailWrap("failed to migrate database", base::Error(cause));
  };
  // SQLite makes the -wal and -shm files beside the database.
  if (!dirWritable) return migrateError("directory " + dir + " is not writable: " + base::ErrnoText(dirErr));
  if (::stat(path.c_str(), &sb) != 0) {
    if (errno == ENOENT) return base::Ok();
    return migrateError("open " + path + ": " + base::ErrnoText(errno));
  }
  if (S_ISDIR(sb.st_mode)) return migrateError("open " + path + ": " + base::ErrnoText(EISDIR));
  if (::access(path.c_str(), R_OK | W_OK) != 0)
    return migrateError("open " + path + ": " + base::ErrnoText(errno));
  if (sb.st_size == 0) return base::Ok();  // SQLite takes an empty file for a new database
  // Read the way SQLite would recognise its file, without opening it through SQLite, which could
  // start a recovery or leave -wal and -shm files behind.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return migrateError("open " + path + ": " + base::ErrnoText(errno));
  char header[16] = {};
  ssize_t n = ::pread(fd, header, sizeof header, 0);
  ::close(fd);
  if (n != ssize_t(sizeof header) || std::memcmp(header, "SQLite format 3", sizeof header) != 0)
    return migrateError("file is not a database (26)");
  return base::Ok();
}

}  // namespace relay
