// The group-commit writer: the queue of write operations, leader election, the group's one
// transaction with failures kept to the operation that met them, the queue's running totals, and
// the hand-back of outcomes.
//
// The row hook's declarations are only visible with this switch; Debian's library is built with
// the hook (its session extension needs it).
#define SQLITE_ENABLE_PREUPDATE_HOOK 1
#include "relay/store/sqlite/store_writer.h"

#include <algorithm>
#include <chrono>
#include <cstring>

#include "base/thread_name.h"
#include "relay/store/sqlite/sqlite.h"

namespace relay::storage {

namespace {

// A group stays small enough that its first caller is not kept waiting for long.
constexpr size_t kMaxGroupOps = 1000;
constexpr int64_t kMaxGroupBytes = 16 << 20;

// A waiting caller sleeps on a 32-bit word (std::atomic's wait), which lets woken callers return
// without taking the store's lock again. The leader may wake a caller that has already seen its
// outcome and gone on: libstdc++ wakes a word of this size through its own table of waiters and
// the kernel, by its address alone, and never reads or writes the word itself, just as the futex
// call it stands for. The caller re-checks the word after every wake, so a stray wake costs
// nothing, and a wake with nobody waiting costs no system call.
static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t) &&
              std::atomic<uint32_t>::is_always_lock_free);
#if !defined(__GLIBCXX__)
#error "the wake of a word that may be gone is checked against libstdc++ only"
#endif
constexpr uint32_t kDoneBit = 1u << 31;

// Changes the word so that a waiter sees news; the caller holds the store's lock.
void poke(std::atomic<uint32_t>& word) {
  word.fetch_add(1, std::memory_order_release);
  word.notify_one();
}

}  // namespace

size_t Writer::Queued() const {
  base::MutexLock lk(conn_.mu);
  return queued_;
}

void Writer::pushLocked(WriteOp& op) {
  op.prev_ = tail_;
  op.next_ = nullptr;
  (tail_ ? tail_->next_ : head_) = &op;
  tail_ = &op;
  ++queued_;
  if (leaderWaiting_) groupCv_.NotifyOne();
  if (lingering_ && (!op.lazy_ || queued_ >= kLazyOps)) {
    urgent_ = true;
    writerCv_.NotifyOne();
  }
}

void Writer::unlinkLocked(WriteOp& op) {
  (op.prev_ ? op.prev_->next_ : head_) = op.next_;
  (op.next_ ? op.next_->prev_ : tail_) = op.prev_;
  op.prev_ = op.next_ = nullptr;
  --queued_;
}

void Writer::wakeLeaderLocked() {
  if (leaderActive_ || !head_) return;
  if (head_->done_) {
    writerCv_.NotifyOne();
  } else {
    poke(head_->word_);
  }
}

void Writer::finish(WriteOp* op) {
  op->done_(op);  // op may be gone from here on
}

void Writer::WriteAsync(WriteOp* op, WriteOp::Done done, bool lazy) {
  op->done_ = done;
  op->lazy_ = lazy;
  {
    base::MutexLock lk(conn_.mu);
    if (!conn_.ClosedLocked() && !op->Ctx().Done()) {
      if (!writer_.joinable())
        writer_ = std::jthread([this] {
          base::NameThread("quillet-store");
          writerLoop();
        });
      pushLocked(*op);
      if (!leaderActive_ && head_ == op) writerCv_.NotifyOne();
      return;
    }
    op->fail(op->wrapped(conn_.ClosedLocked() ? ClosedError() : op->cancel_.err()));
  }
  finish(op);
}

