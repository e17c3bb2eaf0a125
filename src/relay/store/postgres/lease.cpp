// The drain's lease: the campaign, the heartbeat, the clock that tells the holder when to stop,
// and the drain's writes on the lease's own session, so that none commits after the holding.
#include "relay/store/postgres/lease.h"

#include <algorithm>

#include "base/thread_name.h"
#include "relay/store/postgres/pg_store_conn.h"
#include "relay/store/postgres/pg_store_sql.h"

namespace relay::pgstore {

namespace {

constexpr auto kCampaignEvery = std::chrono::seconds(1);
constexpr auto kBusyRetry = std::chrono::milliseconds(20);

int64_t nanos(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

int64_t micros(base::SystemTime t) {
  if (t == base::SystemTime{}) return 0;
  return std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count();
}

}  // namespace

base::Error Lease::LostError() {
  return base::Error("drain lease lost");
}

Lease::Lease(const pg::Settings& settings, std::string relay, const base::Clock& clock, base::Logger* logger,
             LeaseOptions options)
    : settings_(settings),
      relay_(std::move(relay)),
      clock_(clock),
      logger_(logger),
      options_(std::move(options)),
      beatEvery_(options_.length / 10),
      margin_(options_.length / 2) {}

Lease::~Lease() {
  Stop();
}

void Lease::Start() {
  base::MutexLock lk(mu_);
  if (started_ || stop_) return;
  started_ = true;
  thread_ = std::jthread([this] {
    base::NameThread("quillet-lease");
    loop();
  });
}

void Lease::Stop() {
  {
    base::MutexLock lk(mu_);
    stop_ = true;
    cv_.NotifyAll();
  }
  stopping_.Cancel();
  if (thread_.joinable()) thread_.join();
  // The breaker's last change goes before the session does, so that the next holder starts from it.
  bool pending;
  {
    base::MutexLock lk(mu_);
    pending = held_ && pendingCircuit_;
  }
  if (pending) beat();
  lose("stopping", false);
  base::MutexLock lk(connMu_);
  conn_.Close();
}

std::optional<Tenure> Lease::Current() const {
  base::MutexLock lk(mu_);
  if (!held_) return std::nullopt;
  return Tenure{tenure_, tenureCtx_};
}

bool Lease::Valid(uint64_t tenure) const {
  {
    base::MutexLock lk(mu_);
    // A session known to be gone ends the holding at once: no mark can commit on it any more,
    // so a delivery now would be one more to make again after the hand-over.
    if (!held_ || tenure_ != tenure || broken_) return false;
  }
  return nanos(SteadyClock::now()) < validUntil_.load();
}

base::Context Lease::statementCtx(SteadyClock::time_point sent) const {
  auto deadline = sent + beatEvery_;
  if (int64_t v = validUntil_.load(); v > 0)
    deadline = std::min(deadline, SteadyClock::time_point(std::chrono::nanoseconds(v)));
  // Bounded by its deadline alone: a stop still lets the last circuit record go.
  return base::Context::WithDeadline(base::Context(), deadline);
}

void Lease::extend(SteadyClock::time_point sent) {
  std::unique_ptr<base::OnDoneGuard> old;  // goes after the lock is let go
  base::MutexLock lk(mu_);
  if (!held_) return;
  auto until = sent + margin_;
  if (nanos(until) <= validUntil_.load()) return;
  validUntil_.store(nanos(until));
  // The holding's context ends at the moment it runs out, on the deadline thread: a drain stuck
  // in an exchange, or this thread stuck in a statement, must not keep it going past that.
  base::Context deadline = base::Context::WithDeadline(base::Context(), until);
  old = std::move(expiry_);
  expiry_ = std::make_unique<base::OnDoneGuard>(deadline, [this, held = tenureCtx_, deadline] {
    if (nanos(SteadyClock::now()) >= validUntil_.load()) held.Cancel();
    cv_.NotifyAll();
  });
}

void Lease::loop() {
  base::MutexLock lk(mu_);
  while (!stop_) {
    if (!held_) {
      lk.Unlock();
      bool got = campaign();
      lk.Lock();
      if (!got) {
        const auto retry = SteadyClock::now() + kCampaignEvery;
        while (!stop_ && SteadyClock::now() < retry) cv_.WaitUntil(mu_, retry);
      }
      continue;
    }
    auto now = SteadyClock::now();
    std::optional<std::string> why;
    if (broken_)
      why = *broken_;
    else if (nanos(now) >= validUntil_.load() || tenureCtx_.Done())
      why = "no heartbeat answered for " + base::FormatDuration(options_.length / 2);
    if (why) {
      lk.Unlock();
      lose(*why, true);
      lk.Lock();
      continue;
    }
    if (now >= nextBeat_) {
      lk.Unlock();
      beat();
      lk.Lock();
      continue;
    }
    cv_.WaitUntil(mu_,
                  std::min(nextBeat_, SteadyClock::time_point(std::chrono::nanoseconds(validUntil_.load()))));
  }
}

bool Lease::campaign() {
  base::MutexLock cl(connMu_);
  if (!conn_.Ok()) {
    conn_.Close();
    auto c = pg::Conn::Open(stopping_, settings_);
    if (!c) return false;
    conn_ = std::move(*c);
    // The server ends a session idle for the lease's length, and with it the lock: the lease
    // outlives a holder that stops answering, whether it hangs, is cut off or is gone. A mark
    // that waits for a row lock (another session of a relay cut off in the middle of its
    // transaction) gives up after half the lease, so that the session goes idle and the timeout
    // can end it: a waiting statement is not idle.
    const auto length = std::chrono::duration_cast<std::chrono::milliseconds>(options_.length).count();
    const std::string ms = std::to_string(length);
    const std::string set = "SET idle_session_timeout = " + ms +
                            "; SET idle_in_transaction_session_timeout = " + ms +
                            "; SET lock_timeout = " + std::to_string(std::max<int64_t>(length / 2, 1));
    if (auto s =
            conn_.ExecScript(base::Context::WithTimeout(stopping_, std::chrono::seconds(5)), set.c_str());
        !s) {
      conn_.Close();
      return false;
    }
  }
  auto sent = SteadyClock::now();
  auto r = conn_.Exec(base::Context::WithTimeout(
                          stopping_, std::max<SteadyClock::duration>(beatEvery_, std::chrono::seconds(1))),
                      kTryDrainLock, pg::Params());
  if (!r || r->Rows() != 1) {
    if (!conn_.Ok()) conn_.Close();
    return false;
  }
  // A boolean comes in binary as one byte.
  std::string_view v = r->Bytes(0, 0);
  if (v.size() != 1 || v[0] != 1) return false;
  {
    base::MutexLock lk(mu_);
    held_ = true;
    ++tenure_;
    tenureCtx_ = base::Context::WithCancel(base::Context());
    broken_.reset();
    pendingCircuit_.reset();
    validUntil_.store(0);
    nextBeat_ = sent + beatEvery_;
  }
  extend(sent);
  if (logger_) logger_->Info("drain lease acquired", {{"lease", options_.length}});
  if (options_.onChange) options_.onChange(true);
  return true;
}

void Lease::beat() {
  auto sent = SteadyClock::now();
  std::optional<CircuitRecord> rec;
  {
    base::MutexLock lk(mu_);
    if (marking_ > 0) {
      // A mark is on the session: its answer is as good as a heartbeat's, and a circuit record
      // waiting goes once it is done.
      nextBeat_ =
          sent + (pendingCircuit_ ? std::min<SteadyClock::duration>(beatEvery_, kBusyRetry) : beatEvery_);
      return;
    }
    if (!held_) return;
    rec = std::exchange(pendingCircuit_, std::nullopt);
    nextBeat_ = sent + beatEvery_;
  }
  // Only a mark shares the session with this thread; one that begins now waits for this
  // statement, which its deadline keeps short.
  base::MutexLock cl(connMu_);
  base::Context ctx = statementCtx(sent);
  base::Status s = base::Ok();
  if (rec) {
    pg::Params p;
    p.Int(rec->State).Int(rec->Failures).Int(micros(rec->LastFailure)).Int(micros(rec->NextProbe));
    auto r = conn_.Exec(ctx, kSaveCircuit, p);
    if (!r) s = base::Fail(r.error());
    if (!r && conn_.Ok() && logger_)
      logger_->Warn("failed to store the circuit breaker", {{"error", r.error()}});
  } else {
    auto r = conn_.Exec(ctx, kPing, pg::Params());
    if (!r) s = base::Fail(r.error());
  }
  ctx.Cancel();
  if (s) {
    extend(sent);
    return;
  }
  if (!conn_.Ok()) {
    base::MutexLock lk(mu_);
    broken_ = "database session lost: " + s.error().Message();
  }
}

void Lease::lose(const std::string& reason, bool warn) {
  std::unique_ptr<base::OnDoneGuard> expiry;
  {
    base::MutexLock lk(mu_);
    if (!held_) return;
    held_ = false;
    validUntil_.store(0);
    tenureCtx_.Cancel();
    expiry = std::move(expiry_);
    pendingCircuit_.reset();
    broken_.reset();
  }
  expiry.reset();
  {
    // Whatever ran on the session ends with the holding's context; closing it frees the lock.
    base::MutexLock cl(connMu_);
    conn_.Close();
  }
  if (logger_) {
    if (warn)
      logger_->Warn("drain lease lost", {{"reason", reason}});
    else
      logger_->Info("drain lease released", {{"reason", reason}});
  }
  if (options_.onChange) options_.onChange(false);
}

base::Status Lease::Run(uint64_t tenure, const std::shared_ptr<WriteOp>& op) {
  base::Context held;
  {
    base::MutexLock lk(mu_);
    if (!held_ || tenure_ != tenure) return base::Fail(Wrap(op->prefix, LostError()));
    held = tenureCtx_;
    ++marking_;
  }
  // Declared before the session's lock, so that the heartbeat is told only once that is free.
  struct Marking {
    Lease& l;
    ~Marking() {
      base::MutexLock lk(l.mu_);
      --l.marking_;
    }
  } marking{*this};
  base::MutexLock cl(connMu_);
  if (!Valid(tenure) || !conn_.Ok()) return base::Fail(Wrap(op->prefix, LostError()));
  // The caller's context, ended also by the end of the holding.
  base::Context ctx = base::Context::WithCancel(op->ctx);
  base::OnDoneGuard onLost(held, [ctx] { ctx.Cancel(); });
  base::Context callerCtx = op->ctx;
  op->ctx = ctx;
  auto sent = SteadyClock::now();
  GroupOutcome out = CommitGroup(conn_, {op.get()}, relay_, clock_);
  op->ctx = callerCtx;
  ctx.Cancel();
  if (out.committed) extend(sent);
  if (!conn_.Ok()) {
    base::MutexLock lk(mu_);
    if (held_ && tenure_ == tenure)
      broken_ = "database session lost: " + (out.groupErr ? out.groupErr->Message() : std::string("closed"));
    cv_.NotifyAll();
  }
  if (held.Done() && op->err) return base::Fail(Wrap(op->prefix, LostError()));
  return op->err ? base::Status(base::Fail(*op->err)) : base::Ok();
}

void Lease::SaveCircuit(const CircuitRecord& rec) {
  base::MutexLock lk(mu_);
  if (!held_) return;
  pendingCircuit_ = rec;
  nextBeat_ = SteadyClock::now();
  cv_.NotifyAll();
}

}  // namespace relay::pgstore
