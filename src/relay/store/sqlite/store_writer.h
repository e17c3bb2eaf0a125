// The store's group-commit writer, after LevelDB's writer queue. Write operations queue up and
// the first in line leads a group: it takes the connection, begins one transaction, runs every
// queued operation in it, adds what they count to the day's counters (one update per counter)
// and commits once. An operation that fails fails alone; the others still commit. Operations
// nobody waits for are led by the writer's thread.
//
// Commits are pipelined: a commit only writes the group's frames to the log, and a sync thread
// of the writer's flushes the log to the disk while the next group runs its statements; each
// operation hears of its success only once a sync that began after its commit has ended. One
// sync covers every commit made before it began. The next group commits when the disk is free
// (no sync running or waiting) or when it is full, so a group holds what arrived during a sync.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <stop_token>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/mutex.h"
#include "relay/store/sqlite/sqlite.h"
#include "relay/store/sqlite/store_conn.h"

namespace relay::storage {

// The pending rows of the queue, their body bytes and the dead letters: what the count
// statements read once the last commit is visible.
struct Totals {
  int64_t pending = 0, bytes = 0, dead = 0;
  Totals& operator+=(const Totals& o) {
    pending += o.pending;
    bytes += o.bytes;
    dead += o.dead;
    return *this;
  }
};

// What an operation adds to today's counters once its group commits.
struct Count {
  int counter = -1;  // a Counter, or -1 for none
  int64_t amount = 0;
  // A second counter, for an operation that is two events at once (a delivery the target
  // rejected for good: a failed attempt and a dead letter).
  int other = -1;
  int64_t otherAmount = 0;
};

// A reference to a callable that it does not own; the callable must outlive it.
template <typename Sig>
class FnRef;
template <typename R, typename... A>
class FnRef<R(A...)> {
 public:
  template <typename F>
  requires(!std::is_same_v<std::remove_cv_t<F>, FnRef>) FnRef(F& f)  // NOLINT: implicit, like a reference
      : obj_(&f), call_([](void* o, A... a) -> R { return (*static_cast<F*>(o))(std::forward<A>(a)...); }) {}
  R operator()(A... a) const { return call_(obj_, std::forward<A>(a)...); }

 private:
  void* obj_;
  R (*call_)(void*, A...);
};

class Writer;

// One write operation, from submission until its outcome is known.
class WriteOp {
 public:
  // The operation's statements, run on the connection inside the group's transaction.
  using Body = FnRef<base::Result<Count>(Conn&)>;
  // Called once with an asynchronous operation whose outcome is known, without the store's lock.
  using Done = void (*)(WriteOp*);

  // prefix wraps the failures around the operation's own statements (its context ending, the
  // store closing, BEGIN or COMMIT failing); multi marks several statements that stand or fall
  // together; bytes is the body size carried, which bounds a group.
  WriteOp(const base::Context& ctx, const char* prefix, bool multi, int64_t bytes, Body body)
      : cancel_(ctx), prefix_(prefix), multi_(multi), bytes_(bytes), body_(body) {}
  WriteOp(const WriteOp&) = delete;
  WriteOp& operator=(const WriteOp&) = delete;

  // The outcome: no error once the operation's group has committed.
  const std::optional<base::Error>& Err() const { return err_; }
  const base::Context& Ctx() const { return *cancel_.ctx; }

 private:
  friend class Writer;
  enum class State { Queued, Taken, Done };

  void fail(base::Error e) { err_ = std::move(e); }
  base::Error wrapped(const base::Error& e) const { return Wrap(prefix_, e); }

  Cancel cancel_;
  const char* const prefix_;
  const bool multi_;
  const int64_t bytes_;
  const Body body_;
  Done done_ = nullptr;  // set for an operation nobody waits for
  bool lazy_ = false;    // may wait for others to gather (Writer::WriteAsync)

  // Written by the leader that runs the operation.
  std::optional<base::Error> err_;
  Count count_;

  // Guarded by the store's lock.
  State state_ = State::Queued;
  WriteOp* prev_ = nullptr;
  WriteOp* next_ = nullptr;
  base::CondVar cv_;  // waits for the connection while leading

  // Bumped for every event a waiting caller must look at; kDoneBit is set, last of all, once a
  // leader has finished the operation and will not touch it again.
  std::atomic<uint32_t> word_{0};
};

class Writer {
 public:
  Writer(Conn& conn, const base::Clock& clock) : conn_(conn), clock_(clock) {}
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  // Queues op and returns once its group has committed (no error) or op has failed.
  base::Status Write(WriteOp& op);
  // Queues op for the writer thread; done(op) runs once op's outcome is known, on the thread
  // that learnt it (this one, before returning, when the store is closed or op's context ended).
  // A lazy op is one whose caller can wait a moment (a delivered message's delete): the writer
  // thread lets such ops gather for up to kLazyGather before it leads them, so that a stream of
  // them costs one group, one sync and one wake-up each time rather than each op.
  void WriteAsync(WriteOp* op, WriteOp::Done done, bool lazy = false);
  static constexpr std::chrono::microseconds kLazyGather{1000};
  static constexpr size_t kLazyOps = 64;  // or until this many are queued

