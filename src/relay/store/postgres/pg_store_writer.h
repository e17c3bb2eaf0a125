// The PostgreSQL store's group-commit writer: write operations queue up, and a few connections,
// each with a thread, commit whatever has queued in one pipelined round trip (BEGIN, each
// operation's statement, the connection's totals and counters, COMMIT). Each operation is told its
// outcome only after the COMMIT has returned; one whose statement fails fails alone.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/mutex.h"
#include "relay/store/postgres/pg.h"
#include "relay/store/postgres/pg_store_conn.h"

namespace relay::pgstore {

// What an operation adds, once its group commits, to the relay's pending totals and today's
// counters; known before it runs (operations whose effects depend on the rows they find keep
// the totals and counters in their own statement).
struct Effects {
  int64_t pending = 0, bytes = 0;
  int64_t received = 0, forwarded = 0, failed = 0;
};

// One write operation, from submission until its outcome is known. It owns what its parameters
// refer to, so that a caller that stops waiting leaves nothing dangling.
struct WriteOp {
  WriteOp(const base::Context& c, const char* p, const pg::Statement& s) : ctx(c), prefix(p), stmt(&s) {}

  base::Context ctx;
  // Wraps every failure of the operation (its statement, its context ending, the store closing,
  // the connection, BEGIN or COMMIT); null leaves them as they are.
  const char* prefix;
  const pg::Statement* stmt;
  // The same statement without the counter it keeps in itself, run in its place when it fails:
  // the counters are best-effort. Null for a statement that keeps no counter.
  const pg::Statement* uncounted = nullptr;
  pg::Params params;
  // Whether the operation may run on any of the writer's connections: true only for one whose
  // statement names no relay's row (its totals and counters are the writer's to add). The others
  // run on the first connection, in the order they were submitted.
  bool anyConnection = false;
  Effects effects;
  int64_t bytes = 0;                 // body bytes carried, which bound a group
  std::string data[6];               // what params refers to
  std::optional<base::Error> err;    // the outcome: set when it failed
  std::optional<pg::Result> result;  // the outcome: the statement's rows once committed
  // Runs once with the outcome, on the writer's thread (or the submitting one when the store is
  // closed or the context has ended already).
  std::move_only_function<void(WriteOp*)> done;
};

// What became of a group: the failure that cost every operation still in it (the connection's,
// BEGIN's, COMMIT's), for the link to look at, and whether a transaction committed.
struct GroupOutcome {
  std::optional<base::Error> groupErr;
  bool committed = false;
};

// Commits the operations on conn in one pipelined transaction, with the relay's totals and
// counters, running the group again without any operation whose statement failed; sets each
// operation's outcome (done is not called).
GroupOutcome CommitGroup(pg::Conn& conn, std::vector<WriteOp*> ops, const std::string& relay,
                         const base::Clock& clock);

class Writer {
 public:
  // The connections: a COMMIT waits for its WAL flush, and a second connection sends the next
  // group meanwhile, so that the flushes follow each other with no round trip in between.
  static constexpr size_t kConnections = 2;

  // relay names this relay's rows of the totals and counters (each connection keeps rows of its
  // own, so that no two of its transactions wait on each other's row lock through a flush); the
  // clock gives their date.
  Writer(const pg::Settings& settings, std::string relay, const base::Clock& clock, base::Logger* logger,
         size_t connections = kConnections);
  ~Writer();
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  // The name of connection i's rows of the totals and counters: the first connection's is the
  // relay's own (the one the operations that name their relay's row use).
  static std::string RowsOf(const std::string& relay, size_t i);

  // Starts the threads; the first link has been opened by the caller.
  void Start();
  // The first connection (before Start: for the store's migration).
  Link& Connection() { return lanes_.front()->link; }

  // Queues op; op->done runs once its outcome is known.
  void Submit(std::shared_ptr<WriteOp> op);
  // Queues op and waits for its outcome, or for op's context to end (the operation may still
  // commit then: the caller is told it failed).
  base::Status Write(const std::shared_ptr<WriteOp>& op);

  // Fails what is still queued and ends the threads once the groups in flight have their outcome.
  void Close();

  // Sets op's failure, wrapped in its prefix.
  static void Fail(WriteOp& op, const base::Error& e);
  // Ends a transaction that a failure or a cancellation left open on the connection.
  static base::Status Rollback(pg::Conn& c);

  // Transactions committed so far (one per group).
  uint64_t Commits() const { return commits_.load(std::memory_order_relaxed); }

 private:
  // One connection and its thread.
  struct Lane {
    Lane(const pg::Settings& settings, std::string name, base::Logger* logger, std::string rows)
        : link(settings, std::move(name), logger), rows(std::move(rows)) {}
    Link link;
    const std::string rows;  // the name of its rows of the totals and counters
    bool busy = false;       // it has taken a group whose outcome is not known yet (under mu_)
    base::CondVar cv;        // wakes it: there is work it may take, or the writer closes
    std::jthread thread;
  };

  void loop(size_t i);
  // Whether lane i may take a group now: it has something to take, and every lane before it has
  // a group in flight (so that a light load stays on the first connection, in one row).
  bool mayTake(size_t i) const REQUIRES(mu_);
  // Wakes the first idle lane that may take what is queued.
  void wake() REQUIRES(mu_);
  std::vector<std::shared_ptr<WriteOp>> take(size_t i) REQUIRES(mu_);
  void runGroup(Lane& lane, std::vector<std::shared_ptr<WriteOp>>& batch);

  const std::string relay_;
  const base::Clock& clock_;
  base::Context closing_ = base::Context::WithCancel(base::Context());  // ends at Close: stops reconnecting

  base::Mutex mu_;
  std::deque<std::shared_ptr<WriteOp>> pinned_ GUARDED_BY(mu_);  // for the first connection
  std::deque<std::shared_ptr<WriteOp>> open_ GUARDED_BY(mu_);    // for any
  bool closed_ GUARDED_BY(mu_) = false;                          // the store is closed: nothing more is taken
  std::atomic<uint64_t> commits_{0};
  std::vector<std::unique_ptr<Lane>> lanes_;  // made by the constructor; their threads go first
};

}  // namespace relay::pgstore
