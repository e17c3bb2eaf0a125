// Health and readiness replies.
#include "relay/health.h"

#include "base/json.h"

namespace relay {

namespace {

struct HealthResponse {
  std::string Status, Reason, Error;
  int64_t Pending = 0;
  std::string CircuitState;

  std::string json() const {
    base::JsonWriter j;
    j.BeginObject().Key("status").String(Status);
    if (!Reason.empty()) j.Key("reason").String(Reason);
    if (!Error.empty()) j.Key("error").String(Error);
    if (Pending != 0) j.Key("pending").Int(Pending);
    if (!CircuitState.empty()) j.Key("circuit_state").String(CircuitState);
    j.EndObject();
    return j.Take();
  }
};

}  // namespace

void HealthHandler::Health(net::ResponseWriter& w, net::Request&) {
  static const std::string body = HealthResponse{.Status = "ok"}.json();
  net::WriteJSON(w, 200, body);
}

void HealthHandler::Ready(net::ResponseWriter& w, net::Request& r) {
  base::Context ctx = base::Context::WithTimeout(r.ctx, std::chrono::seconds(5));
  struct CancelOnReturn {
    base::Context& c;
    ~CancelOnReturn() { c.Cancel(); }
  } release{ctx};

  if (auto s = store_.Ping(ctx); !s) {
    net::WriteJSON(
        w, 503,
        HealthResponse{.Status = "not ready", .Reason = "database unavailable", .Error = s.error().Message()}
            .json());
    return;
  }
  auto stats = store_.GetStats(ctx);
  if (!stats) {
    net::WriteJSON(
        w, 503,
        HealthResponse{.Status = "not ready", .Reason = "cannot get stats", .Error = stats.error().Message()}
            .json());
    return;
  }
  if (config_.MaxQueueLen > 0) {
    auto threshold = static_cast<int64_t>(static_cast<double>(config_.MaxQueueLen) * 0.9);
    if (stats->Pending > threshold) {
      net::WriteJSON(
          w, 503,
          HealthResponse{.Status = "not ready", .Reason = "queue near capacity", .Pending = stats->Pending}
              .json());
      return;
    }
  }
  net::WriteJSON(w, 200,
                 HealthResponse{.Status = "ready",
                                .Pending = stats->Pending,
                                .CircuitState = std::string(CircuitStateName(circuit_.State()))}
                     .json());
}

}  // namespace relay