  // Transactions committed so far (one per group).
  uint64_t Commits() const { return commits_.load(std::memory_order_relaxed); }
  // Operations waiting to be taken into a group right now.
  size_t Queued() const;
  // From now on SQLite's syncs of the writer connection's log only write it out, and commits
  // are synced through log by a thread of the writer's. Before the first write.
  base::Status StartSyncs(std::unique_ptr<sqlite::StoreVfs::LogFile> log);
  // After Join: syncs what is still waiting, answers it, ends the sync thread, and lets SQLite
  // sync the log itself again (the connection's last checkpoint at its close).
  void StopSyncs();
  // Syncs of the log made by the sync thread so far.
  uint64_t Syncs() const { return syncs_.load(std::memory_order_relaxed); }
  // The error of a failed sync of the log; from then on every write fails with it, as the disk
  // may have dropped any of the writes made before (a later sync would not say so).
  std::optional<base::Error> LogError() const;

  // Counts the queue on the writer's connection and keeps the totals from then on, through a
  // hook that sees every row the connection inserts, changes or deletes. Before the first write.
  base::Status StartTotals();
  // The totals as of the last commit.
  Totals CurrentTotals() const;

  // With the store's lock held, once the connection is marked closed: wakes every queued
  // operation, which then fails, and the writer thread, which fails the asynchronous ones.
  void WakeForCloseLocked();
  // Waits for the writer thread to end; a call from the writer thread itself (a callback that
  // closes the store) lets it end on its own.
  void Join();

 private:
  void pushLocked(WriteOp& op) REQUIRES(conn_.mu);
  void unlinkLocked(WriteOp& op) REQUIRES(conn_.mu);
  void wakeLeaderLocked() REQUIRES(conn_.mu);
  void writerLoop();
  void syncLoop(std::stop_token st);
  bool waitForDiskOrMore();
  void complete(WriteOp* o, const WriteOp* leader);
  bool lead(WriteOp& op) REQUIRES(conn_.mu);
  bool takeLocked() REQUIRES(conn_.mu);
  bool takeMore();
  void runGroup();
  bool addCounts(const int64_t (&tally)[kCounters]);
  base::Status countTotals(Totals& out);
  bool recountIfChanged(std::optional<Totals>& recounted);
  static void onRowChange(void* self, sqlite3* db, int op, const char* dbName, const char* table,
                          sqlite3_int64, sqlite3_int64);
  static void finish(WriteOp* op);

  Conn& conn_;
  const base::Clock& clock_;
  WriteOp* head_ GUARDED_BY(conn_.mu) = nullptr;  // operations not yet taken into a group
  WriteOp* tail_ GUARDED_BY(conn_.mu) = nullptr;
  size_t queued_ GUARDED_BY(conn_.mu) = 0;
  bool leaderActive_ GUARDED_BY(conn_.mu) = false;  // an operation leads (waits for or uses the connection)
  bool lingering_ GUARDED_BY(conn_.mu) = false;     // the writer thread lets lazy operations gather
  bool urgent_ GUARDED_BY(conn_.mu) = false;        // an operation that may not wait came meanwhile
  base::CondVar writerCv_;  // wakes the writer thread when an asynchronous operation needs a leader
  // Leads groups for operations whose callers do not wait; it ends when the store closes.
  std::jthread writer_ GUARDED_BY(conn_.mu);
  std::vector<WriteOp*> batch_;  // the leader's group; only the leader touches it
  int64_t batchBytes_ = 0;       // body bytes in batch_
  std::atomic<uint64_t> commits_{0};

  // What the row hook has seen of the operation running now; only the leader touches it.
  Totals opDelta_;
  // Another process's commit changes the file's data version; the totals are then counted
  // again inside the next group. Only the leader touches these.
  int64_t dataVersion_ = -1;
  bool recount_ = false;
  mutable base::Mutex totalsMu_;
  Totals totals_ GUARDED_BY(totalsMu_);

  // The sync thread and what it shares with the leaders. log_ is set before the first write.
  std::unique_ptr<sqlite::StoreVfs::LogFile> log_;
  base::CondVar syncCv_;                               // wakes the sync thread, or its stop
  base::CondVar groupCv_;                              // wakes a leader that waits for the disk or more work
  std::vector<WriteOp*> synced_ GUARDED_BY(conn_.mu);  // committed operations waiting for a sync to begin
  bool syncing_ GUARDED_BY(conn_.mu) = false;          // a sync is on the disk
  bool leaderWaiting_ GUARDED_BY(conn_.mu) = false;
  std::optional<base::Error> logErr_ GUARDED_BY(conn_.mu);
  std::atomic<uint64_t> syncs_{0};
  // Under a steady load the callers a sync answers come back at once; a group that committed
  // with the first of them would leave the rest to wait a whole sync more, and groups would
  // alternate between large and small. So a group waits, while the disk is free, until it holds
  // as many operations as the last sync answered, at most half that sync's time (2 ms at most).
  size_t lastAnswered_ GUARDED_BY(conn_.mu) = 0;
  std::chrono::steady_clock::time_point gatherUntil_ GUARDED_BY(conn_.mu){};
  std::jthread syncer_;  // its stop token ends it once nothing waits for a sync
};

}  // namespace relay::storage
