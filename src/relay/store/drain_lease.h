// The right to drain a queue: whoever holds it is the only one that delivers, and its writes
// (the marks of deliveries and the drain's moves) count only while it holds it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "relay/store/store.h"

namespace relay {

// The drain's circuit breaker as the database keeps it for every relay. State is the breaker's
// state as an integer (0 closed, 1 open, 2 half-open); times are wall-clock, zero when unset.
// Resets counts the operators' resets, so that the holder learns of one made elsewhere.
struct CircuitRecord {
  int State = 0;
  int64_t Failures = 0;
  base::SystemTime LastFailure{}, NextProbe{};
  int64_t Resets = 0;
};

// One unbroken holding of the lease: its number (each holding has a new one) and a context
// that ends when the holding ends, however it ends.
struct Tenure {
  uint64_t Number = 0;
  base::Context Ctx;
};

struct LeaseOptions {
  // How long the lease outlives a holder that stops answering.
  base::Duration length = std::chrono::seconds(5);
  // Called on the lease's own thread when this relay gains (true) or loses (false) the lease.
  std::function<void(bool held)> onChange;
};

class DrainLease {
 public:
  virtual ~DrainLease() = default;

  // Whether other relays may share the queue: the lease is then campaigned for and the breaker
  // kept in the database. A queue of one relay's own is always held.
  virtual bool Shared() const = 0;
  // Starts campaigning; returns at once.
  virtual void Start() = 0;
  // Gives the lease up and stops campaigning; a second call does nothing.
  virtual void Stop() = 0;
  // The holding in force, or nullopt while the lease is not held.
  virtual std::optional<Tenure> Current() const = 0;
  // Whether the holding numbered tenure is still in force by the clock: false from a point
  // safely before another relay could take the lease. Cheap: no round trip.
  virtual bool Valid(uint64_t tenure) const = 0;

  // The drain's writes in the holding numbered tenure, as the Store operations of the same
  // names; on a shared queue they run on the lease's own session and fail with "drain lease
  // lost" once that holding is over, even when a new one has begun.
  virtual void MarkSuccessAsync(uint64_t tenure, const base::Context&, int64_t id, Store::MarkDone done) = 0;
  virtual base::Status MarkFailed(uint64_t tenure, const base::Context&, int64_t id,
                                  const std::optional<base::Error>& failure) = 0;
  virtual base::Result<std::optional<int64_t>> MoveMessageToDead(
      uint64_t tenure, const base::Context&, int64_t id, const std::string& reason,
      const std::optional<base::Error>& failure) = 0;
  virtual base::Result<int64_t> MoveAgedToDead(uint64_t tenure, const base::Context&, base::Duration maxAge,
                                               std::vector<MovedMessage>* moved = nullptr) = 0;
  virtual base::Result<int64_t> MoveOldestToDead(uint64_t tenure, const base::Context&, int64_t bytesToFree,
                                                 std::vector<MovedMessage>* moved = nullptr) = 0;

  // The breaker as stored (shared queues only; others fail).
  virtual base::Result<CircuitRecord> LoadCircuit(const base::Context&) = 0;
  // The holder's breaker after a change: written on the lease's session by the lease's thread,
  // later; only the newest record waiting is written. Returns at once.
  virtual void SaveCircuit(const CircuitRecord&) = 0;
  // Stores a closed breaker with no failures and counts the reset (any relay); returns the count
  // of resets after this one.
  virtual base::Result<int64_t> ResetCircuit(const base::Context&) = 0;
};

// The lease of a queue that no other process can reach: held from the start, its writes are
// the store's own.
std::unique_ptr<DrainLease> NewLocalLease(Store& store);

}  // namespace relay
