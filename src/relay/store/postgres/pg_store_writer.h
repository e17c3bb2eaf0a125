// The PostgreSQL store's group-commit writer: write operations queue up, and one thread with one
// connection commits whatever has queued in one pipelined round trip (BEGIN, each operation's
// statement, the relay's totals and counters, COMMIT). Each operation is told its outcome only
// after the COMMIT has returned; one whose statement fails fails alone, the others run again.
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
  // relay names this relay's rows of the totals and counters; the clock gives their date.
  Writer(const pg::Settings& settings, std::string relay, const base::Clock& clock, base::Logger* logger);
  ~Writer();
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  // Starts the thread; the link has been opened by the caller.
  void Start();
  // The writer's connection (before Start: for the store's migration).
  Link& Connection() { return link_; }

  // Queues op; op->done runs once its outcome is known.
  void Submit(std::shared_ptr<WriteOp> op);
  // Queues op and waits for its outcome, or for op's context to end (the operation may still
  // commit then: the caller is told it failed).
  base::Status Write(const std::shared_ptr<WriteOp>& op);

  // Fails what is still queued and ends the thread once the group in flight has its outcome.
  void Close();

  // Sets op's failure, wrapped in its prefix.
  static void Fail(WriteOp& op, const base::Error& e);
  // Ends a transaction that a failure or a cancellation left open on the connection.
  static base::Status Rollback(pg::Conn& c);

  // Transactions committed so far (one per group).
  uint64_t Commits() const { return commits_.load(std::memory_order_relaxed); }

 private:
  void loop();
  void runGroup(std::vector<std::shared_ptr<WriteOp>>& batch);

  Link link_;
  const std::string relay_;
  const base::Clock& clock_;
  base::Context closing_ = base::Context::WithCancel(base::Context());  // ends at Close: stops reconnecting

  base::Mutex mu_;
  base::CondVar cv_;
  std::deque<std::shared_ptr<WriteOp>> queue_ GUARDED_BY(mu_);
  bool closed_ GUARDED_BY(mu_) = false;  // the store is closed: nothing more is taken
  std::atomic<uint64_t> commits_{0};
  std::jthread thread_;  // last: it goes before what it uses
};

}  // namespace relay::pgstore
