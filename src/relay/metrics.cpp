// The service's instruments and the operations the other components record through.
#include "relay/metrics.h"

namespace relay {

// Each instrument is built in the initializer list and then registered through its shared pointer,
// while the member keeps its own handle, so later updates reach a scrape without going through the
// registry again. The Record methods turn one event into a counter step or a 0/1 gauge value.
// UpdateQueueStats instead overwrites the queue gauges from a periodic reading. A labelled family
// has no series for a label value until With is first called for it.
Metrics::Metrics(prom::Registry& registry)
    : received_(prom::NewCounterVec("quillet_received_total", "Total webhooks received", "status")),
      queuePending_(prom::NewGauge("quillet_queue_pending", "Messages pending in queue")),
      queueDeadLetters_(prom::NewGauge("quillet_queue_dead_letters", "Messages in dead letter queue")),
      queueBytes_(prom::NewGauge("quillet_queue_bytes", "Total queue size in bytes")),
      queueOldestAge_(prom::NewGauge("quillet_queue_oldest_age_seconds", "Age of oldest message in queue")),
      forwards_(prom::NewCounterVec("quillet_forwards_total", "Total forward attempts", "status")),
      forwardLatency_(prom::NewHistogram("quillet_forward_duration_seconds", "Forward request latency",
                                         {0.01, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10})),
      circuitState_(prom::NewGaugeVec("quillet_circuit_state",
                                      "Circuit breaker state (1=active for that state)", "state")),
      circuitProbes_(
          prom::NewCounterVec("quillet_circuit_probes_total", "Total circuit breaker probes", "result")),
      deadLettersCreated_(
          prom::NewCounterVec("quillet_dead_letters_created_total", "Dead letters created", "reason")),
      deadLettersReplayed_(
          prom::NewCounter("quillet_dead_letters_replayed_total", "Dead letters replayed via admin API")),
      enqueueFailures_(
          prom::NewCounter("quillet_enqueue_failures_total", "Total webhooks that could not be queued")),
      listenerUp_(
          prom::NewGaugeVec("quillet_listener_up", "Listener state (1=accepting connections)", "listener")),
      deliveryPaused_(prom::NewGauge("quillet_delivery_paused", "Delivery paused via admin API (1=paused)")),
      pauseChanges_(prom::NewCounterVec("quillet_delivery_pause_changes_total",
                                        "Delivery paused or resumed via admin API", "state")),
      backups_(prom::NewCounterVec("quillet_backups_total", "Database backups via admin API", "result")),
      drainLeader_(
          prom::NewGauge("quillet_drain_leader", "This relay holds the drain of its queue (1=holder)")) {
  // A new instrument needs a line here as well as its initializer: without it, updates would still
  // succeed but no scrape would show them.
  registry.MustRegister(received_);
  registry.MustRegister(queuePending_);
  registry.MustRegister(queueDeadLetters_);
  registry.MustRegister(queueBytes_);
  registry.MustRegister(queueOldestAge_);
  registry.MustRegister(forwards_);
  registry.MustRegister(forwardLatency_);
  registry.MustRegister(circuitState_);
  registry.MustRegister(circuitProbes_);
  registry.MustRegister(deadLettersCreated_);
  registry.MustRegister(deadLettersReplayed_);
  registry.MustRegister(enqueueFailures_);
  registry.MustRegister(listenerUp_);
  registry.MustRegister(deliveryPaused_);
  registry.MustRegister(pauseChanges_);
  registry.MustRegister(backups_);
  registry.MustRegister(drainLeader_);
  // A listener that never starts must show as 0, not as a missing series.
  for (std::string_view l : kListeners) listenerUp_->With(l).Set(0);
}

// The label is taken as given, and each distinct text becomes a series of its own, so callers must
// keep to a small fixed set.
void Metrics::RecordReceived(std::string_view status) {
  received_->With(status).Inc();
}

// Touches this counter alone; the matching "error" in received_ needs its own RecordReceived call.
void Metrics::RecordEnqueueFailure() {
  enqueueFailures_->Inc();
}

void Metrics::RecordListenerUp(std::string_view listener, bool up) {
  listenerUp_->With(listener).Set(up ? 1 : 0);
}

void Metrics::RecordForward(std::string_view status, double seconds) {
  forwards_->With(status).Inc();
  // Failed attempts are timed too, so the histogram's count matches the sum of forwards_ over its
  // statuses. An attempt of 0.3 s first counts in the 0.5 bucket; one over 10 s counts only in the
  // implicit infinite bucket.
  forwardLatency_->Observe(seconds);
}

void Metrics::RecordCircuitState(CircuitState state) {
  static constexpr CircuitState kStates[] = {CircuitState::Closed, CircuitState::Open,
                                             CircuitState::HalfOpen};
  // Clearing comes before setting so that one call never shows two states at 1. In a single pass,
  // going from Open to Closed would set Closed while Open still stood at 1. This loop also creates
  // all three series on the first call.
  for (CircuitState s : kStates) circuitState_->With(CircuitStateName(s)).Set(0);
  for (CircuitState s : kStates)
    if (s == state) circuitState_->With(CircuitStateName(s)).Set(1);
}

void Metrics::RecordCircuitProbe(bool success) {
  circuitProbes_->With(success ? "success" : "failed").Inc();
}

void Metrics::RecordDeadLetter(std::string_view reason) {
  deadLettersCreated_->With(reason).Inc();
}

void Metrics::RecordDeliveryPaused(bool paused) {
  deliveryPaused_->Set(paused ? 1 : 0);
}

void Metrics::RecordDrainLeader(bool leader) {
  drainLeader_->Set(leader ? 1 : 0);
}

// Counts the change only; the gauge behind RecordDeliveryPaused has to be set separately.
void Metrics::RecordPauseChange(bool paused) {
  pauseChanges_->With(paused ? "paused" : "resumed").Inc();
}

void Metrics::RecordBackup(bool ok) {
  backups_->With(ok ? "success" : "failed").Inc();
}

void Metrics::RecordDeadLetterReplayed() {
  deadLettersReplayed_->Inc();
}

void Metrics::AddDeadLettersReplayed(int64_t n) {
  // A counter may only rise, hence the guard. This is the same counter RecordDeadLetterReplayed
  // steps, so a replay must go through one of the two, not both.
  if (n > 0) deadLettersReplayed_->Add(double(n));
}

// The gauges are set one after another, so a scrape in between can mix two readings. They hold
// their last values until the next call.
void Metrics::UpdateQueueStats(int64_t pending, int64_t dead, int64_t queueBytes, base::Duration oldestAge) {
  queuePending_->Set(double(pending));
  queueDeadLetters_->Set(double(dead));
  queueBytes_->Set(double(queueBytes));
  queueOldestAge_->Set(base::Seconds(oldestAge));
}

std::unique_ptr<Metrics> NewMetrics(prom::Registry* registry) {
  // A second call with null in one process meets the names already taken in the default registry;
  // a separate instance needs a registry of its own.
  return std::make_unique<Metrics>(registry ? *registry : prom::DefaultRegistry());
}

}  // namespace relay