// Leads a group whenever an asynchronous operation is first in line and nobody leads; after the
// store closes, fails what is still queued and ends.
void Writer::writerLoop() {
  base::MutexLock lk(conn_.mu);
  for (;;) {
    // Until an asynchronous operation is first in line and nobody leads, or the store closes.
    while (!conn_.ClosedLocked() && (leaderActive_ || !head_ || !head_->done_)) writerCv_.Wait(conn_.mu);
    if (conn_.ClosedLocked()) break;
    if (head_->lazy_ && !urgent_ && queued_ < kLazyOps) {
      // Lazy operations first in line: let more of them (or one that may not wait) come.
      lingering_ = true;
      const auto until = std::chrono::steady_clock::now() + kLazyGather;
      while (!conn_.ClosedLocked() && !urgent_ && writerCv_.WaitUntil(conn_.mu, until)) {
      }
      lingering_ = false;
      urgent_ = true;  // this round has waited its share: lead whatever is first now
      continue;
    }
    urgent_ = false;
    WriteOp& op = *head_;
    // Nobody watches the context of an operation without a waiting caller; it is looked at here.
    if (op.Ctx().Done()) op.cancel_.flag = true;
    if (lead(op)) continue;
    // Still queued: its context ended or the store closed before it ran.
    unlinkLocked(op);
    op.fail(op.wrapped(conn_.ClosedLocked() ? ClosedError() : op.cancel_.err()));
    wakeLeaderLocked();
    lk.Unlock();
    finish(&op);
    lk.Lock();
  }
  std::vector<WriteOp*> left;
  for (WriteOp* o = head_; o;) {
    WriteOp* next = o->next_;
    if (o->done_) {
      unlinkLocked(*o);
      o->fail(o->wrapped(ClosedError()));
      left.push_back(o);
    }
    o = next;
  }
  lk.Unlock();
  for (WriteOp* o : left) finish(o);
}

// The first queued operation finds no leader, takes the connection and commits whatever has
// queued up meanwhile; the others sleep until their group is done.
base::Status Writer::Write(WriteOp& op) {
  base::OnDoneGuard guard(op.Ctx(), [&] {
    {
      base::MutexLock lk(conn_.mu);
      op.cancel_.flag = true;
      op.word_.fetch_add(1, std::memory_order_release);
    }
    // The guard keeps op alive until this callback has returned.
    op.word_.notify_one();
    op.cv_.NotifyOne();
  });
  base::MutexLock lk(conn_.mu);
  if (conn_.ClosedLocked()) return base::Fail(op.wrapped(ClosedError()));
  if (op.cancel_.flag) return base::Fail(op.wrapped(op.cancel_.err()));
  pushLocked(op);
  for (;;) {
    if (op.state_ == WriteOp::State::Queued) {
      if (conn_.ClosedLocked() || op.cancel_.flag) {
        unlinkLocked(op);
        wakeLeaderLocked();
        return base::Fail(op.wrapped(conn_.ClosedLocked() ? ClosedError() : op.cancel_.err()));
      }
      if (!leaderActive_ && head_ == &op) {
        (void)lead(op);  // finished or still queued, the loop looks again
        continue;
      }
    }
    // Taken by a leader, or queued behind one: sleep until something happens to op.
    uint32_t seen = op.word_.load(std::memory_order_acquire);
    lk.Unlock();
    if (seen & kDoneBit) break;  // finished while this thread waited for the lock
    op.word_.wait(seen, std::memory_order_acquire);
    if (op.word_.load(std::memory_order_acquire) & kDoneBit) break;
    lk.Lock();
  }
  if (op.err_) return base::Fail(*op.err_);
  return base::Ok();
}

