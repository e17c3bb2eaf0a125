// Helpers shared by the store tests: a second, independent SQLite connection to check the file
// and to play another process, times in UTC, a scoped time zone, and a store fixture.
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <time.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "base/clock.h"
#include "base/context.h"
#include "relay/store/sqlite/sqlite_store.h"
#include "support/temp_dir.h"

namespace storetest {

inline base::SystemTime utc(int y, unsigned mo, unsigned d, int h = 0, int mi = 0, int s = 0) {
  using namespace std::chrono;
  return base::SystemTime(sys_days(year_month_day(year(y), month(mo), day(d))) + hours(h) + minutes(mi) +
                          seconds(s));
}

// A plain connection of its own to the database file, like another process would have.
class Raw {
 public:
  explicit Raw(const std::string& path) {
    if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
      ADD_FAILURE() << "open " << path << ": " << sqlite3_errmsg(db_);
    }
    sqlite3_busy_timeout(db_, 5000);
  }
  ~Raw() { sqlite3_close_v2(db_); }
  Raw(const Raw&) = delete;
  Raw& operator=(const Raw&) = delete;

  void Exec(const std::string& sql) {
    char* err = nullptr;
    if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
      ADD_FAILURE() << sql << ": " << (err ? err : "?");
    }
    sqlite3_free(err);
  }
  // The first column of the first row as text; "NULL" for null, "<none>" when there is no row.
  std::string Text(const std::string& sql) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) {
      ADD_FAILURE() << sql << ": " << sqlite3_errmsg(db_);
      return "<error>";
    }
    std::string out = "<none>";
    int rc = sqlite3_step(st);
    if (rc == SQLITE_ROW) {
      auto p = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
      out = p ? std::string(p, size_t(sqlite3_column_bytes(st, 0))) : "NULL";
    } else if (rc != SQLITE_DONE) {
      ADD_FAILURE() << sql << ": " << sqlite3_errmsg(db_);
    }
    sqlite3_finalize(st);
    return out;
  }
  int64_t Int(const std::string& sql) { return std::stoll(Text(sql)); }
  sqlite3* get() const { return db_; }

 private:
  sqlite3* db_ = nullptr;
};

// Sets TZ for the scope of a test and puts the old value back.
class ScopedTZ {
 public:
  explicit ScopedTZ(const char* tz) {
    if (const char* old = getenv("TZ")) old_ = old;
    setenv("TZ", tz, 1);
    tzset();
  }
  ~ScopedTZ() {
    if (old_)
      setenv("TZ", old_->c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
  }

 private:
  std::optional<std::string> old_;
};

inline relay::Message msg(std::string body, std::string soapAction = "urn:test") {
  relay::Message m;
  m.ContentType = "text/xml; charset=utf-8";
  m.SOAPAction = std::move(soapAction);
  m.Body = std::move(body);
  m.RemoteAddr = "192.0.2.7";
  m.Signature = "sha256=abc";
  return m;
}

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override { open(); }
  void open() {
    auto s = relay::NewSQLiteStore(path(), &clock);
    ASSERT_TRUE(s) << s.error().Message();
    store = std::move(*s);
  }
  std::string path() const { return dir.file("queue.db"); }
  int64_t enqueue(const std::string& body) {
    auto id = store->Enqueue(ctx, msg(body));
    EXPECT_TRUE(id) << id.error().Message();
    return id.value_or(0);
  }
  // One counter of the daily_stats row for date, or -1 when there is no row.
  int64_t counter(Raw& raw, const std::string& name, const std::string& date) {
    std::string v = raw.Text("SELECT " + name + " FROM daily_stats WHERE date = '" + date + "'");
    return v == "<none>" ? -1 : std::stoll(v);
  }

  testsupport::TempDir dir;
  base::ManualClock clock{utc(2025, 3, 1, 12, 0, 0)};
  std::unique_ptr<relay::SQLiteStore> store;
  base::Context ctx;
};

}  // namespace storetest
