// Which breaker the relay shows and steers: the local one while it drains, the stored one while
// another relay does; and the holder's side of keeping the stored one current.
#include "relay/drain_circuit.h"

namespace relay {

namespace {

constexpr auto kStoredFor = std::chrono::seconds(1);

bool sameRecord(const CircuitSnapshot& a, const CircuitSnapshot& b) {
  return a.state == b.state && a.failures == b.failures && a.lastFailure == b.lastFailure &&
         a.nextProbe == b.nextProbe;
}

}  // namespace

DrainCircuit::DrainCircuit(CircuitBreaker& local, DrainLease& lease, Metrics& metrics)
    : local_(local), lease_(lease), metrics_(metrics) {}

bool DrainCircuit::holdsDrain() const {
  if (!lease_.Shared()) return true;
  auto t = lease_.Current();
  if (!t) return false;
  std::lock_guard lk(mu_);
  return adopted_ == t->Number;
}

CircuitSnapshot DrainCircuit::fromRecord(const CircuitRecord& r) {
  return CircuitSnapshot{CircuitState(r.State), r.Failures, r.LastFailure, r.NextProbe};
}

CircuitSnapshot DrainCircuit::Read() const {
  if (holdsDrain()) return local_.Snapshot();
  // Held but not yet taken over: what was read before may predate the last holder's record.
  const bool takingOver = lease_.Current().has_value();
  std::lock_guard lk(mu_);
  auto now = std::chrono::steady_clock::now();
  if (!takingOver && storedAt_ && now - *storedAt_ < kStoredFor) return stored_;
  storedAt_ = now;
  base::Context ctx = base::Context::WithTimeout(base::Context(), std::chrono::seconds(2));
  if (auto r = lease_.LoadCircuit(ctx)) stored_ = fromRecord(*r);
  ctx.Cancel();
  return stored_;
}

base::Duration DrainCircuit::TimeUntilProbe(const CircuitSnapshot& s) const {
  if (s.state != CircuitState::Open) return base::Duration(0);
  if (holdsDrain()) return local_.TimeUntilProbe();
  auto left = s.nextProbe - base::SystemTime::clock::now();
  return left.count() > 0 ? std::chrono::duration_cast<base::Duration>(left) : base::Duration(0);
}

base::Result<CircuitState> DrainCircuit::Reset(const base::Context& ctx) {
  const CircuitState previous = Read().state;
  if (!lease_.Shared()) {
    local_.Reset();
    return previous;
  }
  auto resets = lease_.ResetCircuit(ctx);
  if (!resets) return base::Fail(resets.error());
  {
    std::lock_guard lk(mu_);
    stored_.state = CircuitState::Closed;
    stored_.failures = 0;
    storedAt_ = std::chrono::steady_clock::now();
  }
  // The holder closes its own at once, so that the hook has run before the reply; it then
  // counts this reset as seen.
  if (auto t = lease_.Current()) {
    local_.Reset();
    std::lock_guard lk(mu_);
    if (adopted_ == t->Number) {
      resets_ = std::max(resets_, *resets);
      published_ = local_.Snapshot();
    }
  }
  return previous;
}

base::Status DrainCircuit::BeginPass(const base::Context& ctx, uint64_t tenure) {
  if (!lease_.Shared()) return base::Ok();
  auto rec = lease_.LoadCircuit(ctx);
  if (!rec) return base::Fail(rec.error());
  std::lock_guard lk(mu_);
  if (adopted_ != tenure) {
    local_.Restore(fromRecord(*rec));
    metrics_.RecordCircuitState(local_.State());
    adopted_ = tenure;
    resets_ = rec->Resets;
    published_ = local_.Snapshot();
    return base::Ok();
  }
  if (rec->Resets > resets_) {
    resets_ = rec->Resets;
    local_.Reset();
    // The reset stored a closed breaker already.
    published_ = local_.Snapshot();
  }
  return base::Ok();
}

void DrainCircuit::Publish() {
  if (!lease_.Shared()) return;
  CircuitSnapshot now = local_.Snapshot();
  {
    std::lock_guard lk(mu_);
    if (published_ && sameRecord(*published_, now)) return;
    published_ = now;
  }
  lease_.SaveCircuit(CircuitRecord{.State = int(now.state),
                                   .Failures = now.failures,
                                   .LastFailure = now.lastFailure,
                                   .NextProbe = now.nextProbe});
}

void DrainCircuit::RefreshGauge() {
  if (holdsDrain()) return;
  metrics_.RecordCircuitState(Read().state);
}

}  // namespace relay
