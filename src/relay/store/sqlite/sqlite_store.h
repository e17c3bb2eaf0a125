// The Store in one SQLite file: pending messages, dead letters and per-day counters on the
// relay's own disk.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "base/clock.h"
#include "relay/store/store.h"

namespace relay {

// The Store in one SQLite file. Writes of all threads go through one connection, whose group
// commits are synced to the file's log before their callers hear back; reads take connections of
// their own. Times in the rows come from the store's clock. Pending order is creation time, then
// id: a replayed message keeps its first creation time, and its place with it.
class SQLiteStore : public Store {
 public:
  ~SQLiteStore() override;

  base::Result<BackupFile> Backup(const base::Context&) override;
  base::Status Close() override;
  bool DeliveryPaused() const override;
  base::Status DeleteDeadLetter(const base::Context&, int64_t id) override;
  base::Status DeleteMessage(const base::Context&, int64_t id) override;
  base::Result<int64_t> Enqueue(const base::Context&, const Message&) override;
  // Joins the same groups as Enqueue; a writer thread of the store leads when no waiting caller
  // does, and done runs on the thread that committed the group, so it must be short.
  void EnqueueAsync(const base::Context&, Message, EnqueueDone done) override;
  base::Result<std::vector<DeadLetter>> GetDeadLetters(const base::Context&, int64_t limit) override;
  base::Result<std::vector<DeadLetter>> GetDeadLettersAfter(const base::Context&, int64_t afterID,
                                                            int64_t limit) override;
  base::Result<std::optional<DeadLetter>> GetDeadLetter(const base::Context&, int64_t id) override;
  base::Result<std::optional<Message>> GetMessage(const base::Context&, int64_t id) override;
  base::Result<std::vector<Message>> GetPending(const base::Context&, int64_t limit) override;
  base::Result<std::vector<Message>> GetPendingAfter(const base::Context&, int64_t afterID,
                                                     int64_t limit) override;
  base::Result<QueueStats> GetStats(const base::Context&) override;
  base::Status MarkFailed(const base::Context&, int64_t id,
                          const std::optional<base::Error>& failure) override;
  base::Status MarkSuccess(const base::Context&, int64_t id) override;
  // Joins the next group like EnqueueAsync; done runs on a thread of the store, so it must be
  // short.
  void MarkSuccessAsync(const base::Context&, int64_t id, MarkDone done) override;
  base::Result<int64_t> MoveAgedToDead(const base::Context&, base::Duration maxAge,
                                       std::vector<MovedMessage>* moved = nullptr) override;
  base::Result<std::optional<int64_t>> MoveMessageToDead(const base::Context&, int64_t id,
                                                         const std::string& reason,
                                                         const std::optional<base::Error>& failure) override;
  base::Result<int64_t> MoveOldestToDead(const base::Context&, int64_t bytesToFree,
                                         std::vector<MovedMessage>* moved = nullptr) override;
  base::Status Ping(const base::Context&) override;
  // Ping and the pending count with one wait for the connection, so that a busy writer delays
  // readiness once, not twice.
  Readiness CheckReady(const base::Context&) override;
  base::Result<int64_t> PurgeDeadLetters(const base::Context&) override;
  base::Result<int64_t> ReplayAllDeadLetters(const base::Context&) override;
  base::Result<int64_t> ReplayDeadLetter(const base::Context&, int64_t id) override;
  base::Result<int64_t> ReplayDeadLetters(const base::Context&, const ReplayFilter& filter,
                                          std::vector<MovedMessage>* replayed = nullptr) override;
  base::Result<bool> SetDeliveryPaused(const base::Context&, bool paused) override;

  // Write transactions committed so far (one per group of concurrent write operations).
  uint64_t Commits() const;
  // Write operations waiting to be taken into a group right now.
  size_t QueuedWrites() const;

  struct Impl;

 private:
  explicit SQLiteStore(std::unique_ptr<Impl> impl);
  friend base::Result<std::unique_ptr<SQLiteStore>> NewSQLiteStore(const std::string&, const base::Clock*);
  std::unique_ptr<Impl> impl_;
};

// Creates the directory, locks the file against other processes ("<path>.lock"), opens and
// migrates the schema to the current version (a database of a newer version is refused); errors
// "failed to create database directory: %w", "database <path> is in use by another process
// (pid N)", "failed to lock database: %w", "failed to open database: %w", "failed to migrate
// database: %w". The lock is held until Close. A null clock is the system clock.
base::Result<std::unique_ptr<SQLiteStore>> NewSQLiteStore(const std::string& path,
                                                          const base::Clock* clock = nullptr);

// Whether NewSQLiteStore(path) could open the file now, found without creating, locking or
// writing anything: the directory exists or can be made, it and an existing file can be
// written, an existing file is a database, and no other process holds the lock. The errors
// read as NewSQLiteStore's.
base::Status CheckSQLiteStore(const std::string& path);

}  // namespace relay
