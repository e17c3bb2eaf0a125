// The group-commit writer over a few connections: the queues, a thread per connection, one
// pipeline per group, and the re-runs that keep a failing operation's failure its own.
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
               base::Logger* logger, size_t connections)
    : relay_(std::move(relay)), clock_(clock) {
  for (size_t i = 0; i < std::max<size_t>(connections, 1); ++i)
    lanes_.push_back(std::make_unique<Lane>(settings, i == 0 ? "writer" : "writer " + std::to_string(i + 1),
                                            logger, RowsOf(relay_, i)));
}

Writer::~Writer() {
  Close();
}

std::string Writer::RowsOf(const std::string& relay, size_t i) {
  return i == 0 ? relay : relay + "#" + std::to_string(i + 1);
}

void Writer::Start() {
  for (size_t i = 0; i < lanes_.size(); ++i)
    lanes_[i]->thread = std::jthread([this, i] {
      base::NameThread("quillet-store");
      loop(i);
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
      (op->anyConnection ? open_ : pinned_).push_back(std::move(op));
      wake();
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
    closed_ = true;
    for (auto& lane : lanes_) lane->cv.NotifyAll();
  }
  closing_.Cancel();
  for (auto& lane : lanes_) {
    if (!lane->thread.joinable()) continue;
    if (lane->thread.get_id() == std::this_thread::get_id())
      lane->thread.detach();  // a callback that closes the store: the thread ends on its own
    else
      lane->thread.join();
  }
  for (auto& lane : lanes_) lane->link.Close();
}

base::Status Writer::Rollback(pg::Conn& c) {
  if (!c.Ok() || !c.InTransaction()) return base::Ok();
  auto r = c.Exec(base::Context::WithTimeout(base::Context(), std::chrono::seconds(10)), "ROLLBACK");
  if (!r) return base::Fail(r.error());
  return base::Ok();
}

bool Writer::mayTake(size_t i) const {
  if (closed_ || (open_.empty() && (i != 0 || pinned_.empty()))) return false;
  for (size_t j = 0; j < i; ++j)
    if (!lanes_[j]->busy) return false;
  return true;
}

void Writer::wake() {
  for (size_t i = 0; i < lanes_.size(); ++i) {
    if (lanes_[i]->busy) continue;
    if (mayTake(i)) lanes_[i]->cv.NotifyOne();
    return;
  }
}

std::vector<std::shared_ptr<WriteOp>> Writer::take(size_t i) {
  std::vector<std::shared_ptr<WriteOp>> batch;
  int64_t bytes = 0;
  auto from = [&](std::deque<std::shared_ptr<WriteOp>>& q) {
    while (!q.empty() && batch.size() < kMaxGroupOps &&
           (batch.empty() || bytes + q.front()->bytes <= kMaxGroupBytes)) {
      bytes += q.front()->bytes;
      batch.push_back(std::move(q.front()));
      q.pop_front();
    }
  };
  if (i == 0) from(pinned_);
  from(open_);
  return batch;
}

// The first lane takes whatever is queued and fails it when it cannot reach the server (so that
// intake fails at once while the server is away). A later lane takes a group only with a
// connection in hand: one that cannot connect leaves the work to the others and tries again after
// its back-off.
void Writer::loop(size_t i) {
  Lane& lane = *lanes_[i];
  std::chrono::steady_clock::time_point retryAt{};
  std::chrono::milliseconds backoff = Link::kMinBackoff;
  base::MutexLock lk(mu_);
  for (;;) {
    while (!closed_ && (!mayTake(i) || std::chrono::steady_clock::now() < retryAt)) {
      if (mayTake(i))
        lane.cv.WaitUntil(mu_, retryAt);
      else
        lane.cv.Wait(mu_);
    }
    if (closed_) break;
    if (i != 0) {
      lk.Unlock();
      auto conn = lane.link.Get(closing_);
      lk.Lock();
      if (!conn) {
        retryAt = std::chrono::steady_clock::now() + backoff;
        backoff = std::min(backoff * 2, Link::kMaxBackoff);
        continue;
      }
      backoff = Link::kMinBackoff;
      if (!mayTake(i)) continue;
    }
    auto batch = take(i);
    lane.busy = true;
    wake();  // the next lane may send the next group while this one is in flight
    lk.Unlock();
    runGroup(lane, batch);
    for (auto& op : batch) op->done(op.get());
    lk.Lock();
    lane.busy = false;
  }
  std::vector<std::shared_ptr<WriteOp>> left;
  for (auto* q : {&pinned_, &open_}) {
    for (auto& op : *q) left.push_back(std::move(op));
    q->clear();
  }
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

void Writer::runGroup(Lane& lane, std::vector<std::shared_ptr<WriteOp>>& batch) {
  std::vector<WriteOp*> live;
  for (auto& op : batch) {
    if (op->ctx.Done())
      Fail(*op, op->ctx.Err().value_or(base::Context::CanceledError()));
    else
      live.push_back(op.get());
  }
  if (live.empty()) return;
  auto conn = lane.link.Get(closing_);
  if (!conn) {
    // An attempt that Close cut short says nothing about the server.
    base::Error e = closing_.Done() ? ClosedError() : conn.error();
    for (WriteOp* op : live) Fail(*op, e);
    return;
  }
  GroupOutcome out = CommitGroup(**conn, std::move(live), lane.rows, clock_);
  if (out.committed) commits_.fetch_add(1, std::memory_order_relaxed);
  if (out.groupErr) lane.link.Check(&*out.groupErr);
}

}  // namespace relay::pgstore
