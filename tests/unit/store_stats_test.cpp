// The queue statistics are running totals kept by the writer; these tests hold them against the
// count statements themselves, run on a connection of their own, after every operation of long
// random sequences, failing operations, outside writers and concurrent groups included.
#include <random>
#include <thread>
#include <vector>

#include "unit/store_support.h"

namespace {

using namespace storetest;
using namespace std::chrono_literals;

struct Counts {
  int64_t pending, bytes, dead;
  bool operator==(const Counts&) const = default;
};

std::ostream& operator<<(std::ostream& o, const Counts& c) {
  return o << "{pending " << c.pending << ", bytes " << c.bytes << ", dead " << c.dead << "}";
}

class StatsTotals : public StoreTest {
 protected:
  Counts statements(Raw& raw) {
    return {raw.Int("SELECT COUNT(*) FROM queue WHERE status = 'pending'"),
            raw.Int("SELECT COALESCE(SUM(body_size), 0) FROM queue WHERE status = 'pending'"),
            raw.Int("SELECT COUNT(*) FROM dead_letters")};
  }
  Counts totals() {
    auto s = store->GetStats(ctx);
    EXPECT_TRUE(s) << s.error().Message();
    if (!s) return {-1, -1, -1};
    return {s->Pending, s->QueueBytes, s->Dead};
  }
  // An id from the queue or the dead letters, or one that exists in neither.
  int64_t pick(Raw& raw, const char* table, std::mt19937& rng) {
    if (rng() % 5 == 0) return 1000000 + int64_t(rng() % 10);
    return raw.Int(std::string("SELECT COALESCE((SELECT id FROM ") + table +
                   " ORDER BY random() LIMIT 1), 0)");
  }
};

// Every store operation, with bodies of any size (the empty one too) and some that fail: rows
// whose body is 7 bytes long cannot be deleted, so a move, mark or delete that takes one fails
// and is undone whole.
TEST_F(StatsTotals, EqualTheCountStatementsAfterEveryOperation) {
  Raw raw(path());
  raw.Exec(
      "CREATE TRIGGER keep7 BEFORE DELETE ON queue WHEN old.body_size = 7 BEGIN SELECT RAISE(ABORT, 'kept'); "
      "END");
  int failures = 0;
  for (unsigned seed : {1u, 2u, 3u}) {
    std::mt19937 rng(seed);
    for (int step = 0; step < 400; ++step) {
      int op = int(rng() % 14);
      std::string what;
      bool ok = true;
      switch (op) {
        case 0:
        case 1:
        case 2:
        case 3: {
          static const size_t sizes[] = {0, 1, 7, 100, 1024, 5000};
          what = "Enqueue";
          ok = bool(store->Enqueue(ctx, msg(std::string(sizes[rng() % 6], 'x'))));
          break;
        }
        case 4:
          what = "MarkSuccess";
          ok = bool(store->MarkSuccess(ctx, pick(raw, "queue", rng)));
          break;
        case 5:
          what = "MarkFailed";
          ok = bool(store->MarkFailed(ctx, pick(raw, "queue", rng), base::Error("no")));
          break;
        case 6:
          what = "DeleteMessage";
          ok = bool(store->DeleteMessage(ctx, pick(raw, "queue", rng)));
          break;
        case 7:
          what = "MoveAgedToDead";
          clock.Advance(std::chrono::seconds(rng() % 90));
          ok = bool(store->MoveAgedToDead(ctx, std::chrono::seconds(rng() % 300)));
          break;
        case 8:
          what = "MoveOldestToDead";
          ok = bool(store->MoveOldestToDead(ctx, int64_t(rng() % 4000)));
          break;
        case 9:
          what = "ReplayDeadLetter";
          ok = bool(store->ReplayDeadLetter(ctx, pick(raw, "dead_letters", rng)));
          break;
        case 10:
          what = "ReplayAllDeadLetters";
          if (rng() % 4 == 0) ok = bool(store->ReplayAllDeadLetters(ctx));
          break;
        case 11:
          what = "DeleteDeadLetter";
          ok = bool(store->DeleteDeadLetter(ctx, pick(raw, "dead_letters", rng)));
          break;
        case 12:
          what = "PurgeDeadLetters";
          if (rng() % 6 == 0) ok = bool(store->PurgeDeadLetters(ctx));
          break;
        case 13: {
          // Another process changes the file: a row of its own, one with another status (which
          // no count sees until a failed mark makes it pending), or a deletion. The totals take
          // it in at the store's next write.
          what = "outside write";
          switch (rng() % 3) {
            case 0:
              raw.Exec(
                  "INSERT INTO queue (content_type, soap_action, body, body_size, remote_addr, signature)"
                  " VALUES ('', '', x'0102', 2, '', '')");
              break;
            case 1:
              raw.Exec(
                  "INSERT INTO queue (content_type, soap_action, body, body_size, remote_addr, signature, "
                  "status) VALUES ('', '', x'010203', 3, '', '', 'sent')");
              break;
            case 2:
              raw.Exec("DELETE FROM queue WHERE id IN (SELECT id FROM queue WHERE body_size <> 7 LIMIT 1)");
          }
          ok = bool(store->DeleteMessage(ctx, 0));
          break;
        }
      }
      if (!ok) ++failures;
      ASSERT_EQ(totals(), statements(raw)) << "seed " << seed << ", step " << step << ": " << what;
    }
  }
  EXPECT_GT(failures, 10) << "the sequences hardly met a failing operation";
}

// Operations of several threads at once share groups, in which some fail and the others stand.
TEST_F(StatsTotals, EqualTheCountStatementsAfterConcurrentGroups) {
  Raw raw(path());
  raw.Exec(
      "CREATE TRIGGER keep7 BEFORE DELETE ON queue WHEN old.body_size = 7 BEGIN SELECT RAISE(ABORT, 'kept'); "
      "END");
  for (int round = 0; round < 20; ++round) {
    std::vector<std::thread> ts;
    for (int t = 0; t < 6; ++t)
      ts.emplace_back([&, t] {
        std::mt19937 rng(unsigned(round * 10 + t));
        base::Context c;
        for (int i = 0; i < 20; ++i) {
          if (t % 2 == 0) {
            (void)store->Enqueue(c, msg(std::string(rng() % 3 == 0 ? 7 : rng() % 2000, 'y')));
          } else {
            (void)store->MarkSuccess(c, int64_t(rng() % uint64_t(round * 60 + 60)) + 1);
            if (i % 7 == 0) (void)store->MoveOldestToDead(c, int64_t(rng() % 3000));
          }
        }
      });
    for (auto& t : ts) t.join();
    ASSERT_EQ(totals(), statements(raw)) << "round " << round;
  }
  EXPECT_LT(store->Commits(), uint64_t(20 * 6 * 20)) << "no operations shared a group";
}

// The totals of a queue that is already there are counted when the store opens.
TEST_F(StatsTotals, AreCountedAgainWhenTheStoreOpens) {
  for (int i = 0; i < 50; ++i) enqueue(std::string(size_t(i) * 10, 'z'));
  ASSERT_EQ(store->MoveOldestToDead(ctx, 500).value(), 11);
  ASSERT_TRUE(store->Close());
  {
    Raw raw(path());
    raw.Exec("DELETE FROM queue WHERE id % 3 = 0");
  }
  open();
  Raw raw(path());
  EXPECT_EQ(totals(), statements(raw));
  EXPECT_EQ(totals().dead, 11);
}

}  // namespace