// Called with the lock held by the operation at the head of the queue. True when op is
// finished; false when it is still queued (its context ended or the store closed before it ran).
bool Writer::lead(WriteOp& op) {
  leaderActive_ = true;
  Conn::Wait w = conn_.Acquire(op.cv_, op.cancel_.flag);
  if (w != Conn::Wait::Ok || op.cancel_.flag) {
    if (w == Conn::Wait::Ok) conn_.ReleaseLocked();
    leaderActive_ = false;
    return false;  // the caller's loop fails op; the next operation leads
  }
  // Take the write lock before taking the group: while another process holds it, queued
  // operations can still leave when their contexts end.
  std::optional<base::Error> beginErr = logErr_;
  conn_.mu.Unlock();
  if (!beginErr) {
    conn_.SetCurrent(&op.cancel_);
    if (auto s = conn_.Exec(conn_.st.begin); !s) beginErr = s.error();
    conn_.SetCurrent(nullptr);
  }
  conn_.mu.Lock();
  if (beginErr && op.cancel_.flag) {
    conn_.ReleaseLocked();
    leaderActive_ = false;
    return false;
  }
  if (conn_.ClosedLocked()) {
    if (!beginErr && conn_.InTransaction()) {
      conn_.mu.Unlock();
      (void)conn_.Exec(conn_.st.rollback);
      conn_.mu.Lock();
    }
    conn_.ReleaseLocked();
    leaderActive_ = false;
    return false;
  }
  batchBytes_ = 0;
  takeLocked();
  if (beginErr) {
    // Every operation in the queue waited for the same lock; they fail together.
    for (WriteOp* o : batch_) o->fail(o->wrapped(*beginErr));
  } else {
    conn_.mu.Unlock();
    runGroup();
    conn_.mu.Lock();
  }
  // Operations that failed hear of it now; the committed ones once a sync covers their commit.
  std::vector<WriteOp*> failed;
  bool handed = false;
  for (WriteOp* o : batch_) {
    o->state_ = WriteOp::State::Done;
    if (o->err_ || !log_) {
      failed.push_back(o);
    } else {
      synced_.push_back(o);
      handed = true;
    }
  }
  batch_.clear();
  if (handed) syncCv_.NotifyOne();
  conn_.ReleaseLocked();
  leaderActive_ = false;
  wakeLeaderLocked();
  // Woken outside the lock, so that the callers do not queue up for it only to return.
  conn_.mu.Unlock();
  for (WriteOp* o : failed) complete(o, &op);
  conn_.mu.Lock();
  return true;
}

// Tells op its outcome: runs its callback, or wakes its caller (the leader's own caller is the
// thread running this and needs no wake).
void Writer::complete(WriteOp* o, const WriteOp* leader) {
  if (o->done_) {
    finish(o);
    return;
  }
  std::atomic<uint32_t>* word = &o->word_;
  word->fetch_or(kDoneBit, std::memory_order_release);  // o may be gone from here on
  if (o != leader) word->notify_one();
}

// Inside a group, once it has run everything queued: while a sync is on the disk (or about to
// go there) a commit would only wait for the next one, so the group takes in what arrives
// meanwhile. True when it took more; false when it should commit now.
bool Writer::waitForDiskOrMore() {
  base::MutexLock lk(conn_.mu);
  for (;;) {
    if (conn_.ClosedLocked()) return false;
    if (takeLocked()) return true;
    if (batch_.size() >= kMaxGroupOps || batchBytes_ >= kMaxGroupBytes) return false;
    if (!log_) return false;
    bool diskFree = !syncing_ && synced_.empty();
    if (diskFree && (batch_.size() >= lastAnswered_ || std::chrono::steady_clock::now() >= gatherUntil_))
      return false;
    leaderWaiting_ = true;
    if (diskFree) {
      groupCv_.WaitUntil(conn_.mu, gatherUntil_);
    } else {
      groupCv_.Wait(conn_.mu);
    }
    leaderWaiting_ = false;
  }
}

base::Status Writer::StartSyncs(std::unique_ptr<sqlite::StoreVfs::LogFile> log) {
  if (!sqlite::StoreVfs::DeferLogSyncs(conn_.Handle(), true))
    return base::Fail("the write-ahead log is not open through the store's VFS");
  base::MutexLock lk(conn_.mu);
  log_ = std::move(log);
  try {
    syncer_ = std::jthread([this](std::stop_token st) {
      base::NameThread("quillet-sync");
      syncLoop(st);
    });
  } catch (const std::system_error& e) {
    log_.reset();
    (void)sqlite::StoreVfs::DeferLogSyncs(conn_.Handle(), false);
    return base::Fail(base::Error(std::string("cannot start the log's sync thread: ") + e.what()));
  }
  return base::Ok();
}

void Writer::StopSyncs() {
  syncer_.request_stop();
  if (syncer_.joinable()) syncer_.join();
  (void)sqlite::StoreVfs::DeferLogSyncs(conn_.Handle(), false);
}

