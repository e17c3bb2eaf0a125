// The admin API: the token check with its lockout table, and the handlers for the queue, the
// dead letters, the circuit breaker and the reachability test.
#include "relay/admin.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <tuple>
#include <vector>

#include "base/duration.h"
#include "base/json.h"
#include "net/http_client.h"
#include "relay/admin_util.h"

namespace relay {

using namespace std::chrono_literals;
using namespace adminutil;

// ---- lockout table ----

LockoutTable::LockoutTable(std::function<TimePoint()> now, size_t capacity)
    : nowFn_(std::move(now)), capacity_(std::max<size_t>(1, capacity)) {}

namespace {

#ifdef QUILLET_TESTS
// Test builds: the lockout clock runs ahead by the duration written in the named file, so that a
// test can let minutes pass without waiting for them.
std::function<LockoutTable::TimePoint()> testLockoutClock() {
  // Read when the table is built, not on each call. Unset or empty gives an empty function, which
  // now() takes to mean the steady clock.
  const char* file = std::getenv("QUILLET_LOCKOUT_CLOCK_FILE");
  if (!file || !*file) return {};
  // The path is copied into the closure, but the file is opened again on every reading, so a test
  // can move the clock by rewriting it.
  return [path = std::string(file)] {
    base::Duration offset{0};
    std::ifstream in(path);
    std::string text;
    // A missing file, an empty one or text that is no duration leaves the offset at 0.
    if (in >> text)
      if (auto d = base::ParseDuration(text)) offset = *d;
    return std::chrono::steady_clock::now() + offset;
  };
}
#endif

}  // namespace

// Built on first use and shared by every AdminHandler that is given no table of its own, so their
// failures add up in one count per address.
LockoutTable& LockoutTable::Process() {
#ifdef QUILLET_TESTS
  static LockoutTable table(testLockoutClock());
#else
  static LockoutTable table;
#endif
  return table;
}

LockoutTable::TimePoint LockoutTable::now() const {
  return nowFn_ ? nowFn_() : std::chrono::steady_clock::now();
}

// Drops the address from its list and from the map together. The list node goes first because its
// iterator lives in the map entry; `locked` must still name the list that holds it.
void LockoutTable::erase(std::unordered_map<std::string, Entry>::iterator it) {
  (it->second.locked ? locked_ : unlocked_).erase(it->second.pos);
  entries_.erase(it);
}

// Both lists run oldest first, so each scan stops at the first entry still inside the window and
// costs only as much as it removes.
void LockoutTable::sweep(TimePoint t) {
  for (auto* list : {&unlocked_, &locked_}) {
    while (!list->empty()) {
      // Each listed address has a map entry, since erase and recordFailedAttempt change both
      // together; the lookup therefore needs no check for end().
      auto it = entries_.find(list->front());
      if (!expired(it->second, t)) break;
      erase(it);
    }
  }
}

// An entry that is too old is erased before its count is looked at, so a lock ends by itself on
// the next question about that address.
bool LockoutTable::isLockedOut(const std::string& addr, base::Duration* left) {
  base::MutexLock lk(mu_);
  auto it = entries_.find(addr);
  if (it == entries_.end()) return false;
  const TimePoint t = now();
  if (expired(it->second, t)) {
    erase(it);
    return false;
  }
  // Below the limit `left` is not written, so the caller keeps the value it passed in.
  if (it->second.count < kMaxFailures) return false;
  // With the last failure 100 s ago, 200 s are left. At exactly 300 s the entry is not yet
  // expired, which gives 0 rather than a negative value.
  if (left) *left = std::chrono::duration_cast<base::Duration>(kWindow - (t - it->second.lastFail));
  return true;
}

void LockoutTable::recordFailedAttempt(const std::string& addr) {
  base::MutexLock lk(mu_);
  const TimePoint t = now();
  // Sweeping before the lookup frees room for a new address and takes out this address's own stale
  // entry, so that its count starts afresh.
  sweep(t);
  auto it = entries_.find(addr);
  if (it == entries_.end()) {
    if (entries_.size() >= capacity_) {
      // Only an unlocked entry may give way: evicting a lock would lift it early.
      if (unlocked_.empty()) return;
      // The front of unlocked_ is the address whose last failure is longest ago. Its entry is
      // removed before the new one goes in, which holds the size at capacity_.
      erase(entries_.find(unlocked_.front()));
    }
    // A new entry starts unlocked with a count of 0 and joins the end of unlocked_; the shared
    // steps below then count this failure.
    it = entries_.emplace(addr, Entry{}).first;
    it->second.pos = unlocked_.insert(unlocked_.end(), addr);
  }
  Entry& e = it->second;
  // A new entry comes out at 1 by either branch: its count is 0, whatever its default lastFail
  // compares to.
  e.count = expired(e, t) ? 1 : e.count + 1;
  e.lastFail = t;
  // Every failure moves the entry to the young end of its list, which keeps both in order.
  auto& from = e.locked ? locked_ : unlocked_;
  // `from` was picked by the old flag and `to` is picked by the new one. On the step from 4 to 5
  // they differ, and the address moves from unlocked_ to locked_.
  e.locked = e.count >= kMaxFailures;
  auto& to = e.locked ? locked_ : unlocked_;
  // splice relinks the node without copying it, so e.pos stays valid, also when both names refer
  // to the same list.
  to.splice(to.end(), from, e.pos);
}

// An address with no entry is left alone, the usual case for a client that sends the right token.
void LockoutTable::clearFailedAttempts(const std::string& addr) {
  base::MutexLock lk(mu_);
  if (auto it = entries_.find(addr); it != entries_.end()) erase(it);
}

// Includes entries past the window that no sweep or lookup has removed yet.
size_t LockoutTable::Size() const {
  base::MutexLock lk(mu_);
  return entries_.size();
}

// The result is the key of the lockout table, so the port must go: otherwise each new connection
// from a client would count as a new address.
std::string ClientHost(std::string_view peer) {
  if (peer.starts_with('[')) {
    size_t close = peer.find(']');
    // "[::1]:80" gives "::1". "[::1]" with no port, or with more colons or brackets after the
    // port's colon, is returned whole, brackets included.
    if (close != std::string_view::npos && close + 1 < peer.size() && peer[close + 1] == ':' &&
        peer.find_first_of("[]:", close + 2) == std::string_view::npos)
      return std::string(peer.substr(1, close - 1));
    return std::string(peer);
  }
  size_t colon = peer.find(':');
  // More than one colon without brackets is no host:port.
  if (colon == std::string_view::npos || peer.find(':', colon + 1) != std::string_view::npos ||
      peer.find_first_of("[]") != std::string_view::npos)
    return std::string(peer);
  return std::string(peer.substr(0, colon));
}

// ---- shared helpers ----

namespace {

// The listings' before_id: nullopt when it does not read as an integer; an empty optional inside
// when it is absent or empty (the first page).
std::optional<std::optional<int64_t>> readBeforeID(const net::Request& r) {
  auto text = queryValue(r.rawQuery, "before_id");
  // The explicit inner type matters: it builds a filled outer optional around an empty inner one.
  // Returning std::nullopt here would turn a missing parameter into a 400.
  if (!text || text->empty()) return std::optional<int64_t>();
  auto n = base::ParseInt(*text);
  if (!n) return std::nullopt;
  return std::optional<int64_t>(*n);
}

// The sizes are compared first because CRYPTO_memcmp reads the same number of bytes from both
// sides. Its time depends on that length and not on where the bytes differ.
bool constantTimeEquals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace

// ---- handler ----

AdminHandler::AdminHandler(Store& store, CircuitBreaker& circuit, Metrics& metrics, const Config& config,
                           base::Logger& logger, AdminOptions options)
    : store_(store),
      circuit_(circuit),
      metrics_(metrics),
      config_(config),
      logger_(logger),
      lockout_(options.lockout ? *options.lockout : LockoutTable::Process()),
      clock_(options.clock ? *options.clock : base::Clock::System()),
      gate_(options.gate),
      drain_(options.drain) {}

base::SystemTime AdminHandler::now() const {
  return clock_.Now();
}

// With a drain, its breaker is the one that decides, and the local circuit_ is not consulted.
CircuitSnapshot AdminHandler::circuitNow() const {
  return drain_ ? drain_->Read() : circuit_.Snapshot();
}

base::Duration AdminHandler::untilProbe(const CircuitSnapshot& s) const {
  return drain_ ? drain_->TimeUntilProbe(s) : circuit_.TimeUntilProbe();
}

// The table is local, but each closure copies its method pointer and may outlive it. The closures
// also hold `this`, so the handler has to live as long as the router uses them.
void AdminHandler::RegisterRoutes(net::Router& router) {
  using Method = void (AdminHandler::*)(net::ResponseWriter&, net::Request&);
  const std::pair<const char*, Method> routes[] = {
      {"GET /admin/queue/stats", &AdminHandler::getQueueStats},
      {"GET /admin/queue/messages", &AdminHandler::listMessages},
      {"DELETE /admin/queue/messages/{id}", &AdminHandler::deleteMessage},
      {"GET /admin/deadletters", &AdminHandler::listDeadLetters},
      {"POST /admin/deadletters/replay", &AdminHandler::replayAllDeadLetters},
      {"POST /admin/deadletters/replay/{id}", &AdminHandler::replayDeadLetter},
      {"DELETE /admin/deadletters", &AdminHandler::purgeDeadLetters},
      {"DELETE /admin/deadletters/{id}", &AdminHandler::deleteDeadLetter},
      {"GET /admin/circuit", &AdminHandler::getCircuitState},
      {"POST /admin/circuit/reset", &AdminHandler::resetCircuit},
      {"POST /admin/test-forward", &AdminHandler::testForward},
      {"GET /admin/queue/messages/{id}", &AdminHandler::getMessage},
      {"POST /admin/queue/messages/{id}/deadletter", &AdminHandler::deadLetterMessage},
      {"GET /admin/deadletters/{id}", &AdminHandler::getDeadLetter},
      {"POST /admin/delivery/pause", &AdminHandler::pauseDelivery},
      {"POST /admin/delivery/resume", &AdminHandler::resumeDelivery},
      {"GET /admin/backup", &AdminHandler::backup},
  };
  for (const auto& [pattern, method] : routes)
    router.Handle(pattern, authMiddleware([this, method](net::ResponseWriter& w, net::Request& r) {
                    (this->*method)(w, r);
                  }));
}

// The lockout is tested before the token, so a locked address gets 429 even with the right token,
// and its requests during the lock are not counted as failures.
net::Handler AdminHandler::authMiddleware(net::Handler next) {
  return [this, next = std::move(next)](net::ResponseWriter& w, net::Request& r) {
    const std::string remote = ClientHost(r.remoteAddr);
    base::Duration left{0};
    if (lockout_.isLockedOut(remote, &left)) {
      logger_.Warn("admin access rejected - IP locked out", {{"remote", remote}, {"path", r.path}});
      // Whole seconds, rounded up so that a client that waits as told does not come back early;
      // a lock in its last instant still asks for one second.
      auto secs = std::chrono::ceil<std::chrono::seconds>(left).count();
      w.Header().Set("Retry-After", std::to_string(std::max<int64_t>(1, secs)));
      net::Error(w, "Too many failed attempts. Try again later.", 429);
      return;
    }
    // Built on each request from the configured token. The whole header value is compared, so the
    // scheme must be spelled exactly "Bearer" with one space.
    const std::string expected = "Bearer " + config_.AdminToken;
    if (!constantTimeEquals(r.headers.Get("Authorization"), expected)) {
      // The fifth wrong token is itself still answered with 401; the 429 starts with the next
      // request.
      lockout_.recordFailedAttempt(remote);
      logger_.Warn("unauthorized admin access", {{"remote", remote}, {"path", r.path}});
      net::Error(w, "Unauthorized", 401);
      return;
    }
    // Wiped before the route runs, so a route that then fails with 400 or 500 does not count
    // against the address.
    lockout_.clearFailedAttempts(remote);
    next(w, r);
  };
}

void AdminHandler::getQueueStats(net::ResponseWriter& w, net::Request& r) {
  ScopedContext c(r.ctx, 10s);
  auto stats = store_.GetStats(c.ctx);
  if (!stats) {
    logger_.Error("failed to get queue stats", {{"error", stats.error()}});
    net::Error(w, "Failed to get stats", 500);
    return;
  }
  // State and failure count come from one snapshot, so the reply does not mix two moments of the
  // breaker.
  const CircuitSnapshot circuit = circuitNow();
  const CircuitState state = circuit.state;
  const int64_t fails = circuit.failures;
  std::optional<base::Duration> untilProbe;
  // `this->` is needed because the local optional hides the method of the same name. It stays
  // empty unless the breaker is open, which leaves both probe keys out.
  if (state == CircuitState::Open) untilProbe = this->untilProbe(circuit);

  base::JsonWriter j;
  j.BeginObject()
      .Key("pending")
      .Int(stats->Pending)
      .Key("dead")
      .Int(stats->Dead)
      .Key("queue_bytes")
      .Int(stats->QueueBytes)
      .Key("oldest_message_age")
      .String(durationText(stats->OldestAge))
      .Key("oldest_message_age_seconds")
      .Double(Seconds(stats->OldestAge))
      .Key("circuit_state")
      .String(CircuitStateName(state))
      .Key("forwarded_today")
      .Int(stats->TodayForwarded)
      .Key("failed_today")
      .Int(stats->TodayFailed);
  if (untilProbe) {
    j.Key("next_probe_in").String(durationText(*untilProbe));
    // A probe that is due now gives 0, and then only the text form is written.
    if (double s = Seconds(*untilProbe); s != 0) j.Key("next_probe_in_seconds").Double(s);
  }
  j.Key("consecutive_failures").Int(fails);
  // The key appears only while delivery is paused; its absence means false.
  if (store_.DeliveryPaused()) j.Key("delivery_paused").Bool(true);
  j.EndObject();
  net::WriteJSON(w, 200, j.str());
}

void AdminHandler::listMessages(net::ResponseWriter& w, net::Request& r) {
  auto after = readBeforeID(r);
  // The outer optional is empty only for text that is no integer. An absent or empty before_id
  // passes and lists the first page.
  if (!after) {
    net::Error(w, "Invalid before_id", 400);
    return;
  }
  ScopedContext c(r.ctx, 10s);
  const int64_t limit = readLimit(r);
  // `*after` asks whether an id was given, and `**after` is that id.
  auto msgs = *after ? store_.GetPendingAfter(c.ctx, **after, limit) : store_.GetPending(c.ctx, limit);
  if (!msgs) {
    logger_.Error("failed to list messages", {{"error", msgs.error()}});
    net::Error(w, "Failed to list messages", 500);
    return;
  }
  base::JsonWriter j;
  j.BeginArray();
  for (const Message& m : *msgs) {
    // Leaves the row's object open, so the keys below join it and EndObject closes it.
    openMessage(j, m, now());
    j.Key("body_size")
        .Int(int64_t(m.Body.size()))
        .Key("remote_addr")
        .String(m.RemoteAddr)
        .Key("status")
        .String(m.Status)
        .Key("attempts")
        .Int(m.Attempts);
    if (!m.LastError.empty()) j.Key("last_error").String(m.LastError);
    j.EndObject();
  }
  j.EndArray();
  net::WriteJSON(w, 200, j.str());
}

void AdminHandler::listDeadLetters(net::ResponseWriter& w, net::Request& r) {
  auto after = readBeforeID(r);
  if (!after) {
    net::Error(w, "Invalid before_id", 400);
    return;
  }
  ScopedContext c(r.ctx, 10s);
  const int64_t limit = readLimit(r);
  auto dead =
      *after ? store_.GetDeadLettersAfter(c.ctx, **after, limit) : store_.GetDeadLetters(c.ctx, limit);
  if (!dead) {
    logger_.Error("failed to list dead letters", {{"error", dead.error()}});
    net::Error(w, "Failed to list dead letters", 500);
    return;
  }
  base::JsonWriter j;
  j.BeginArray();
  for (const DeadLetter& d : *dead) {
    // Opens the row in the same way; last_error and reason are then added only when they hold
    // text.
    openDeadLetter(j, d, now());
    j.Key("body_size")
        .Int(int64_t(d.Body.size()))
        .Key("remote_addr")
        .String(d.RemoteAddr)
        .Key("attempts")
        .Int(d.Attempts);
    if (!d.LastError.empty()) j.Key("last_error").String(d.LastError);
    if (!d.Reason.empty()) j.Key("reason").String(d.Reason);
    j.EndObject();
  }
  j.EndArray();
  net::WriteJSON(w, 200, j.str());
}

void AdminHandler::deleteMessage(net::ResponseWriter& w, net::Request& r) {
  auto id = readID(r);
  if (!id) {
    net::Error(w, "Invalid message ID", 400);
    return;
  }
  ScopedContext c(r.ctx, 10s);
  // Every store failure is answered with the same 500 text; the actual error goes to the log
  // alone.
  if (auto s = store_.DeleteMessage(c.ctx, *id); !s) {
    logger_.Error("failed to delete message", {{"id", *id}, {"error", s.error()}});
    net::Error(w, "Failed to delete message", 500);
    return;
  }
  logger_.Info("message deleted via admin API", {{"id", *id}});
  net::WriteJSON(w, 200, smallObject("deleted", *id, "message", "Message deleted"));
}

void AdminHandler::deleteDeadLetter(net::ResponseWriter& w, net::Request& r) {
  auto id = readID(r);
  if (!id) {
    net::Error(w, "Invalid dead letter ID", 400);
    return;
  }
  ScopedContext c(r.ctx, 10s);
  // `id` counts among the dead letters here, not among the queue's messages, which have ids of
  // their own.
  if (auto s = store_.DeleteDeadLetter(c.ctx, *id); !s) {
    logger_.Error("failed to delete dead letter", {{"id", *id}, {"error", s.error()}});
    net::Error(w, "Failed to delete dead letter", 500);
    return;
  }
  logger_.Info("dead letter deleted via admin API", {{"id", *id}});
  net::WriteJSON(w, 200, smallObject("deleted", *id, "message", "Dead letter deleted"));
}

void AdminHandler::replayDeadLetter(net::ResponseWriter& w, net::Request& r) {
  auto id = readID(r);
  if (!id) {
    net::Error(w, "Invalid dead letter ID", 400);
    return;
  }
  ScopedContext c(r.ctx, 10s);
  // The result is the id the message has in the queue. A value of 0 stands for no id to report,
  // and the log line then leaves queue_id out.
  auto queueId = store_.ReplayDeadLetter(c.ctx, *id);
  if (!queueId) {
    logger_.Error("failed to replay dead letter", {{"id", *id}, {"error", queueId.error()}});
    net::Error(w, "Failed to replay dead letter", 500);
    return;
  }
  // The message's new id in the queue beside its id among the dead letters.
  if (*queueId != 0)
    logger_.Info("dead letter replayed via admin API", {{"id", *id}, {"queue_id", *queueId}});
  else
    logger_.Info("dead letter replayed via admin API", {{"id", *id}});
  // Reached only after the store has succeeded, so failed replays are not counted.
  metrics_.RecordDeadLetterReplayed();
  net::WriteJSON(w, 200, smallObject("replayed", *id, "message", "Dead letter moved back to queue"));
}

// With no parameters every dead letter matches. An empty reason, since or until is treated as
// absent, not as a filter for empty text.
void AdminHandler::replayAllDeadLetters(net::ResponseWriter& w, net::Request& r) {
  ReplayFilter filter;
  std::string sinceText, untilText;
  if (auto v = queryValue(r.rawQuery, "reason"); v && !v->empty()) filter.Reason = *v;
  // The tuples hold pointers, so one loop body fills both the filter and the text kept for the
  // log. A bad time returns 400 before the store is touched.
  for (auto [key, field, text, message] : {std::tuple{"since", &filter.Since, &sinceText, "Invalid since"},
                                           std::tuple{"until", &filter.Until, &untilText, "Invalid until"}}) {
    auto v = queryValue(r.rawQuery, key);
    if (!v || v->empty()) continue;
    auto t = parseRFC3339(*v);
    if (!t) {
      net::Error(w, message, 400);
      return;
    }
    *field = *t;
    *text = *v;
  }
  ScopedContext c(r.ctx, 60s);
  std::vector<MovedMessage> replayed;
  auto n = store_.ReplayDeadLetters(c.ctx, filter, &replayed);
  if (!n) {
    logger_.Error("failed to replay dead letters", {{"error", n.error()}});
    net::Error(w, "Failed to replay dead letters", 500);
    return;
  }
  if (filter.Empty()) {
    logger_.Info("dead letters replayed via admin API", {{"count", *n}});
  } else {
    // The times are logged as the caller wrote them; a filter that was not given shows as an empty
    // string.
    logger_.Info(
        "dead letters replayed via admin API",
        {{"count", *n}, {"reason", filter.Reason.value_or("")}, {"since", sinceText}, {"until", untilText}});
  }
  // Each message's new id beside its dead letter's; only a debug log shows a large replay's.
  const base::Level level = replayed.size() > 100 ? base::Level::Debug : base::Level::Info;
  // A replay of 100 messages is still listed at Info, one of 101 at Debug. Asking first skips the
  // walk when that level is off.
  if (logger_.Enabled(level))
    for (const MovedMessage& m : replayed)
      logger_.Log(level, "dead letter replayed", {{"id", m.DeadLetterID}, {"queue_id", m.QueueID}});
  metrics_.AddDeadLettersReplayed(*n);
  net::WriteJSON(w, 200, smallObject("replayed", *n, "message", "Dead letters moved back to queue"));
}

// Reads no filter from the query, unlike the replay of all: a reason or since given here has no
// effect, and the store is asked to purge everything.
void AdminHandler::purgeDeadLetters(net::ResponseWriter& w, net::Request& r) {
  ScopedContext c(r.ctx, 60s);
  auto n = store_.PurgeDeadLetters(c.ctx);
  if (!n) {
    logger_.Error("failed to purge dead letters", {{"error", n.error()}});
    net::Error(w, "Failed to purge dead letters", 500);
    return;
  }
  logger_.Info("dead letters purged via admin API", {{"count", *n}});
  net::WriteJSON(w, 200, smallObject("purged", *n, "message", "Dead letters deleted"));
}

void AdminHandler::getCircuitState(net::ResponseWriter& w, net::Request&) {
  const CircuitSnapshot circuit = circuitNow();
  const CircuitState state = circuit.state;
  const int64_t fails = circuit.failures;
  const base::SystemTime lastFailure = circuit.lastFailure;

  base::JsonWriter j;
  j.BeginObject()
      .Key("state")
      .String(CircuitStateName(state))
      .Key("consecutive_failures")
      .Int(fails)
      .Key("failure_threshold")
      .Int(config_.CircuitFailureThreshold);
  // A default time means that no failure is on record, so the key is left out.
  if (lastFailure != base::SystemTime{}) j.Key("last_failure").String(localSeconds(lastFailure));
  if (state == CircuitState::Open) {
    // Cut down to the whole second: a probe due at 12:00:05.9 is shown as 12:00:05.
    j.Key("next_probe")
        .String(base::FormatRFC3339Local(std::chrono::floor<std::chrono::seconds>(circuit.nextProbe)));
    const base::Duration d = untilProbe(circuit);
    j.Key("next_probe_in").String(durationText(d));
    if (double s = Seconds(d); s != 0) j.Key("next_probe_in_seconds").Double(s);
  }
  j.EndObject();
  net::WriteJSON(w, 200, j.str());
}

void AdminHandler::resetCircuit(net::ResponseWriter& w, net::Request& r) {
  // Read before anything is reset, since afterwards the old state is gone. With a drain this value
  // is replaced by the one its Reset returns.
  CircuitState previous = circuit_.State();
  if (drain_) {
    ScopedContext c(r.ctx, 10s);
    auto was = drain_->Reset(c.ctx);
    // A failed reset returns before the metric is set, so the metric does not claim a closed
    // breaker.
    if (!was) {
      logger_.Error("failed to reset circuit breaker", {{"error", was.error()}});
      net::Error(w, "Failed to reset circuit breaker", 500);
      return;
    }
    previous = *was;
  } else {
    circuit_.Reset();
  }
  metrics_.RecordCircuitState(CircuitState::Closed);
  logger_.Info("circuit breaker reset via admin API", {{"previous_state", CircuitStateName(previous)}});
  base::JsonWriter j;
  j.BeginObject()
      .Key("current_state")
      .String("closed")
      .Key("message")
      .String("Circuit breaker reset to closed")
      .Key("previous_state")
      .String(CircuitStateName(previous))
      .EndObject();
  net::WriteJSON(w, 200, j.str());
}

// The reply is 200 whether or not the target answers; the outcome is in the body. Nothing is put
// in the queue, and the breaker is neither asked nor told.
void AdminHandler::testForward(net::ResponseWriter& w, net::Request& r) {
  ScopedContext c(r.ctx, 30s);
  const std::string& target = config_.TargetURL;
  bool reachable = false;
  int64_t latencyMs = 0;
  int status = 0;
  std::string error;

  // A client of its own for every test: nothing is shared with the deliveries or other tests.
  net::HttpClient client(net::ClientOptions{
      .totalTimeout = 30s,
      .connectTimeout = 10s,
      .responseHeaderTimeout = 30s,
      .tcpKeepAlive = 30s,
      .maxIdleConns = 0,
      .maxIdlePerHost = 0,
      .verifyTLS = !config_.SkipTLSVerify,
      .useProxyEnv = false,
      .followRedirects = true,
      .maxRedirects = 9,
      .http11Only = true,
  });
  // Taken after the client is built, so its setup is not part of the latency.
  const auto start = std::chrono::steady_clock::now();
  auto elapsedMs = [&] {
    return int64_t(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)
            .count());
  };
  // A URL that does not parse is reported before anything is sent, without a latency.
  if (auto parsed = net::CheckURL(target); !parsed) {
    error = parsed.error().Message();
  } else {
    auto resp = client.Do(c.ctx, net::ClientRequest{.method = "HEAD", .url = target}, 0);
    if (resp) {
      // Any HTTP response counts as reachable, a 500 included; status_code tells them apart.
      reachable = true;
      latencyMs = elapsedMs();
      status = resp->status;
    } else {
      error = resp.error().Message();
      // A request that could not be built was not sent, so it has no latency. Other failures, such
      // as a timeout, report how long they took.
      if (!net::IsRequestBuildError(resp.error())) latencyMs = elapsedMs();
    }
  }

  base::JsonWriter j;
  // A password in the URL's user information is masked, so that the reply does not show it.
  j.BeginObject().Key("target").String(net::RedactURL(target)).Key("reachable").Bool(reachable);
  // 0 doubles as "not measured". Milliseconds are truncated, so an answer after 0.7 ms also leaves
  // the key out.
  if (latencyMs != 0) j.Key("latency_ms").Double(double(latencyMs));
  if (status != 0) j.Key("status_code").Int(status);
  if (!error.empty()) j.Key("error").String(error);
  // Repeats the configured setting and not the outcome of a handshake, so it is written for an
  // unreachable target too.
  j.Key("tls_verified").Bool(!config_.SkipTLSVerify).EndObject();
  net::WriteJSON(w, 200, j.str());
}

}  // namespace relay
