// The operator API under /admin on the admin listener: queue and dead-letter repair, the circuit
// breaker and a reachability test, every route behind a bearer token with a per-address lockout.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/clock.h"
#include "base/duration.h"
#include "base/log.h"
#include "base/mutex.h"
#include "net/http.h"
#include "net/router.h"
#include "relay/circuit.h"
#include "relay/config.h"
#include "relay/drain_circuit.h"
#include "relay/metrics.h"
#include "relay/store/store.h"
#include "relay/worker.h"

namespace relay {

// Failed token attempts per client address. The fifth failure from one address, each within
// the window of the one before, locks it out for the window after that fifth failure.
//
// The table is bounded: entries whose last failure lies outside the window are swept on every
// recorded failure, and it never holds more than `capacity` addresses. When a new address must
// be added to a full table, the oldest entry that is not locked gives way; when every entry is
// locked, the new address is not recorded (it still gets 401 for its wrong token, it is just not
// counted), so that nobody can push a lock out of the table by failing from many addresses.
class LockoutTable {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  static constexpr int64_t kMaxFailures = 5;
  static constexpr std::chrono::seconds kWindow{300};
  static constexpr size_t kDefaultCapacity = 10000;

  // now: the clock (empty: the steady clock); capacity: most addresses held at once (at least 1).
  explicit LockoutTable(std::function<TimePoint()> now = {}, size_t capacity = kDefaultCapacity);
  LockoutTable(const LockoutTable&) = delete;
  LockoutTable& operator=(const LockoutTable&) = delete;

  // The one table of the process. Test builds read the variable QUILLET_LOCKOUT_CLOCK_FILE: a
  // file holding a duration text that is added to the steady clock on every reading.
  static LockoutTable& Process();

  // True when the address is locked out; an entry whose last failure is past the window goes.
  // left, when given, receives how long the lock still lasts (0 at its very end).
  bool isLockedOut(const std::string& addr, base::Duration* left = nullptr);
  // Counts one failure: a fresh count of 1 after the window, else one more.
  void recordFailedAttempt(const std::string& addr);
  // Forgets the address (a correct token).
  void clearFailedAttempts(const std::string& addr);
  // Addresses held now.
  size_t Size() const;

 private:
  struct Entry {
    int64_t count = 0;
    TimePoint lastFail{};
    bool locked = false;
    std::list<std::string>::iterator pos;  // in locked_ or unlocked_
  };
  TimePoint now() const;
  bool expired(const Entry& e, TimePoint now) const { return now - e.lastFail > kWindow; }
  void erase(std::unordered_map<std::string, Entry>::iterator it) REQUIRES(mu_);
  void sweep(TimePoint now) REQUIRES(mu_);

  const std::function<TimePoint()> nowFn_;
  const size_t capacity_;
  mutable base::Mutex mu_;
  std::unordered_map<std::string, Entry> entries_ GUARDED_BY(mu_);
  // Addresses by last failure, oldest first, kept apart so that eviction finds the oldest
  // unlocked one at once.
  std::list<std::string> unlocked_ GUARDED_BY(mu_), locked_ GUARDED_BY(mu_);
};

// The client address for the lockout: the host part of a "host:port" peer address (without
// the brackets of an IPv6 literal), or the whole text when it does not split.
std::string ClientHost(std::string_view peer);

struct AdminOptions {
  // The lockout table; null: LockoutTable::Process().
  LockoutTable* lockout = nullptr;
  // The wall clock for message ages; null: the system clock.
  const base::Clock* clock = nullptr;
  // The forward worker's gate, which a move of one message waits at while that message is in
  // flight; null: no worker delivers (the move goes ahead at once).
  DeliveryGate* gate = nullptr;
  // The drain's breaker, which the circuit endpoints show and reset (another relay's when
  // several share the queue); null: the breaker given is the drain's.
  DrainCircuit* drain = nullptr;
};

class AdminHandler {
 public:
  AdminHandler(Store& store, CircuitBreaker& circuit, Metrics& metrics, const Config& config,
               base::Logger& logger, AdminOptions options = {});
  AdminHandler(const AdminHandler&) = delete;
  AdminHandler& operator=(const AdminHandler&) = delete;

  // Registers the admin routes, each behind authMiddleware, on the admin router. They run on
  // the blocking pool, since most of them wait for the store or the network.
  void RegisterRoutes(net::Router& router);
  // Wraps a route: 429 while the client address is locked out (with Retry-After: the whole
  // seconds left, rounded up, at least 1), 401 for any Authorization value
  // other than "Bearer " + AdminToken (counted), otherwise the count is wiped and next runs.
  net::Handler authMiddleware(net::Handler next);

 private:
  void getQueueStats(net::ResponseWriter& w, net::Request& r);
  void listMessages(net::ResponseWriter& w, net::Request& r);
  void deleteMessage(net::ResponseWriter& w, net::Request& r);
  void listDeadLetters(net::ResponseWriter& w, net::Request& r);
  void replayAllDeadLetters(net::ResponseWriter& w, net::Request& r);
  void replayDeadLetter(net::ResponseWriter& w, net::Request& r);
  void purgeDeadLetters(net::ResponseWriter& w, net::Request& r);
  void deleteDeadLetter(net::ResponseWriter& w, net::Request& r);
  void getCircuitState(net::ResponseWriter& w, net::Request& r);
  void resetCircuit(net::ResponseWriter& w, net::Request& r);
  void testForward(net::ResponseWriter& w, net::Request& r);
  // The operator's toolbox (admin_messages.cpp): one message or dead letter in full, parking a
  // message, pausing delivery, a backup of the database.
  void getMessage(net::ResponseWriter& w, net::Request& r);
  void getDeadLetter(net::ResponseWriter& w, net::Request& r);
  void deadLetterMessage(net::ResponseWriter& w, net::Request& r);
  void pauseDelivery(net::ResponseWriter& w, net::Request& r);
  void resumeDelivery(net::ResponseWriter& w, net::Request& r);
  void backup(net::ResponseWriter& w, net::Request& r);
  void setPaused(net::ResponseWriter& w, net::Request& r, bool paused);

  base::SystemTime now() const;
  // The drain's breaker, and the time to its probe.
  CircuitSnapshot circuitNow() const;
  base::Duration untilProbe(const CircuitSnapshot& s) const;

  Store& store_;
  CircuitBreaker& circuit_;
  Metrics& metrics_;
  const Config& config_;
  base::Logger& logger_;
  LockoutTable& lockout_;
  const base::Clock& clock_;
  DeliveryGate* gate_;
  DrainCircuit* drain_;
};

}  // namespace relay
