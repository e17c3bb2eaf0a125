// The lease of a queue that one relay has to itself: always held, and writing through the
// store, whose own lock already keeps a second process away.
#include "relay/store/drain_lease.h"

namespace relay {

namespace {

// Keeps no state of its own but the store reference: each write drops its tenure number and goes
// on with the caller's context, so none fails here with "drain lease lost".
class LocalLease : public DrainLease {
 public:
  explicit LocalLease(Store& store) : store_(store) {}

  bool Shared() const override { return false; }
  // There is no thread to start or end, and Stop does not end the holding: Current and Valid
  // answer the same after it.
  void Start() override {}
  void Stop() override {}
  // The number is 1 on every call because the holding never changes, and nothing in this class
  // cancels the context.
  std::optional<Tenure> Current() const override { return Tenure{1, base::Context()}; }
  bool Valid(uint64_t) const override { return true; }

  void MarkSuccessAsync(uint64_t, const base::Context& ctx, int64_t id, Store::MarkDone done) override {
    store_.MarkSuccessAsync(ctx, id, std::move(done));
  }
  base::Status MarkFailed(uint64_t, const base::Context& ctx, int64_t id,
                          const std::optional<base::Error>& failure) override {
    return store_.MarkFailed(ctx, id, failure);
  }
  base::Result<std::optional<int64_t>> MoveMessageToDead(uint64_t, const base::Context& ctx, int64_t id,
                                                         const std::string& reason,
                                                         const std::optional<base::Error>& failure) override {
    return store_.MoveMessageToDead(ctx, id, reason, failure);
  }
  base::Result<int64_t> MoveAgedToDead(uint64_t, const base::Context& ctx, base::Duration maxAge,
                                       std::vector<MovedMessage>* moved) override {
    return store_.MoveAgedToDead(ctx, maxAge, moved);
  }
  base::Result<int64_t> MoveOldestToDead(uint64_t, const base::Context& ctx, int64_t bytesToFree,
                                         std::vector<MovedMessage>* moved) override {
    return store_.MoveOldestToDead(ctx, bytesToFree, moved);
  }

  // Fails rather than return a default record, whose State 0 would read as a stored closed
  // breaker.
  base::Result<CircuitRecord> LoadCircuit(const base::Context&) override {
    return base::Fail("the breaker of a queue of one relay is not stored");
  }
  // Drops the record without a word, as the void return leaves no way to report it.
  void SaveCircuit(const CircuitRecord&) override {}
  base::Result<int64_t> ResetCircuit(const base::Context&) override {
    return base::Fail("the breaker of a queue of one relay is not stored");
  }

 private:
  // Not owned: the store must outlive the lease.
  Store& store_;
};

}  // namespace

std::unique_ptr<DrainLease> NewLocalLease(Store& store) {
  return std::make_unique<LocalLease>(store);
}

}  // namespace relay
