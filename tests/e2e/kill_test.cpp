// SIGKILL in the middle of delivery: one sender posts numbered messages while the relay delivers
// them to a real target and is killed and restarted on the same queue and ports several times,
// with the queue on each store.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <mutex>
#include <set>
#include <thread>

#include "forward_support.h"
#include "harness.h"
#include "support/http_target.h"
#include "support/temp_dir.h"

namespace {

using namespace std::chrono_literals;

class Kill : public ::testing::TestWithParam<e2e::Store> {};
INSTANTIATE_TEST_SUITE_P(Stores, Kill, e2e::BothStores(), e2e::StoreName);

TEST_P(Kill, EveryAcceptedMessageIsDeliveredInOrderOfAcceptance) {
  testsupport::TempDir dir;
  testsupport::HttpTarget target;
  ASSERT_TRUE(target.start());
  // A little time per delivery keeps a backlog, so kills land in passes with work left.
  target.setDelay(2ms);
  e2e::RelayEnv env(dir.file("queue.db"), target.url("/sink"));
  env.vars["DRAIN_INTERVAL"] = "10ms";
  constexpr int kKills = 4, kBatch = 5;
  env.vars["DRAIN_BATCH_SIZE"] = std::to_string(kBatch);
  auto queue = e2e::QueueDB::New(GetParam(), dir.path());
  queue->Use(env.vars);
  const std::string hook = "http://127.0.0.1:" + std::to_string(env.webhookPort) + "/webhook";

  // One sender, one request at a time: a number is accepted only after the one before it was
  // answered, so acceptance order is the numbers' order.
  std::mutex mu;
  std::vector<int> accepted;
  std::atomic<bool> sending{true};
  std::thread sender([&] {
    for (int n = 1; sending; n++) {
      auto r = e2e::Do(hook, {.method = "POST",
                              .headers = {"Content-Type: text/xml"},
                              .body = std::to_string(n),
                              .timeoutMs = 2000});
      if (r.status == 202) {
        std::lock_guard lk(mu);
        accepted.push_back(n);
      } else if (!r.error.empty()) {
        std::this_thread::sleep_for(5ms);  // the relay is down; the next number goes out later
      }
    }
  });
  auto acceptedCount = [&] {
    std::lock_guard lk(mu);
    return accepted.size();
  };

  int leftPending = 0;
  for (int kill = 0; kill < kKills; kill++) {
    e2e::Relay relay(env.vars);
    ASSERT_TRUE(relay.WaitForLog("forward worker started"));
    // Kill at a different point of the stream each time, once deliveries are under way.
    size_t delivered = e2e::Deliveries(target).size(), posted = acceptedCount();
    ASSERT_TRUE(e2e::Eventually([&] {
      return e2e::Deliveries(target).size() >= delivered + 20 + size_t(7 * kill) &&
             acceptedCount() >= posted + 10;
    }));
    relay.Signal(SIGKILL);
    EXPECT_EQ(relay.Wait(), 128 + SIGKILL);
    leftPending += int(queue->Pending().size());
  }
  sending = false;
  sender.join();

  e2e::Relay relay(env.vars);
  ASSERT_TRUE(e2e::Eventually([&] { return queue->Pending().empty(); }));
  relay.Signal(SIGTERM);
  EXPECT_EQ(relay.Wait(), 0) << relay.Stderr();
  // Some kills left work behind that a later start delivered.
  EXPECT_GT(leftPending, 0);

  std::vector<int> firstDeliveries;
  std::set<int> seen;
  size_t duplicates = 0;
  for (const auto& d : e2e::Deliveries(target)) {
    int n = std::stoi(d.body);
    if (seen.insert(n).second)
      firstDeliveries.push_back(n);
    else
      duplicates++;
  }
  // Messages whose answer was lost in a kill may have been stored too; all of them keep order.
  EXPECT_TRUE(std::is_sorted(firstDeliveries.begin(), firstDeliveries.end()));
  EXPECT_EQ(std::adjacent_find(firstDeliveries.begin(), firstDeliveries.end()), firstDeliveries.end());
  for (int n : accepted) EXPECT_TRUE(seen.count(n)) << "accepted " << n << " never delivered";
  // A delivered message's deletion joins a later commit, and a pass waits for its deletions
  // only at its end: a kill delivers again at most the messages of the pass it interrupted.
  EXPECT_LE(duplicates, size_t(kKills * kBatch)) << "more than one pass delivered again per kill";
  std::cout << accepted.size() << " accepted, " << seen.size() << " delivered, " << duplicates
            << " delivered again after " << kKills << " kills, " << leftPending << " left pending by kills\n";
}

}  // namespace