std::optional<base::Error> Writer::LogError() const {
  base::MutexLock lk(conn_.mu);
  return logErr_;
}

// Takes every committed operation that waits, syncs the log once for all of them, and answers
// them. After a failed sync nothing more is synced: every operation still waiting fails too.
void Writer::syncLoop(std::stop_token st) {
  base::WakeOnStop onStop(st, conn_.mu, syncCv_);
  base::MutexLock lk(conn_.mu);
  for (;;) {
    while (synced_.empty() && !st.stop_requested()) syncCv_.Wait(conn_.mu);
    if (synced_.empty()) break;  // stopped, and every commit answered
    std::vector<WriteOp*> round;
    round.swap(synced_);
    syncing_ = true;
    std::optional<base::Error> err = logErr_;
    lk.Unlock();
    auto started = std::chrono::steady_clock::now();
    if (!err) {
      if (int rc = log_->Sync(); rc != SQLITE_OK)
        err = base::Error::Wrap("failed to sync the write-ahead log", sqlite::MakeError(rc, nullptr));
    }
    lk.Lock();
    if (err && !logErr_) logErr_ = err;
    syncing_ = false;
    auto ended = std::chrono::steady_clock::now();
    lastAnswered_ = round.size();
    gatherUntil_ = ended + std::min<std::chrono::steady_clock::duration>((ended - started) / 2,
                                                                         std::chrono::milliseconds(2));
    syncs_.fetch_add(1, std::memory_order_relaxed);
    if (leaderWaiting_) groupCv_.NotifyOne();
    lk.Unlock();
    for (WriteOp* o : round) {
      if (err) o->fail(o->wrapped(*err));
      complete(o, nullptr);
    }
    lk.Lock();
  }
}

// Moves queued operations into the group, within its bounds; true when it took any.
bool Writer::takeLocked() {
  size_t before = batch_.size();
  while (head_ && (batch_.empty() ||
                   (batch_.size() < kMaxGroupOps && batchBytes_ + head_->bytes_ <= kMaxGroupBytes))) {
    WriteOp* o = head_;
    unlinkLocked(*o);
    o->state_ = WriteOp::State::Taken;
    batchBytes_ += o->bytes_;
    batch_.push_back(o);
  }
  return batch_.size() > before;
}

// Operations that arrived while the group ran join it before its commit: the flush is shared by
// more callers, and none of them waits longer than its own statements take.
bool Writer::takeMore() {
  base::MutexLock lk(conn_.mu);
  return !conn_.ClosedLocked() && takeLocked();
}

