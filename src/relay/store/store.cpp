// The Store interface's defaults, which a store overrides when it can do better, and the backup
// file's descriptor.
#include "relay/store/store.h"

#include <unistd.h>

#include "relay/store/drain_lease.h"

namespace relay {

BackupFile::~BackupFile() {
  if (fd_ >= 0) ::close(fd_);
}

void Store::EnqueueAsync(const base::Context& ctx, Message m, EnqueueDone done) {
  done(Enqueue(ctx, m));
}

Readiness Store::CheckReady(const base::Context& ctx) {
  Readiness r;
  r.Reachable = Ping(ctx);
  if (!r.Reachable) return r;
  if (auto stats = GetStats(ctx)) {
    r.Pending = stats->Pending;
  } else {
    r.Pending = base::Fail(stats.error());
  }
  return r;
}

void Store::MarkSuccessAsync(const base::Context& ctx, int64_t id, MarkDone done) {
  done(MarkSuccess(ctx, id));
}

std::unique_ptr<DrainLease> Store::NewDrainLease(const LeaseOptions&) {
  return NewLocalLease(*this);
}

}  // namespace relay
