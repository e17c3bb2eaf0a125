// The forward worker: a drain task that delivers queued messages to the target one at a time,
// oldest first, behind the circuit breaker, and a dead-letter task that bounds the queue.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "base/log.h"
#include "base/mutex.h"
#include "base/periodic_task.h"
#include "net/http_client.h"
#include "relay/circuit.h"
#include "relay/config.h"
#include "relay/debuglog.h"
#include "relay/drain_circuit.h"
#include "relay/error_forward.h"
#include "relay/metrics.h"
#include "relay/store/drain_lease.h"
#include "relay/store/store.h"

namespace relay {

// Settings of the one client that delivers messages.
net::ClientOptions ForwardClientOptions(const Config& config);

// Canonical capitalisation of a header name ("soapaction" -> "Soapaction", "x-a-b" -> "X-A-B");
// a name with characters outside the token set is returned unchanged.
std::string CanonicalHeaderKey(std::string_view name);

// The outcome of one delivery: the answer's status (0 when none came) and the failure, if any.
struct ForwardResult {
  int status = 0;
  std::optional<base::Error> error;
};

// The message the drain task is delivering, shared with the operator's moves: a move of that
// message waits until its attempt and the row update after it are done, and the drain task skips
// a message an operator holds, or moved after the pass fetched it.
class DeliveryGate {
 public:
  // The drain task, before the pass fetches its batch: forgets the moves of earlier passes.
  void NewPass();
  // The drain task, before an attempt: false when id is held or was moved since the pass began
  // (skip it); otherwise id is in flight until Finish.
  bool Begin(int64_t id);
  // The drain task, once the attempt and its row update are done.
  void Finish();
  // An operator's move: waits while id is in flight (false when ctx ends first), then holds id
  // until Release.
  bool Hold(const base::Context& ctx, int64_t id);
  // Ends a hold; moved: id left the queue, so that the pass running now skips it.
  void Release(int64_t id, bool moved);

 private:
  base::Mutex mu_;
  base::CondVar cv_;
  std::optional<int64_t> inFlight_ GUARDED_BY(mu_);
  std::multiset<int64_t> held_ GUARDED_BY(mu_);
  std::set<int64_t> moved_ GUARDED_BY(mu_);
};

class ForwardWorker {
 public:
  // errorFwd may be null. Periods are the configured drain interval and one minute. Both tasks
  // work only while lease is held, and the drain's writes go through it; the drain's breaker is
  // circuit, kept where drainCircuit says. Without a lease, the queue is this worker's alone.
  ForwardWorker(const Config& config, Store& store, CircuitBreaker& circuit, net::HttpClient& httpClient,
                Metrics& metrics, base::Logger& logger, const DebugLogger& debugLog, ErrorForwarder* errorFwd,
                DrainLease* lease = nullptr, DrainCircuit* drainCircuit = nullptr);
  // Stops the tasks if Stop was not called.
  ~ForwardWorker();
  ForwardWorker(const ForwardWorker&) = delete;
  ForwardWorker& operator=(const ForwardWorker&) = delete;

  // Starts the drain task and the dead-letter task with ctx; returns at once. Called once.
  void Start(const base::Context& ctx);
  // Raises the stop signal and waits until both tasks have finished their current pass; after
  // a stop before Start no pass runs.
  void Stop();

  // One drain pass (the drain task runs these; exposed for tests).
  void tick(const base::Context& ctx);
  // One dead-letter pass.
  void checkDeadLetterPolicy(const base::Context& ctx);
  // One delivery of msg to the target; on a shared queue it is sent only while the holding
  // numbered tenure is in force.
  ForwardResult forwardMessage(const base::Context& ctx, const Message& msg,
                               std::optional<uint64_t> tenure = std::nullopt);
  // What the operator's moves of single messages coordinate with.
  DeliveryGate& Gate() { return gate_; }

 private:
  // Whether the target's answer moves the message to the dead letters at once.
  bool rejectsForGood(int status) const;
  // One record per message a move of the dead-letter policy took.
  void logMoves(const std::vector<MovedMessage>& moved, std::string_view reason);
  void pass(const base::Context& ctx, uint64_t tenure);
  void deadLetterPass(const base::Context& ctx, uint64_t tenure);

  const Config& config_;
  Store& store_;
  CircuitBreaker& circuit_;
  net::HttpClient& httpClient_;
  Metrics& metrics_;
  base::Logger& logger_;
  const DebugLogger& debugLog_;
  ErrorForwarder* errorFwd_;
  std::unique_ptr<DrainLease> ownLease_;  // when none was given
  DrainLease& lease_;
  std::unique_ptr<DrainCircuit> ownDrainCircuit_;  // when none was given
  DrainCircuit& drainCircuit_;
  const base::Duration deadLetterPeriod_;
  DeliveryGate gate_;

  // Last: they stop before the members they use go. The drain task's stop signal is also
  // what a pass checks between its messages.
  base::PeriodicTask drain_, deadLetters_;
};

}  // namespace relay
