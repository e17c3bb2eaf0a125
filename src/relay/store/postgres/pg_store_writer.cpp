// The group-commit writer over one connection: a queue, one thread, one pipeline per group, and
// the re-runs that keep a failing operation's failure its own.
#include "relay/store/postgres/pg_store_writer.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "base/thread_name.h"
#include "relay/store/postgres/pg_store_sql.h"

namespace relay::pgstore {

namespace {

// A group stays small enough that its first caller is not kept waiting for long.
constexpr size_t kMaxGroupOps = 1000;
constexpr int64_t kMaxGroupBytes = 16 << 20;

}  // namespace

Writer::Writer(const pg::Settings& settings, std::string relay, const base::Clock& clock,
               base::Logger* logger)
    : link_(settings, "writer", logger), relay_(std::move(relay)), clock_(clock) {}

Writer::~Writer() {
  Close();
}

void Writer::Start() {
  thread_ = std::jthread([this] {
    base::NameThread("quillet-store");
    loop();
  });
}

void Writer::Fail(WriteOp& op, const base::Error& e) {
  op.err = Wrap(op.prefix, e);
}

void Writer::Submit(std::shared_ptr<WriteOp> op) {
  bool closed;
  {
    base::MutexLock lk(mu_);
    closed = closed_;
    if (!closed && !op->ctx.Done()) {
      queue_.push_back(std::move(op));
      cv_.NotifyOne();
      return;
    }
  }
  Fail(*op, closed ? ClosedError() : op->ctx.Err().value_or(base::Context::CanceledError()));
  op->done(op.get());
}

base::Status Writer::Write(const std::shared_ptr<WriteOp>& op) {
  struct Wait {
    base::Mutex mu;
    base::CondVar cv;
    bool done GUARDED_BY(mu) = false;
  };
  auto w = std::make_shared<Wait>();
  op->done = [w](WriteOp*) {
    {
      base::MutexLock lk(w->mu);
      w->done = true;
    }
    w->cv.NotifyAll();
  };
  base::Context ctx = op->ctx;
  Submit(op);
  base::OnDoneGuard guard(ctx, [&] {
    { base::MutexLock lk(w->mu); }
    w->cv.NotifyAll();
  });
  base::MutexLock lk(w->mu);
  while (!w->done && !ctx.Done()) w->cv.Wait(w->mu);
  if (w->done) return op->err ? base::Status(base::Fail(*op->err)) : base::Ok();
  return base::Fail(Wrap(op->prefix, ctx.Err().value_or(base::Context::CanceledError())));
}

void Writer::Close() {
  {
    base::MutexLock lk(mu_);
    if (closed_ && !thread_.joinable()) return;
    closed_ = true;
  }
  closing_.Cancel();
  cv_.NotifyAll();
  if (thread_.joinable()) {
    if (thread_.get_id() == std::this_thread::get_id())
      thread_.detach();  // a callback that closes the store: the thread ends on its own
    else
      thread_.join();
  }
  link_.Close();
}

base::Status Writer::Rollback(pg::Conn& c) {
  if (!c.Ok() || !c.InTransaction()) return base::Ok();
  auto r = c.Exec(base::Context::WithTimeout(base::Context(), std::chrono::seconds(10)), "ROLLBACK");
  if (!r) return base::Fail(r.error());
  return base::Ok();
}

void Writer::loop() {
  base::MutexLock lk(mu_);
  for (;;) {
    while (!closed_ && queue_.empty()) cv_.Wait(mu_);
    if (closed_) break;
    std::vector<std::shared_ptr<WriteOp>> batch;
    int64_t bytes = 0;
    while (!queue_.empty() && batch.size() < kMaxGroupOps &&
           (batch.empty() || bytes + queue_.front()->bytes <= kMaxGroupBytes)) {
      bytes += queue_.front()->bytes;
      batch.push_back(std::move(queue_.front()));
      queue_.pop_front();
    }
    lk.Unlock();
    runGroup(batch);
    for (auto& op : batch) op->done(op.get());
    lk.Lock();
  }
  auto left = std::move(queue_);
  queue_.clear();
  lk.Unlock();
  for (auto& op : left) {
    Fail(*op, ClosedError());
    op->done(op.get());
  }
}

// One round trip per attempt. A statement that fails aborts the transaction and the server skips
// the rest, so the group is rolled back and run again without the operation that failed (or
// without the counters, which are best-effort, when they failed; a move that fails runs again
// without the counter of its own first). Which statement failed is known from the results, so
// every attempt drops one thing and the re-runs end.
GroupOutcome CommitGroup(pg::Conn& conn, std::vector<WriteOp*> live, const std::string& relay,
                         const base::Clock& clock) {
  GroupOutcome outcome;
  const pg::Command begin{.sql = "BEGIN"}, commit{.sql = "COMMIT"};
  bool withCounts = true;
  while (!live.empty()) {
    Effects sum;
    for (WriteOp* op : live) {
      sum.pending += op->effects.pending;
      sum.bytes += op->effects.bytes;
      sum.received += op->effects.received;
      sum.forwarded += op->effects.forwarded;
      sum.failed += op->effects.failed;
    }
    std::vector<pg::Command> cmds;
    cmds.reserve(live.size() + 4);
    cmds.push_back(begin);
    for (WriteOp* op : live) cmds.push_back({.stmt = op->stmt, .params = &op->params});
    pg::Params totals, counts;
    std::optional<size_t> totalsAt, countsAt;
    if (sum.pending != 0 || sum.bytes != 0) {
      totals.Text(relay).Int(sum.pending).Int(sum.bytes);
      totalsAt = cmds.size();
      cmds.push_back({.stmt = &kAddTotals, .params = &totals});
    }
    std::string date;
    if (withCounts && (sum.received || sum.forwarded || sum.failed)) {
      date = base::FormatLocalDate(clock.Now());
      counts.Text(date).Text(relay).Int(sum.received).Int(sum.forwarded).Int(sum.failed);
      countsAt = cmds.size();
      cmds.push_back({.stmt = &kAddCounters, .params = &counts});
    }
    cmds.push_back(commit);

    // The group's statements are cancelled on the server only when no caller waits for any of
    // them any more: one caller's context must not cost the others their writes.
    base::Context groupCtx = base::Context::WithCancel(base::Context());
    auto waiting = std::make_shared<std::atomic<size_t>>(live.size());
    std::vector<std::unique_ptr<base::OnDoneGuard>> guards;
    for (WriteOp* op : live)
      guards.push_back(std::make_unique<base::OnDoneGuard>(op->ctx, [waiting, groupCtx] {
        if (waiting->fetch_sub(1) == 1) groupCtx.Cancel();
      }));
    auto out = conn.Pipeline(groupCtx, cmds);
    guards.clear();
    if (!out) {
      // The connection went during the round trip, or the group was cancelled: whether the
      // COMMIT took effect is unknown, so every operation is answered as failed (a sender then
      // retries, which may duplicate).
      for (WriteOp* op : live) Writer::Fail(*op, out.error());
      Writer::Rollback(conn);
      outcome.groupErr = out.error();
      return outcome;
    }
    auto& res = *out;
    auto failedAt = [&](size_t i) { return res[i].err && !res[i].skipped; };
    if (res.back().result) {
      for (size_t i = 0; i < live.size(); ++i) live[i]->result = std::move(res[i + 1].result);
      outcome.committed = true;
      return outcome;
    }
    std::optional<base::Error> groupErr;
    if (failedAt(0)) groupErr = *res[0].err;
    if (totalsAt && failedAt(*totalsAt)) groupErr = *res[*totalsAt].err;
    if (failedAt(res.size() - 1)) groupErr = *res.back().err;
    std::vector<WriteOp*> again;
    bool uncounted = false;
    for (size_t i = 0; i < live.size(); ++i) {
      if (failedAt(i + 1) && live[i]->uncounted) {
        // Its counter may be what failed: once more without it, and a failure then is its own.
        live[i]->stmt = std::exchange(live[i]->uncounted, nullptr);
        uncounted = true;
        again.push_back(live[i]);
      } else if (failedAt(i + 1)) {
        Writer::Fail(*live[i], *res[i + 1].err);
      } else {
        again.push_back(live[i]);
      }
    }
    bool countsFailed = countsAt && failedAt(*countsAt);
    if (countsFailed) withCounts = false;
    if (!groupErr && again.size() == live.size() && !countsFailed && !uncounted) {
      // Nothing to leave out: the failure is the group's.
      auto first =
          std::find_if(res.begin(), res.end(), [](const pg::Outcome& o) { return o.err.has_value(); });
      groupErr = first != res.end() ? *first->err : base::Error("transaction failed");
    }
    if (auto r = Writer::Rollback(conn); !r && !groupErr) groupErr = r.error();
    if (groupErr) {
      for (WriteOp* op : again) Writer::Fail(*op, *groupErr);
      outcome.groupErr = groupErr;
      return outcome;
    }
    live = std::move(again);
  }
  return outcome;
}

void Writer::runGroup(std::vector<std::shared_ptr<WriteOp>>& batch) {
  std::vector<WriteOp*> live;
  for (auto& op : batch) {
    if (op->ctx.Done())
      Fail(*op, op->ctx.Err().value_or(base::Context::CanceledError()));
    else
      live.push_back(op.get());
  }
  if (live.empty()) return;
  auto conn = link_.Get(closing_);
  if (!conn) {
    // An attempt that Close cut short says nothing about the server.
    base::Error e = closing_.Done() ? ClosedError() : conn.error();
    for (WriteOp* op : live) Fail(*op, e);
    return;
  }
  GroupOutcome out = CommitGroup(**conn, std::move(live), relay_, clock_);
  if (out.committed) commits_.fetch_add(1, std::memory_order_relaxed);
  if (out.groupErr) link_.Check(&*out.groupErr);
}

}  // namespace relay::pgstore
