// The libpq layer against a real PostgreSQL server of this program's own, and that server's
// support piece: it starts, answers, and never outlives the program, however the program ends.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "support/pg_server.h"
#include "support/ports.h"

namespace {

using namespace std::chrono_literals;

testsupport::PgServer& server() {
  auto s = testsupport::PgServer::Shared();
  if (!s) {
    ADD_FAILURE() << s.error().Message();
    std::abort();
  }
  return **s;
}

bool portAnswers(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a = testsupport::LoopbackAddr(port);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

TEST(PgServer, StartsWithADatabaseOfTheProgramsOwn) {
  auto& s = server();
  auto db =
      s.Query("postgres", "SELECT current_setting('fsync') || ' ' || current_setting('listen_addresses')");
  ASSERT_TRUE(db) << db.error().Message();
  EXPECT_EQ(*db, "on 127.0.0.1");
  auto name = s.Query("postgres", "SELECT count(*) FROM pg_database WHERE datname LIKE 'quillet_pg_test_" +
                                      std::to_string(::getpid()) + "'");
  ASSERT_TRUE(name) << name.error().Message();
  EXPECT_EQ(*name, "1");
}

// A program that ends without running its destructors or exit handlers (a crash, _exit, a
// time-out's kill) still takes its server and directory with it.
TEST(PgServer, AProgramThatDiesLeavesNoServerBehind) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(fds[0]);
    auto* srv = new testsupport::PgServer;  // never destroyed
    std::string line;
    if (auto st = srv->Start(); st) {
      auto q = srv->Query("postgres", "SELECT 1");
      line = std::to_string(srv->Port()) + " " + (q ? *q : "error") + "\n";
    } else {
      line = "0 " + st.error().Message() + "\n";
    }
    (void)!::write(fds[1], line.data(), line.size());
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, size_t(n));
  ::close(fds[0]);
  int st = 0;
  ::waitpid(child, &st, 0);
  int port = std::atoi(out.c_str());
  ASSERT_GT(port, 0) << out;
  EXPECT_NE(out.find(" 1"), std::string::npos) << out;
  auto end = std::chrono::steady_clock::now() + 20s;
  while (portAnswers(port) && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(portAnswers(port)) << "the server of a dead program still listens on " << port;
}

}  // namespace
