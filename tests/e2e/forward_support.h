// Pieces shared by the delivery tests: rows written into and read back from the real queue file
// with the SQLite C API, the target's requests split into deliveries and notifications, and
// figures read from the relay's metrics.
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <ctime>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "harness.h"
#include "relay/store/sqlite/sqlite_store.h"
#include "support/http_target.h"

namespace e2e {

// Creates the queue file with the relay's own schema, as a first start would.
inline bool CreateQueueFile(const std::string& path) {
  auto store = relay::NewSQLiteStore(path);
  return store && (*store)->Close().has_value();
}

// The stored time text (UTC, "YYYY-MM-DD HH:MM:SS") of now + offset.
inline std::string StoredTime(std::chrono::seconds offset) {
  std::time_t t = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now() + offset);
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

struct NewRow {
  std::string body;
  std::string createdAt = StoredTime(std::chrono::seconds(-60));
  std::string contentType = "text/xml; charset=utf-8";
  std::string soapAction;
  std::string remoteAddr;
  std::string signature;
  int64_t attempts = 0;
  std::optional<std::string> lastError;
};

struct QueueRow {
  int64_t id = 0;
  std::string body;
  int64_t attempts = 0;
  std::optional<std::string> lastError;
};

struct DeadRow {
  int64_t originalId = 0;
  std::string body;
  std::string reason;
};

class QueueFile {
 public:
  explicit QueueFile(std::string path) : path_(std::move(path)) {}

  // Inserts pending rows in this order (ids ascending); returns their ids.
  std::vector<int64_t> Insert(const std::vector<NewRow>& rows) const {
    std::vector<int64_t> ids;
    sqlite3* h = open(false);
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(
        h,
        "INSERT INTO queue (created_at, content_type, soap_action, body, body_size, remote_addr, "
        "signature, status, attempts, last_error) VALUES (?, ?, ?, ?, ?, ?, ?, 'pending', ?, ?)",
        -1, &st, nullptr);
    for (const auto& r : rows) {
      sqlite3_reset(st);
      sqlite3_bind_text(st, 1, r.createdAt.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(st, 2, r.contentType.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(st, 3, r.soapAction.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_blob(st, 4, r.body.data(), int(r.body.size()), SQLITE_TRANSIENT);
      sqlite3_bind_int64(st, 5, int64_t(r.body.size()));
      sqlite3_bind_text(st, 6, r.remoteAddr.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(st, 7, r.signature.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_int64(st, 8, r.attempts);
      if (r.lastError)
        sqlite3_bind_text(st, 9, r.lastError->c_str(), -1, SQLITE_TRANSIENT);
      else
        sqlite3_bind_null(st, 9);
      if (sqlite3_step(st) == SQLITE_DONE) ids.push_back(sqlite3_last_insert_rowid(h));
    }
    sqlite3_finalize(st);
    sqlite3_close(h);
    return ids;
  }

  // Pending rows by id.
  std::vector<QueueRow> Pending() const {
    std::vector<QueueRow> out;
    query("SELECT id, body, attempts, last_error FROM queue WHERE status = 'pending' ORDER BY id",
          [&](sqlite3_stmt* st) {
            QueueRow r;
            r.id = sqlite3_column_int64(st, 0);
            r.body = blob(st, 1);
            r.attempts = sqlite3_column_int64(st, 2);
            if (sqlite3_column_type(st, 3) != SQLITE_NULL) r.lastError = blob(st, 3);
            out.push_back(std::move(r));
          });
    return out;
  }

  std::optional<QueueRow> Row(int64_t id) const {
    for (auto& r : Pending())
      if (r.id == id) return r;
    return std::nullopt;
  }

  std::vector<DeadRow> Dead() const {
    std::vector<DeadRow> out;
    query("SELECT original_id, body, reason FROM dead_letters ORDER BY original_id", [&](sqlite3_stmt* st) {
      out.push_back({sqlite3_column_int64(st, 0), blob(st, 1), blob(st, 2)});
    });
    return out;
  }

 private:
  static std::string blob(sqlite3_stmt* st, int col) {
    auto p = static_cast<const char*>(sqlite3_column_blob(st, col));
    return std::string(p ? p : "", size_t(sqlite3_column_bytes(st, col)));
  }

  sqlite3* open(bool readOnly) const {
    sqlite3* h = nullptr;
    sqlite3_open_v2(path_.c_str(), &h, readOnly ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE, nullptr);
    sqlite3_busy_timeout(h, 5000);
    return h;
  }

  // Runs a query on a connection of its own; a failure fails the test rather than passing for
  // an empty table.
  template <typename F>
  void query(const char* sql, F each) const {
    sqlite3* h = open(true);
    sqlite3_stmt* st = nullptr;
    int rc = sqlite3_prepare_v2(h, sql, -1, &st, nullptr);
    if (rc == SQLITE_OK)
      while ((rc = sqlite3_step(st)) == SQLITE_ROW) each(st);
    if (rc != SQLITE_OK && rc != SQLITE_DONE)
      ADD_FAILURE() << path_ << ": " << sql << ": " << sqlite3_errmsg(h);
    sqlite3_finalize(st);
    sqlite3_close(h);
  }

  std::string path_;
};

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
