// The circuit breaker that counts for a queue: the drain's. This relay's own breaker while it
// holds the drain (always, for a queue of its own); otherwise the holder's, as the database has it.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>

#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "relay/circuit.h"
#include "relay/metrics.h"
#include "relay/store/drain_lease.h"

namespace relay {

class DrainCircuit {
 public:
  DrainCircuit(CircuitBreaker& local, DrainLease& lease, Metrics& metrics);

  // The drain's breaker now. Another relay's is read from the database at most once a second;
  // when that fails, the last one read (closed before the first).
  CircuitSnapshot Read() const;
  CircuitState State() const { return Read().state; }
  // Time left until the probe while open; zero otherwise.
  base::Duration TimeUntilProbe(const CircuitSnapshot& s) const;

  // Operators: closes the drain's breaker, wherever it runs (the holder sees it before its next
  // pass); returns the state before.
  base::Result<CircuitState> Reset(const base::Context& ctx);

  // The holder, at the start of each pass: a new holding takes over the stored breaker (no
  // hook: whoever opened it has told of it), and a reset made on another relay closes it.
  base::Status BeginPass(const base::Context& ctx, uint64_t tenure);
  // The holder, after it recorded an outcome: a change is queued to be stored.
  void Publish();
  // Sets the state gauge from the drain's breaker (for a relay that does not hold the drain).
  void RefreshGauge();

 private:
  static CircuitSnapshot fromRecord(const CircuitRecord& r);
  // Whether the local breaker is the drain's: this relay holds the drain and has taken the
  // stored breaker over for this holding.
  bool holdsDrain() const;

  CircuitBreaker& local_;
  DrainLease& lease_;
  Metrics& metrics_;

  mutable std::mutex mu_;  // guards everything below
  mutable CircuitSnapshot stored_{};
  mutable std::optional<std::chrono::steady_clock::time_point> storedAt_;
  uint64_t adopted_ = 0;  // the holding whose breaker is the local one (0: none yet)
  int64_t resets_ = 0;    // the resets the local breaker has seen
  std::optional<CircuitSnapshot> published_;
};

}  // namespace relay