// Runs the group inside the transaction lead() began (taking in the operations that queue up
// meanwhile), then the day's counters, then one COMMIT. An operation of several statements runs
// in a savepoint of its own; one of a single statement needs none, as SQLite undoes a failed
// statement by itself. A failure that makes SQLite roll back the whole transaction (an
// interrupted write, a full disk, an I/O error) fails only the operation that met it; the others
// run again in a new transaction.
void Writer::runGroup() {
  Statements& st = conn_.st;
  bool inTx = true;
  bool withCounts = true;
  for (;;) {
    if (!inTx) {
      if (std::all_of(batch_.begin(), batch_.end(), [](WriteOp* o) { return o->err_.has_value(); })) return;
      if (auto s = conn_.Exec(st.begin); !s) {
        for (WriteOp* o : batch_)
          if (!o->err_) o->fail(o->wrapped(s.error()));
        return;
      }
      inTx = true;
    }
    bool restart = false;
    int64_t tally[kCounters] = {};
    Totals delta;
    std::optional<Totals> recounted;
    if (!recountIfChanged(recounted)) {
      base::Error e("the queue's totals could not be counted");
      for (WriteOp* o : batch_)
        if (!o->err_) o->fail(o->wrapped(e));
      return;
    }
    for (size_t i = 0;; ++i) {
      if (i >= batch_.size() && !takeMore() && !waitForDiskOrMore()) break;
      WriteOp* o = batch_[i];
      if (o->err_) continue;
      if (o->done_ && !o->cancel_.flag && o->Ctx().Done()) o->cancel_.flag = true;
      if (o->cancel_.flag) {
        o->fail(o->wrapped(o->cancel_.err()));
        continue;
      }
      if (o->multi_) {
        if (auto s = conn_.Exec(st.savepoint); !s) {
          o->fail(o->wrapped(s.error()));
          if (!conn_.InTransaction()) {
            restart = true;
            break;
          }
          continue;
        }
      }
      conn_.SetCurrent(&o->cancel_);
      opDelta_ = {};
      base::Result<Count> r = o->body_(conn_);
      conn_.SetCurrent(nullptr);
      if (!r) {
        o->fail(r.error());
        if (!conn_.InTransaction()) {
          restart = true;
          break;
        }
        if (o->multi_ && (!conn_.Exec(st.rollbackTo) || !conn_.Exec(st.release))) {
          restart = true;
          break;
        }
        continue;
      }
      if (o->multi_) {
        if (auto s = conn_.Exec(st.release); !s) {
          o->fail(o->wrapped(s.error()));
          restart = true;
          break;
        }
      }
      if (r->counter >= 0) tally[r->counter] += r->amount;
      if (r->other >= 0) tally[r->other] += r->otherAmount;
      delta += opDelta_;
    }
    if (!restart && withCounts && !addCounts(tally)) {
      // The counters cost the whole transaction; they are best-effort, the operations are not.
      withCounts = false;
      restart = true;
    }
    if (restart) {
      if (conn_.InTransaction()) (void)conn_.Exec(st.rollback);
      inTx = false;
      continue;
    }
    if (auto s = conn_.Exec(st.commit); !s) {
      if (conn_.InTransaction()) (void)conn_.Exec(st.rollback);
      for (WriteOp* o : batch_)
        if (!o->err_) o->fail(o->wrapped(s.error()));
      return;
    }
    {
      base::MutexLock lk(totalsMu_);
      if (recounted) {
        totals_ = *recounted;
        recount_ = false;
      }
      totals_ += delta;
    }
    commits_.fetch_add(1, std::memory_order_relaxed);
    return;
  }
}

// Adds the group's amounts to today's counters; a failed update (one statement, undone by
// SQLite) costs only itself. False when a failure rolled back the whole transaction.
bool Writer::addCounts(const int64_t (&tally)[kCounters]) {
  std::string date;
  for (int c = 0; c < kCounters; ++c) {
    if (tally[c] == 0) continue;
    if (date.empty()) date = base::FormatLocalDate(clock_.Now());
    conn_.IncrementDailyStatBy(kCounterNames[c], tally[c], date);
    if (!conn_.InTransaction()) return false;
  }
  return true;
}

base::Status Writer::countTotals(Totals& out) {
  {
    sqlite::Stmt& st = conn_.st.countPending;
    sqlite::ResetGuard reset(st);
    int rc = st.Step();
    if (rc != SQLITE_ROW) return base::FailWrap("failed to count pending", conn_.StmtError(rc));
    out.pending = st.Int(0);
    out.bytes = st.Int(1);
  }
  sqlite::Stmt& st = conn_.st.countDead;
  sqlite::ResetGuard reset(st);
  int rc = st.Step();
  if (rc != SQLITE_ROW) return base::FailWrap("failed to count dead letters", conn_.StmtError(rc));
  out.dead = st.Int(0);
  return base::Ok();
}

// The counts and the data version come from one read of the file, so that a commit of another
// process either shows in both or in neither.
base::Status Writer::StartTotals() {
  sqlite3* db = conn_.Handle();
  Totals t;
  if (auto s = conn_.Exec(conn_.st.begin); !s) return s;
  auto s = countTotals(t);
  int64_t version = -1;
  if (s) {
    sqlite::Stmt& st = conn_.st.dataVersion;
    sqlite::ResetGuard reset(st);
    int rc = st.Step();
    if (rc == SQLITE_ROW) {
      version = st.Int(0);
    } else {
      s = base::Fail(conn_.StmtError(rc));
    }
  }
  if (s) s = conn_.Exec(conn_.st.commit);
  if (!s) {
    if (conn_.InTransaction()) (void)conn_.Exec(conn_.st.rollback);
    return s;
  }
  dataVersion_ = version;
  {
    base::MutexLock lk(totalsMu_);
    totals_ = t;
  }
  sqlite3_preupdate_hook(db, &Writer::onRowChange, this);
  // Statements compiled before the hook would empty a table without showing it its rows.
  return conn_.PrepareAgain();
}

