// The Store on PostgreSQL: the queue, dead letters and daily counters in a database that several
// machines can reach, with the same operations and outcomes as the SQLite store.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "base/clock.h"
#include "base/duration.h"
#include "base/log.h"
#include "relay/store/store.h"

namespace relay {

// Writes go through a writer that commits the write operations that arrive together in one
// pipelined transaction, each succeeding or failing on its own, on the first of two connections
// or, while that one waits for its COMMIT, on the second; every caller returns once its own work
// is committed or has failed. Reads run on connections of their own (readiness on one to
// itself), so none waits behind a commit. A lost connection is opened again with back-off; until
// then operations fail at once with the last attempt's error. Times in the rows come from the
// server's clock; the counters' date key is the relay's local date. Pending order is id order.
class PostgresStore : public Store {
 public:
  ~PostgresStore() override;

  // A PostgreSQL queue is backed up with the server's own tools (pg_dump): this fails with the
  // line of BackupElsewhere.
  base::Result<BackupFile> Backup(const base::Context&) override;
  std::optional<std::string> BackupElsewhere() const override;
  base::Status Close() override;
  // The pause is the database's, shared by every relay on it: read again at most once a second.
  bool DeliveryPaused() const override;
  base::Status DeleteDeadLetter(const base::Context&, int64_t id) override;
  base::Status DeleteMessage(const base::Context&, int64_t id) override;
  base::Result<int64_t> Enqueue(const base::Context&, const Message&) override;
  // Queues the message for the writer and returns at once; done runs on the writer's thread once
  // the group has committed (or failed), so it must be short.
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
  // Queues the deletion like EnqueueAsync; done runs on the writer's thread, so it must be short.
  // Marks take effect in the order they were made, as the writer runs its queue in order.
  void MarkSuccessAsync(const base::Context&, int64_t id, MarkDone done) override;
  base::Result<int64_t> MoveAgedToDead(const base::Context&, base::Duration maxAge,
                                       std::vector<MovedMessage>* moved = nullptr) override;
  base::Result<std::optional<int64_t>> MoveMessageToDead(const base::Context&, int64_t id,
                                                         const std::string& reason,
                                                         const std::optional<base::Error>& failure) override;
  base::Result<int64_t> MoveOldestToDead(const base::Context&, int64_t bytesToFree,
                                         std::vector<MovedMessage>* moved = nullptr) override;
  base::Status Ping(const base::Context&) override;
  // One statement on the readiness connection: the pending count, read from the totals; a
  // failure means the database did not answer.
  Readiness CheckReady(const base::Context&) override;
  base::Result<int64_t> PurgeDeadLetters(const base::Context&) override;
  base::Result<int64_t> ReplayAllDeadLetters(const base::Context&) override;
  base::Result<int64_t> ReplayDeadLetter(const base::Context&, int64_t id) override;
  base::Result<int64_t> ReplayDeadLetters(const base::Context&, const ReplayFilter& filter,
                                          std::vector<MovedMessage>* replayed = nullptr) override;
  base::Result<bool> SetDeliveryPaused(const base::Context&, bool paused) override;
  // Several relays may share this queue: the lease is a session-level lock on a connection of
  // its own (relay/store/postgres/lease.h), and the drain's writes run on that session.
  std::unique_ptr<DrainLease> NewDrainLease(const LeaseOptions& options) override;

  // Write transactions committed so far (one per group of concurrent write operations).
  uint64_t Commits() const;
  // This relay's name in the rows of the totals and counters it keeps.
  const std::string& RelayName() const;

  struct Impl;

 private:
  explicit PostgresStore(std::unique_ptr<Impl> impl);
  friend struct PostgresStoreFactory;
  std::unique_ptr<Impl> impl_;
};

struct PostgresOptions {
  const base::Clock* clock = nullptr;  // the counters' date key; null: the system clock
  base::Logger* logger = nullptr;      // start-up retries and lost connections; null: no records
  // How long the start keeps trying to reach a server that does not answer (yet).
  base::Duration startRetry = std::chrono::seconds(30);
};

// Parses the URL, connects (retrying with back-off within startRetry, each failure logged),
// creates or migrates the schema, and folds the other relays' rows of totals and counters into
// its own, which keeps those tables as small as the relays (a live one starts a new row). Errors:
// "invalid database URL: %w", "failed to connect to database: %w", "failed to migrate
// database: %w".
base::Result<std::unique_ptr<PostgresStore>> NewPostgresStore(const std::string& url,
                                                              const PostgresOptions& options = {});

}  // namespace relay
