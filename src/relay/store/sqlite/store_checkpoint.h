// Checkpoints of the write-ahead log on a thread and a connection of their own. SQLite would
// otherwise copy the log into the database inside a commit now and then, and every caller of
// that group would wait for the copy and its sync. The writer's connection reports the log's
// length after each commit; past kBackgroundFrames the checkpoint thread copies what it can
// while the writer goes on. The log starts again from its beginning only when a commit finds it
// fully copied, which a writer that never pauses may not allow: past kInlineFrames the
// committing connection finishes the copy itself, little by then, so the log stays bounded.
#pragma once

#include <sqlite3.h>

#include <stop_token>
#include <string>
#include <thread>

#include "base/error.h"
#include "base/mutex.h"
#include "relay/store/sqlite/sqlite.h"

namespace relay::storage {

class Checkpointer {
 public:
  static constexpr int kBackgroundFrames = 4096;
  static constexpr int kInlineFrames = 16384;

  Checkpointer() = default;
  ~Checkpointer() { Stop(); }
  Checkpointer(const Checkpointer&) = delete;
  Checkpointer& operator=(const Checkpointer&) = delete;

  // Opens a connection of its own to path (through the named VFS when vfs is not null) and
  // starts the thread.
  base::Status Start(const std::string& path, const char* vfs);
  // Takes over the checkpoints of the writer's connection: SQLite's automatic ones stop.
  void Attach(sqlite3* writer);
  // The writer's connection no longer syncs its log itself (StoreVfs::DeferLogSyncs): a copy it
  // makes past kInlineFrames then syncs the log for real first, as it copies frames of commits
  // that the sync thread may not have synced yet. Before the writer's first commit.
  void WriterSyncsDeferred() { writerDeferred_ = true; }
  // Ends the thread and closes its connection; the writer's connection must not commit after.
  void Stop();

 private:
  static int walHook(void* self, sqlite3* db, const char* name, int frames);
  void run(std::stop_token st);

  sqlite::Db db_;
  base::Mutex mu_;
  base::CondVar cv_;
  bool writerDeferred_ = false;       // read on the writer's thread only, after start
  bool due_ GUARDED_BY(mu_) = false;  // a commit found the log past kBackgroundFrames
  std::jthread thread_;               // last: it goes before what it uses
};

}  // namespace relay::storage
