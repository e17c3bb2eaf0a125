// The service frame's end without Shutdown: destroying a started Server stops its listeners,
// worker and refresher itself, waits for their handlers and returns, instead of joining tasks
// that only Shutdown would end.
#include <gtest/gtest.h>

#include <future>
#include <mutex>

#include "relay/server.h"
#include "support/temp_dir.h"

namespace {

using namespace std::chrono_literals;

TEST(ServerLifecycle, DestroyedWhileRunningStopsEverythingAndReturns) {
  testsupport::TempDir dir;
  relay::Config c;
  c.WebhookAddr = c.AdminAddr = c.MetricsAddr = "127.0.0.1:0";
  c.TLSEnabled = false;
  c.AdminToken = "token";
  c.TargetURL = "http://127.0.0.1:9/";
  c.DatabasePath = dir.file("queue.db");
  std::mutex mu;
  std::vector<std::string> lines;
  base::Logger logger(base::Level::Info, [&](std::string_view l) {
    std::lock_guard lk(mu);
    lines.emplace_back(l);
  });
  auto s = relay::NewServer(c, &logger);
  ASSERT_TRUE(s) << s.error().Message();
  auto root = base::Context::WithCancel(base::Context::Background());
  ASSERT_TRUE((*s)->Start(root));
  auto started = [&] {
    std::lock_guard lk(mu);
    int n = 0;
    for (const auto& l : lines)
      if (l.find("server starting") != std::string::npos) ++n;
    return n == 3;
  };
  for (int i = 0; i < 500 && !started(); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(started());

  auto destroyed = std::async(std::launch::async, [&] { s->reset(); });
  ASSERT_EQ(destroyed.wait_for(20s), std::future_status::ready) << "~Server did not return";
  root.Cancel();
}

}  // namespace
