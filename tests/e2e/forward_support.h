// Pieces shared by the delivery tests: the queue's rows (queue_db.h), the target's requests split
// into deliveries and notifications, and figures read from the relay's metrics.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "harness.h"
#include "queue_db.h"
#include "support/http_target.h"

namespace e2e {

inline bool IsNotification(const testsupport::RecordedRequest& r) {
  return r.header("X-Forwarder-Error") == "true";
}

// The requests that carried messages, in arrival order.
inline std::vector<testsupport::RecordedRequest> Deliveries(const testsupport::HttpTarget& t) {
  std::vector<testsupport::RecordedRequest> out;
  for (auto& r : t.requests())
    if (!IsNotification(r)) out.push_back(r);
  return out;
}

inline std::vector<std::string> DeliveredBodies(const testsupport::HttpTarget& t) {
  std::vector<std::string> out;
  for (auto& r : Deliveries(t)) out.push_back(r.body);
  return out;
}

struct Notification {
  std::string type, message, remote;
};

inline std::string XmlElement(const std::string& doc, const std::string& name) {
  std::string open = "<" + name + ">", close = "</" + name + ">";
  size_t a = doc.find(open), b = doc.find(close);
  if (a == std::string::npos || b == std::string::npos || b < a) return {};
  return doc.substr(a + open.size(), b - a - open.size());
}

inline std::vector<Notification> Notifications(const testsupport::HttpTarget& t) {
  std::vector<Notification> out;
  for (auto& r : t.requests())
    if (IsNotification(r))
      out.push_back({XmlElement(r.body, "ErrorType"), XmlElement(r.body, "ErrorMessage"),
                     XmlElement(r.body, "RemoteAddr")});
  return out;
}

// The value of one series ("name" or "name{labels}") on the metrics listener; absent: nullopt.
inline std::optional<double> Metric(int metricsPort, const std::string& series) {
  auto resp = Do("http://127.0.0.1:" + std::to_string(metricsPort) + "/metrics");
  std::istringstream in(resp.body);
  for (std::string line; std::getline(in, line);)
    if (line.starts_with(series + " ")) return std::stod(line.substr(series.size() + 1));
  return std::nullopt;
}

// Log records with this message, in order.
inline std::vector<boost::json::object> RecordsWith(Relay& r, const std::string& msg) {
  std::vector<boost::json::object> out;
  for (auto& rec : r.Records())
    if (rec.contains("msg") && rec.at("msg").as_string() == msg) out.push_back(rec);
  return out;
}

}  // namespace e2e
