// Delivery of the queue: one drain task, at most one message in flight, every outcome reported
// to the breaker and the row; and the dead-letter task that moves old or overflowing messages.
#include "relay/worker.h"

#include <algorithm>
#include <chrono>
#include <climits>

#include "base/clock.h"
#include "base/strings.h"
#include "base/test_hooks.h"

namespace relay {

namespace {

using SteadyClock = std::chrono::steady_clock;

// Delivers queued messages over HTTP and trims what stays behind by age and by size. Start
// launches two threads that share mu_, wake_ and stop_ and sleep in waitTick: one runs tick, the
// other checkDeadLetterPolicy. A tick asks the breaker first, reads a batch and passes its
// messages in turn to forwardMessage, reporting each result before the next send. Stop raises the
// flag, wakes both threads and joins them, so the objects given to the constructor must outlive
// that call.
constexpr size_t kMaxAnswerBody = 65536;
// Counts the three dots: a longer answer is cut to 197 bytes plus "...", 200 in total.
constexpr size_t kMaxErrorText = 200;

// The deletions a pass has asked for and not yet heard back about. The pass ends only once all
// of them are known, so that the next pass never fetches a message already delivered.
class Marks {
 public:
  Marks() = default;
  Marks(const Marks&) = delete;
  Marks& operator=(const Marks&) = delete;
  ~Marks() {
    base::MutexLock lk(mu_);
    while (outstanding_ != 0) cv_.Wait(mu_);
  }
  void Add() {
    base::MutexLock lk(mu_);
    ++outstanding_;
  }
  // Notified under the lock: the pass may end, and this object go, as soon as the lock is free.
  void Done() {
    base::MutexLock lk(mu_);
    --outstanding_;
    cv_.NotifyAll();
  }

 private:
  base::Mutex mu_;
  base::CondVar cv_;
  int outstanding_ GUARDED_BY(mu_) = 0;
};

}  // namespace

std::string CanonicalHeaderKey(std::string_view name) {
  for (unsigned char c : name)
    if (!base::IsTokenChar(c)) return std::string(name);
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
    if (!upper && c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    upper = c == '-';
  }
  return out;
}

// A zero or negative ForwardTimeout is passed on as 0, so a negative duration does not reach the
// client. The other limits are fixed here and do not follow the configuration.
net::ClientOptions ForwardClientOptions(const Config& config) {
  return net::ClientOptions{
      .totalTimeout = config.ForwardTimeout.count() > 0 ? config.ForwardTimeout : base::Duration(0),
      // One limit covers the TCP connect and the TLS handshake together.
      .connectTimeout = std::chrono::seconds(10),
      .responseHeaderTimeout = std::chrono::seconds(30),
      .tcpKeepAlive = std::chrono::seconds(30),
      .idleConnTimeout = std::chrono::seconds(90),
      .maxIdleConns = 10,
      .maxIdlePerHost = 5,
      .verifyTLS = !config.SkipTLSVerify,
      .useProxyEnv = false,
      .followRedirects = true,
      .maxRedirects = 9,
      .http11Only = true,
  };
}

void DeliveryGate::NewPass() {
  base::MutexLock lk(mu_);
  moved_.clear();
}

bool DeliveryGate::Begin(int64_t id) {
  base::MutexLock lk(mu_);
  if (held_.contains(id) || moved_.contains(id)) return false;
  inFlight_ = id;
  return true;
}

void DeliveryGate::Finish() {
  {
    base::MutexLock lk(mu_);
    inFlight_.reset();
  }
  cv_.NotifyAll();
}

bool DeliveryGate::Hold(const base::Context& ctx, int64_t id) {
  base::OnDoneGuard onDone(ctx, [this] {
    base::MutexLock lk(mu_);
    cv_.NotifyAll();
  });
  base::MutexLock lk(mu_);
  while (inFlight_ == id && !ctx.Done()) cv_.Wait(mu_);
  if (inFlight_ == id) return false;
  held_.insert(id);
  return true;
}

void DeliveryGate::Release(int64_t id, bool moved) {
  base::MutexLock lk(mu_);
  if (auto it = held_.find(id); it != held_.end()) held_.erase(it);
  if (moved) moved_.insert(id);
}

ForwardWorker::ForwardWorker(const Config& config, Store& store, CircuitBreaker& circuit,
                             net::HttpClient& httpClient, Metrics& metrics, base::Logger& logger,
                             const DebugLogger& debugLog, ErrorForwarder* errorFwd, DrainLease* lease,
                             DrainCircuit* drainCircuit)
    : config_(config),
      store_(store),
      circuit_(circuit),
      httpClient_(httpClient),
      metrics_(metrics),
      logger_(logger),
      debugLog_(debugLog),
      errorFwd_(errorFwd),
      ownLease_(lease ? nullptr : NewLocalLease(store)),
      lease_(lease ? *lease : *ownLease_),
      ownDrainCircuit_(drainCircuit ? nullptr : std::make_unique<DrainCircuit>(circuit, lease_, metrics)),
      drainCircuit_(drainCircuit ? *drainCircuit : *ownDrainCircuit_),
      deadLetterPeriod_(base::TestDuration("QUILLET_DEAD_LETTER_INTERVAL", std::chrono::minutes(1))) {}

ForwardWorker::~ForwardWorker() {
  Stop();
}

void ForwardWorker::Start(const base::Context& ctx) {
  drain_.Start("quillet-drain", config_.DrainInterval, ctx,
               {.start =
                    [this] {
                      logger_.Info("forward worker started", {{"target", net::RedactURL(config_.TargetURL)},
                                                              {"batch_size", config_.DrainBatchSize},
                                                              {"drain_interval", config_.DrainInterval}});
                      // A pause outlives a restart: say so, or a relay that delivers nothing
                      // would look stuck.
                      if (store_.DeliveryPaused())
                        logger_.Warn("delivery is paused (POST /admin/delivery/resume to resume)");
                    },
                .tick =
                    [this, ctx] {
                      tick(ctx);
                      httpClient_.CloseIdleConnections();
                    },
                .end =
                    [this](base::PeriodicTask::End end) {
                      logger_.Info(end == base::PeriodicTask::End::Stopped
                                       ? "forward worker stopping (stop signal)"
                                       : "forward worker stopping (context done)");
                    }});
  deadLetters_.Start(
      "quillet-deadlet", deadLetterPeriod_, ctx,
      {.start =
           [this] {
             logger_.Info("dead letter checker started",
                          {{"max_age", config_.DeadLetterMaxAge}, {"max_bytes", config_.DeadLetterMaxBytes}});
           },
       .tick = [this, ctx] { checkDeadLetterPolicy(ctx); }});
}

void ForwardWorker::Stop() {
  // Both are told first, so that they finish their passes side by side.
  drain_.RequestStop();
  deadLetters_.RequestStop();
  drain_.Stop();
  deadLetters_.Stop();
}

bool ForwardWorker::rejectsForGood(int status) const {
  return std::find(config_.DeadLetterStatuses.begin(), config_.DeadLetterStatuses.end(), status) !=
         config_.DeadLetterStatuses.end();
}

namespace {

// The context of one pass: it ends with ctx, and with the holding of the drain.
class PassContext {
 public:
  PassContext(const base::Context& ctx, const base::Context& holding)
      : ctx_(base::Context::WithCancel(ctx)), guard_(holding, [c = ctx_] { c.Cancel(); }) {}
  ~PassContext() { ctx_.Cancel(); }
  const base::Context& Get() const { return ctx_; }

