// The queue database of an end-to-end test, on either store: made for the test alone, handed to
// the relay through its settings, and written and read from outside as another client would.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace e2e {

// Which store the relay of a test keeps its queue in.
enum class Store { SQLite, PostgreSQL };

// The stores a parameterised suite runs on, and their names in the tests' names.
inline auto BothStores() {
  return ::testing::Values(Store::SQLite, Store::PostgreSQL);
}
std::string StoreName(const ::testing::TestParamInfo<Store>& info);
void PrintTo(Store s, std::ostream* os);

// The stored time text (UTC, "YYYY-MM-DD HH:MM:SS") of now + offset.
std::string StoredTime(std::chrono::seconds offset);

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
  std::string contentType, soapAction, remoteAddr, signature;
};

struct DeadRow {
  int64_t originalId = 0;
  std::string body;
  std::string reason;
};

struct NewDead {
  int64_t originalId = 0;
  std::string createdAt = StoredTime(std::chrono::seconds(-120));
  std::string movedAt = StoredTime(std::chrono::seconds(-60));
  std::string body = "<d/>";
  int64_t attempts = 1;
  std::string lastError;
  std::string reason = "max_age";
};

class QueueDB {
 public:
  // A new database for one test: a file called name in dir (SQLite), or a schema of its own in
  // this program's PostgreSQL server, started on first use. Nothing is created in it yet.
  static std::unique_ptr<QueueDB> New(Store store, const std::string& dir,
                                      const std::string& name = "queue.db");
  virtual ~QueueDB() = default;

  virtual Store Kind() const = 0;
  // Points the relay's settings at this database (DATABASE_PATH or DATABASE_URL), and away from
  // any other.
  virtual void Use(std::map<std::string, std::string>& vars) const = 0;
  // Creates the relay's schema, as a first start would.
  virtual bool Create() const = 0;
  // Inserts pending rows in this order (ids ascending); returns their ids. Totals the relay keeps
  // of the queue count them.
  virtual std::vector<int64_t> Insert(const std::vector<NewRow>& rows) const = 0;
  // Inserts dead letters (content type "text/xml", from 192.0.2.2) in this order, in one
  // transaction, as another relay's dead-letter policy would.
  virtual void InsertDead(const std::vector<NewDead>& rows) const = 0;
  // Creates the schema and fills it in one transaction with pending rows (content type
  // "text/xml", action "urn:x", body "<m/>", from 192.0.2.1, ids 1 to pending) and dead letters
  // (original ids from 100001, moved at 2025-03-01 12:00:00 for "max_age" after three attempts
  // ending in "HTTP 503", body "<d/>").
  virtual void Fill(int pending, int dead) const = 0;
  // Pending rows by id.
  virtual std::vector<QueueRow> Pending() const = 0;
  std::optional<QueueRow> Row(int64_t id) const;
  // Dead letters by original id.
  virtual std::vector<DeadRow> Dead() const = 0;
  // The first column of the first row of sql (which both databases read alike) as text: "" when
  // there is no row, "NULL" for null. A failure fails the test.
  virtual std::string Query(const std::string& sql) const = 0;
};

// Creates the queue file with the relay's own schema, as a first start would.
bool CreateQueueFile(const std::string& path);

// The SQLite file, through the SQLite C API on connections of its own.
class QueueFile final : public QueueDB {
 public:
  explicit QueueFile(std::string path) : path_(std::move(path)) {}

  Store Kind() const override { return Store::SQLite; }
  void Use(std::map<std::string, std::string>& vars) const override;
  bool Create() const override { return CreateQueueFile(path_); }
  std::vector<int64_t> Insert(const std::vector<NewRow>& rows) const override;
  void InsertDead(const std::vector<NewDead>& rows) const override;
  void Fill(int pending, int dead) const override;
  std::vector<QueueRow> Pending() const override;
  std::vector<DeadRow> Dead() const override;
  std::string Query(const std::string& sql) const override;

 private:
  std::string path_;
};

}  // namespace e2e
