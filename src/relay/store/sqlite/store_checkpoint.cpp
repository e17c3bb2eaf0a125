// The background checkpoint thread and the hook on the writer's connection that feeds it.
#include "relay/store/sqlite/store_checkpoint.h"

#include "base/thread_name.h"

namespace relay::storage {

base::Status Checkpointer::Start(const std::string& path, const char* vfs) {
  auto opened = sqlite::Db::Open(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, vfs);
  if (!opened) return base::Fail(opened.error());
  // A checkpoint syncs the log before it copies and the database after.
  if (auto s = opened->Exec("PRAGMA synchronous=FULL;"); !s) return s;
  db_ = std::move(*opened);
  try {
    thread_ = std::jthread([this](std::stop_token st) {
      base::NameThread("quillet-ckpt");
      run(st);
    });
  } catch (const std::system_error& e) {
    db_ = sqlite::Db();
    return base::Fail(base::Error(std::string("cannot start the checkpoint thread: ") + e.what()));
  }
  return base::Ok();
}

void Checkpointer::Attach(sqlite3* writer) {
  // Replaces the automatic checkpoints, which use the same hook.
  sqlite3_wal_hook(writer, &walHook, this);
}

int Checkpointer::walHook(void* p, sqlite3* db, const char* name, int frames) {
  auto* self = static_cast<Checkpointer*>(p);
  if (frames >= kInlineFrames) {
    // The background thread fell behind, or the writer never left it a moment to restart the
    // log: copy the rest here (busy at once when the thread is copying; the next commit tries
    // again). A frame must be on the disk in the log before it is copied into the database:
    // the copy syncs the log first only while the connection syncs its own log.
    if (self->writerDeferred_) (void)sqlite::StoreVfs::DeferLogSyncs(db, false);
    (void)sqlite3_wal_checkpoint_v2(db, name, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
    if (self->writerDeferred_) (void)sqlite::StoreVfs::DeferLogSyncs(db, true);
  } else if (frames >= kBackgroundFrames) {
    base::MutexLock lk(self->mu_);
    if (!self->due_) {
      self->due_ = true;
      self->cv_.NotifyOne();
    }
  }
  return SQLITE_OK;
}

void Checkpointer::run(std::stop_token st) {
  base::WakeOnStop onStop(st, mu_, cv_);
  base::MutexLock lk(mu_);
  for (;;) {
    while (!due_ && !st.stop_requested()) cv_.Wait(mu_);
    if (st.stop_requested()) return;
    due_ = false;
    lk.Unlock();
    // A failure (a reader in the way, an I/O error) leaves the log as it is; the next commit
    // past the mark asks again, and the writer copies it itself past kInlineFrames.
    (void)sqlite3_wal_checkpoint_v2(db_.get(), "main", SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
    lk.Lock();
  }
}

void Checkpointer::Stop() {
  thread_.request_stop();
  if (thread_.joinable()) thread_.join();
  (void)db_.Close();
}

}  // namespace relay::storage
