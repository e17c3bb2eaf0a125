// The service's instruments: webhooks received and those the queue could not take, queue fill,
// forwarding and its latency, the circuit breaker, dead letters and the listeners, all at /metrics.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "base/duration.h"
#include "prom/metrics.h"
#include "prom/registry.h"
#include "relay/circuit_state.h"
#include "relay/store/store.h"

namespace relay {

// Each instrument is safe for concurrent use on its own; Metrics adds no lock, so a scrape
// during RecordCircuitState may see all three state series at 0.
class Metrics {
 public:
  // The listeners with a quillet_listener_up series, each at 0 from the start.
  static constexpr std::string_view kListeners[] = {"webhook", "admin", "metrics"};

  // Builds the seventeen instruments and registers them; a name already taken ends the process.
  explicit Metrics(prom::Registry& registry);

  // One webhook with its outcome ("accepted", "rejected_path", ..., "error").
  void RecordReceived(std::string_view status);
  // One webhook the store could not take (answered 500); it is also counted as "error" received,
  // beside read errors, which the client causes.
  void RecordEnqueueFailure();
  // Whether the listener ("webhook", "admin" or "metrics") accepts connections now.
  void RecordListenerUp(std::string_view listener, bool up);
  // One forward attempt ("success" or "failed") and how long it took.
  void RecordForward(std::string_view status, double seconds);
  // The state series: 1 for the given state, 0 for the others (all 0 for an unknown state).
  void RecordCircuitState(CircuitState state);
  // One attempt made while half-open.
  void RecordCircuitProbe(bool success);
  // One message moved to the dead letters ("max_age", "max_bytes", "manual" or "rejected").
  void RecordDeadLetter(std::string_view reason);
  // Whether delivery is paused now (the gauge).
  void RecordDeliveryPaused(bool paused);
  // Whether this relay holds the drain of its queue now (the gauge).
  void RecordDrainLeader(bool leader);
  // One change of the pause by an operator: paused, or resumed.
  void RecordPauseChange(bool paused);
  // One backup taken through the admin API, or one that failed.
  void RecordBackup(bool ok);
  void RecordDeadLetterReplayed();
  // A replay of many dead letters at once; n <= 0 changes nothing.
  void AddDeadLettersReplayed(int64_t n);
  // The queue gauges from one reading of the queue statistics.
  void UpdateQueueStats(int64_t pending, int64_t dead, int64_t queueBytes, base::Duration oldestAge);
  void UpdateQueueStats(const QueueStats& s) {
    UpdateQueueStats(s.Pending, s.Dead, s.QueueBytes, s.OldestAge);
  }

 private:
  std::shared_ptr<prom::CounterVec> received_;
  std::shared_ptr<prom::Gauge> queuePending_;
  std::shared_ptr<prom::Gauge> queueDeadLetters_;
  std::shared_ptr<prom::Gauge> queueBytes_;
  std::shared_ptr<prom::Gauge> queueOldestAge_;
  std::shared_ptr<prom::CounterVec> forwards_;
  std::shared_ptr<prom::Histogram> forwardLatency_;
  std::shared_ptr<prom::GaugeVec> circuitState_;
  std::shared_ptr<prom::CounterVec> circuitProbes_;
  std::shared_ptr<prom::CounterVec> deadLettersCreated_;
  std::shared_ptr<prom::Counter> deadLettersReplayed_;
  std::shared_ptr<prom::Counter> enqueueFailures_;
  std::shared_ptr<prom::GaugeVec> listenerUp_;
  std::shared_ptr<prom::Gauge> deliveryPaused_;
  std::shared_ptr<prom::CounterVec> pauseChanges_;
  std::shared_ptr<prom::CounterVec> backups_;
  std::shared_ptr<prom::Gauge> drainLeader_;
};

// Metrics registered in registry, or in the process-wide default registry when it is null.
// Runs once per registry.
std::unique_ptr<Metrics> NewMetrics(prom::Registry* registry = nullptr);

}  // namespace relay