Totals Writer::CurrentTotals() const {
  base::MutexLock lk(totalsMu_);
  return totals_;
}

// Called by SQLite before every row that a statement of the writer's connection inserts, changes
// or deletes; a statement or savepoint that is undone later has its rows dropped with the
// operation's delta. Only the queue's pending rows and the dead letters are counted, as the count
// statements count them.
void Writer::onRowChange(void* self, sqlite3* db, int op, const char* dbName, const char* table,
                         sqlite3_int64, sqlite3_int64) {
  auto* w = static_cast<Writer*>(self);
  if (std::strcmp(dbName, "main") != 0) return;
  if (std::strcmp(table, "dead_letters") == 0) {
    if (op == SQLITE_INSERT) ++w->opDelta_.dead;
    if (op == SQLITE_DELETE) --w->opDelta_.dead;
    return;
  }
  if (std::strcmp(table, "queue") != 0) return;
  // Columns of the queue table: body_size is the sixth, status the ninth.
  constexpr int kBodySize = 5, kStatus = 8;
  auto add = [&](bool old, int sign) {
    auto get = old ? &sqlite3_preupdate_old : &sqlite3_preupdate_new;
    sqlite3_value* status = nullptr;
    sqlite3_value* size = nullptr;
    if (get(db, kStatus, &status) != SQLITE_OK || get(db, kBodySize, &size) != SQLITE_OK) {
      w->recount_ = true;  // cannot tell: count again at the next group
      return;
    }
    auto text = reinterpret_cast<const char*>(sqlite3_value_text(status));
    if (!text || std::strcmp(text, "pending") != 0) return;
    w->opDelta_.pending += sign;
    w->opDelta_.bytes += sign * sqlite3_value_int64(size);
  };
  if (op == SQLITE_DELETE || op == SQLITE_UPDATE) add(true, -1);
  if (op == SQLITE_INSERT || op == SQLITE_UPDATE) add(false, 1);
}

// Inside the group's transaction: when another connection has committed since the last look (the
// file's data version moved), or the hook could not read a row, the totals are counted again; the
// count stands once this group commits. False when the count cost the transaction.
bool Writer::recountIfChanged(std::optional<Totals>& recounted) {
  recounted.reset();
  sqlite::Stmt& st = conn_.st.dataVersion;
  int rc;
  int64_t version = -1;
  {
    sqlite::ResetGuard reset(st);
    rc = st.Step();
    if (rc == SQLITE_ROW) version = st.Int(0);
  }
  if (rc != SQLITE_ROW) return conn_.InTransaction();
  if (version != dataVersion_) {
    dataVersion_ = version;
    recount_ = true;
  }
  if (!recount_) return true;
  Totals t;
  if (!countTotals(t)) return conn_.InTransaction();
  recounted = t;
  return true;
}

void Writer::WakeForCloseLocked() {
  // The caller holds the lock of the store's connection, the one this writer was given, which
  // the analysis cannot tell from here.
  conn_.mu.AssertHeld();
  for (WriteOp* o = head_; o; o = o->next_) poke(o->word_);
  writerCv_.NotifyAll();
  groupCv_.NotifyAll();
}

void Writer::Join() {
  std::jthread writer;
  {
    base::MutexLock lk(conn_.mu);
    writer = std::move(writer_);
  }
  if (!writer.joinable()) return;
  if (writer.get_id() == std::this_thread::get_id()) {
    writer.detach();
  } else {
    writer.join();
  }
}

}  // namespace relay::storage