 private:
  base::Context ctx_;
  base::OnDoneGuard guard_;
};

}  // namespace

void ForwardWorker::tick(const base::Context& ctx) {
  // Paused: no attempt at all, not even a probe, so the breaker stays where it is.
  if (store_.DeliveryPaused()) return;
  // Another relay drains the queue.
  auto tenure = lease_.Current();
  if (!tenure) return;
  PassContext passCtx(ctx, tenure->Ctx);
  pass(passCtx.Get(), tenure->Number);
}

void ForwardWorker::pass(const base::Context& ctx, uint64_t tenure) {
  if (auto s = drainCircuit_.BeginPass(ctx, tenure); !s) {
    logger_.Error("failed to read the circuit breaker", {{"error", s.error()}});
    return;
  }
  const bool attempt = circuit_.ShouldAttempt();
  drainCircuit_.Publish();
  if (!attempt) return;
  const CircuitState passState = circuit_.State();
  int64_t limit = config_.DrainBatchSize;
  if (passState != CircuitState::Closed) {
    limit = 1;
    logger_.Debug("circuit not closed, using probe batch size", {{"state", CircuitStateName(passState)}});
  }
  gate_.NewPass();
  auto batch = store_.GetPending(ctx, limit);
  if (!batch) {
    logger_.Error("failed to get pending messages", {{"error", batch.error()}});
    return;
  }
  if (batch->empty()) return;
  logger_.Debug("processing batch",
                {{"count", int64_t(batch->size())}, {"circuit_state", CircuitStateName(passState)}});
  const bool probe = passState == CircuitState::HalfOpen;
  // A delivered message's deletion joins the store's next commit instead of waiting for a sync
  // of its own before the next delivery; the pass waits for all of them before it ends.
  Marks marks;
  for (const Message& msg : *batch) {
    if (drain_.StopRequested() || ctx.Done() || store_.DeliveryPaused()) return;
    // The holding ran out: the next holder starts with this message.
    if (!lease_.Valid(tenure)) return;
    // An operator holds or has just moved it: its place is taken by the messages after it.
    if (!gate_.Begin(msg.ID)) continue;
    struct Finish {
      DeliveryGate& g;
      ~Finish() { g.Finish(); }
    } finish{gate_};
    std::string stamp = debugLog_.WriteInbound(msg.Body);
    auto started = SteadyClock::now();
    ForwardResult res = forwardMessage(ctx, msg, lease_.Shared() ? std::optional(tenure) : std::nullopt);
    double elapsed = base::Seconds(SteadyClock::now() - started);
    if (res.error && !lease_.Valid(tenure)) {
      // Ended, or never sent, because the holding ran out: an outcome for nobody's breaker.
      logger_.Warn("delivery ended: drain lease lost", {{"id", msg.ID}, {"error", *res.error}});
      return;
    }
    if (res.error && rejectsForGood(res.status)) {
      // The target answered, and for good: the message goes to the dead letters and the queue
      // moves on. For the breaker an answer is an answer.
      circuit_.RecordSuccess();
      drainCircuit_.Publish();
      metrics_.RecordForward("failed", elapsed);
      debugLog_.WriteForwardResult(stamp, false, res.status, res.error->Message());
      if (probe) metrics_.RecordCircuitProbe(true);
      auto moved = lease_.MoveMessageToDead(tenure, ctx, msg.ID, "rejected", res.error);
      if (!moved) {
        logger_.Error("failed to dead-letter rejected message", {{"id", msg.ID}, {"error", moved.error()}});
        return;
      }
      if (!*moved) {
        // Deleted or moved meanwhile: nothing left to move.
        logger_.Warn(
            "forward failed",
            {{"id", msg.ID}, {"attempt", msg.Attempts + 1}, {"error", *res.error}, {"duration", elapsed}});
        continue;
      }
      metrics_.RecordDeadLetter("rejected");
      logger_.Warn("dead-lettered rejected message", {{"id", msg.ID},
                                                      {"dead_letter_id", **moved},
                                                      {"attempt", msg.Attempts + 1},
                                                      {"status", int64_t(res.status)},
                                                      {"error", *res.error},
                                                      {"duration", elapsed}});
      if (errorFwd_)
        errorFwd_->ForwardError("dead_letter",
                                "1 messages rejected by the target with status " + std::to_string(res.status),
                                "forwarder");
      continue;
    }
    if (!res.error) {
      circuit_.RecordSuccess();
      drainCircuit_.Publish();
      metrics_.RecordForward("success", elapsed);
      debugLog_.WriteForwardResult(stamp, true, res.status, "");
      if (probe) metrics_.RecordCircuitProbe(true);
      marks.Add();
      lease_.MarkSuccessAsync(tenure, ctx, msg.ID, [this, &marks, id = msg.ID](base::Status s) {
        if (!s) logger_.Error("failed to mark message as success", {{"id", id}, {"error", s.error()}});
        marks.Done();
      });
      logger_.Info("message forwarded",
                   {{"id", msg.ID}, {"attempts", msg.Attempts + 1}, {"duration", elapsed}});
      continue;
    }
    circuit_.RecordFailure();
    drainCircuit_.Publish();
    metrics_.RecordForward("failed", elapsed);
    debugLog_.WriteForwardResult(stamp, false, res.status, res.error->Message());
    if (probe) metrics_.RecordCircuitProbe(false);
    if (auto s = lease_.MarkFailed(tenure, ctx, msg.ID, res.error); !s)
      logger_.Error("failed to mark message as failed", {{"id", msg.ID}, {"error", s.error()}});
    logger_.Warn(
        "forward failed",
        {{"id", msg.ID}, {"attempt", msg.Attempts + 1}, {"error", *res.error}, {"duration", elapsed}});
    return;  // the failed message leads the next pass
  }
}

ForwardResult ForwardWorker::forwardMessage(const base::Context& ctx, const Message& msg,
                                            std::optional<uint64_t> tenure) {
  net::ClientRequest req{.method = "POST", .url = config_.TargetURL, .body = msg.Body};
  // Checked again as the request goes out: a holder that was stopped (SIGSTOP, a long pause)
  // between the pass's check and the send must not deliver beside the next holder.
  if (tenure) req.maySend = [this, n = *tenure] { return lease_.Valid(n); };
  auto set = [&req](std::string_view name, std::string value) {
    std::string key = CanonicalHeaderKey(name);
    for (auto& [k, v] : req.headers)
      if (k == key) {
        v = std::move(value);
        return;
      }
    req.headers.emplace_back(std::move(key), std::move(value));
  };
  if (!msg.ContentType.empty()) set("Content-Type", msg.ContentType);
  if (!msg.SOAPAction.empty()) set("SOAPAction", msg.SOAPAction);
  if (!msg.Signature.empty()) set(config_.SignatureHeader, msg.Signature);
  if (!msg.RemoteAddr.empty()) set("X-Forwarded-For", msg.RemoteAddr);
  set("X-Forwarded-At", base::FormatRFC3339UTC(msg.CreatedAt));
  set("X-Forward-Attempt", std::to_string(msg.Attempts + 1));

  auto resp = httpClient_.Do(ctx, req, kMaxAnswerBody);
  if (!resp) {
    if (net::IsRequestBuildError(resp.error())) return {0, base::Error::Wrap("create request", resp.error())};
    return {0, base::Error::Wrap("request failed", resp.error())};
  }
  int status = resp->status;
  if (status >= 200 && status <= 299) return {status, std::nullopt};
  if (resp->bodyError)
    return {status, base::Error("target returned " + std::to_string(status) +
                                " (failed to read body: " + resp->bodyError->Message() + ")")};
  std::string text = std::move(resp->body);
  if (text.size() > kMaxErrorText) {
    text.resize(kMaxErrorText - 3);
    text += "...";
  }
  return {status, base::Error("target returned " + std::to_string(status) + ": " + text)};
}

void ForwardWorker::logMoves(const std::vector<MovedMessage>& moved, std::string_view reason) {
  // Every move can be followed from the message's id to its dead letter's; a move of many at
  // once would drown the log, so then only a debug log shows each.
  const base::Level level = moved.size() > 100 ? base::Level::Debug : base::Level::Info;
  if (!logger_.Enabled(level)) return;
  for (const MovedMessage& m : moved)
    logger_.Log(level, "message moved to dead letters",
                {{"id", m.QueueID}, {"dead_letter_id", m.DeadLetterID}, {"reason", reason}});
}

void ForwardWorker::checkDeadLetterPolicy(const base::Context& ctx) {
  // The policy belongs to the drain: another relay's turn.
  auto tenure = lease_.Current();
  if (!tenure) return;
  PassContext passCtx(ctx, tenure->Ctx);
  deadLetterPass(passCtx.Get(), tenure->Number);
}

void ForwardWorker::deadLetterPass(const base::Context& ctx, uint64_t tenure) {
  std::vector<MovedMessage> moved;
  if (auto n = lease_.MoveAgedToDead(tenure, ctx, config_.DeadLetterMaxAge, &moved); !n) {
    logger_.Error("failed to dead-letter aged messages", {{"error", n.error()}});
  } else if (*n > 0) {
    logger_.Warn("dead-lettered aged messages", {{"count", *n}, {"max_age", config_.DeadLetterMaxAge}});
    logMoves(moved, "max_age");
    for (int64_t i = 0; i < *n; i++) metrics_.RecordDeadLetter("max_age");
    if (errorFwd_)
      errorFwd_->ForwardError(
          "dead_letter",
          std::to_string(*n) + " messages exceeded max age " + base::FormatDuration(config_.DeadLetterMaxAge),
          "forwarder");
  }

  auto stats = store_.GetStats(ctx);
  if (!stats) {
    logger_.Error("failed to get queue stats", {{"error", stats.error()}});
    return;
  }
  if (stats->QueueBytes > config_.DeadLetterMaxBytes) {
    int64_t overflow;
    if (__builtin_sub_overflow(stats->QueueBytes, config_.DeadLetterMaxBytes, &overflow))
      overflow = INT64_MAX;  // a budget far below zero: everything goes
    if (auto n = lease_.MoveOldestToDead(tenure, ctx, overflow, &moved); !n) {
      logger_.Error("failed to dead-letter overflow messages", {{"error", n.error()}});
    } else if (*n > 0) {
      logger_.Warn("dead-lettered overflow messages",
                   {{"count", *n}, {"overflow_bytes", overflow}, {"max_bytes", config_.DeadLetterMaxBytes}});
      logMoves(moved, "max_bytes");
      for (int64_t i = 0; i < *n; i++) metrics_.RecordDeadLetter("max_bytes");
      if (errorFwd_)
        errorFwd_->ForwardError("dead_letter",
                                std::to_string(*n) + " messages exceeded max queue size " +
                                    std::to_string(config_.DeadLetterMaxBytes) + " bytes",
                                "forwarder");
    }
  }
  metrics_.UpdateQueueStats(*stats);
}

}  // namespace relay
