// The drain's lease on PostgreSQL: a session-level advisory lock on a connection of its own,
// which the server ends (and with it the lock) once the session has been idle for the lease's
// length, kept alive by a heartbeat and given up by the holder before anyone else can take it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "base/clock.h"
#include "base/context.h"
#include "base/log.h"
#include "base/mutex.h"
#include "relay/store/drain_lease.h"
#include "relay/store/postgres/pg.h"
#include "relay/store/postgres/pg_store_writer.h"

namespace relay::pgstore {

// Every relay campaigns about once a second while nobody holds the lock. The holder sends a
// statement every length/10, each with a deadline of length/10, and counts its holding as in
// force until half the length after it sent the last one that succeeded: the server, which
// counts idleness from when it answered, cannot end the session before the full length has
// passed since then, so the holder stops at least half a length before a waiter can take over.
class Lease {
 public:
  // relay names this relay's rows of the totals and counters that marks change.
  Lease(const pg::Settings& settings, std::string relay, const base::Clock& clock, base::Logger* logger,
        LeaseOptions options);
  // Stops.
  ~Lease();
  Lease(const Lease&) = delete;
  Lease& operator=(const Lease&) = delete;

  // Starts the campaign thread; returns at once.
  void Start();
  // Ends the thread and the holding (closing the session frees the lock at once).
  void Stop();

  std::optional<Tenure> Current() const;
  // Whether the holding numbered tenure is in force: by the clock, and on a session not known
  // to be gone.
  bool Valid(uint64_t tenure) const;

  // Runs op in a transaction of its own on the lease's session, with the totals and counters the
  // writer would keep, while the holding numbered tenure is in force; op's context also ends with
  // the holding. Fails with "drain lease lost" when the holding is over.
  base::Status Run(uint64_t tenure, const std::shared_ptr<WriteOp>& op);
  // Has the lease's thread store rec on the session (the newest one waiting wins).
  void SaveCircuit(const CircuitRecord& rec);

  static base::Error LostError();

 private:
  using SteadyClock = std::chrono::steady_clock;
  void loop();
  // One attempt at the lock, opening the session first if need be.
  bool campaign();
  // One heartbeat (or the circuit record waiting) on the session.
  void beat();
  // The holding ends, for reason; the session is closed, which frees the lock at once when the
  // server can still be reached.
  void lose(const std::string& reason, bool warn);
  // A statement sent at sent succeeded: the holding is in force until half a length later.
  void extend(SteadyClock::time_point sent);
  base::Context statementCtx(SteadyClock::time_point sent) const;

  const pg::Settings& settings_;
  const std::string relay_;
  const base::Clock& clock_;
  base::Logger* logger_;
  const LeaseOptions options_;
  const SteadyClock::duration beatEvery_, margin_;
  base::Context stopping_ = base::Context::WithCancel(base::Context());

  base::Mutex connMu_;  // taken before mu_, never while mu_ is held
  pg::Conn conn_ GUARDED_BY(connMu_);

  mutable base::Mutex mu_;
  base::CondVar cv_;
  bool stop_ GUARDED_BY(mu_) = false;
  bool started_ GUARDED_BY(mu_) = false;
  bool held_ GUARDED_BY(mu_) = false;
  uint64_t tenure_ GUARDED_BY(mu_) = 0;
  base::Context tenureCtx_ GUARDED_BY(mu_);
  std::optional<std::string> broken_ GUARDED_BY(mu_);  // why the session is known to be gone
  SteadyClock::time_point nextBeat_ GUARDED_BY(mu_){};
  std::optional<CircuitRecord> pendingCircuit_ GUARDED_BY(mu_);
  int marking_ GUARDED_BY(mu_) = 0;  // Run calls on the session or waiting for it
  // Ends the holding's context when it runs out.
  std::unique_ptr<base::OnDoneGuard> expiry_ GUARDED_BY(mu_);
  std::atomic<int64_t> validUntil_{0};  // steady-clock nanoseconds; 0 while not held
  std::jthread thread_;                 // started under mu_, joined by Stop
};

}  // namespace relay::pgstore
