// Starts the real relay binary with an environment of its own, reads its standard output and
// error, and talks to it over loopback with libcurl.
#pragma once

#include <sys/types.h>

#include <boost/json.hpp>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/ports.h"

namespace e2e {

using namespace std::chrono_literals;

using testsupport::FreePort;

// What becomes of one of the relay's outputs (standard output or error), a pipe to the test.
enum class Output {
  Read,     // read all along
  Stalled,  // a one-page pipe that nobody reads until it is resumed
  Closed,   // its reader is gone before the relay starts: writes fail with EPIPE
};

class Relay {
 public:
  // Starts the binary with exactly these variables (nothing inherited but PATH and TZ), with
  // SIGPIPE at its default action whatever the test process does with it.
  explicit Relay(std::map<std::string, std::string> env, Output out = Output::Read,
                 Output err = Output::Read);
  // The same, with these arguments after the program name.
  Relay(std::vector<std::string> args, std::map<std::string, std::string> env);
  ~Relay();

  // Waits for a log record with this "msg"; returns it parsed.
  std::optional<boost::json::object> WaitForLog(const std::string& msg,
                                                std::chrono::milliseconds timeout = 10s);
  // Waits until standard error holds this text.
  bool WaitForStderr(const std::string& text, std::chrono::milliseconds timeout = 10s);
  void Signal(int sig);
  // Starts reading a stalled standard output or error.
  void ResumeStdout();
  void ResumeStderr();
  // Waits for the process to end; its exit status, or -1 on time-out (then it is killed).
  int Wait(std::chrono::milliseconds timeout = 40s);

  std::vector<std::string> StdoutLines();
  std::vector<boost::json::object> Records();
  std::string Stderr();
  pid_t Pid() const { return pid_; }

 private:
  void start(const std::vector<std::string>& args, const std::map<std::string, std::string>& env, Output out,
             Output err);
  void readLoop(int fd, bool isStdout);

  pid_t pid_ = -1;
  int exitStatus_ = -1;
  bool exited_ = false;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string out_, err_;  // guarded by mu_
  std::thread outReader_, errReader_;
  int stalledOut_ = -1;  // the read end of a standard output nobody reads yet
  int stalledErr_ = -1;  // the same for standard error
};

// A relay with plain HTTP listeners on free loopback ports and a database in a temp dir.
struct RelayEnv {
  int webhookPort = FreePort();
  int adminPort = FreePort();
  int metricsPort = FreePort();
  std::map<std::string, std::string> vars;
  explicit RelayEnv(const std::string& dbPath, const std::string& target = "http://127.0.0.1:9/");
};

struct Response {
  long status = 0;
  std::string body;
  std::map<std::string, std::string> headers;  // lower-case names, last value wins
  std::string error;                           // transport error, empty on success
};

struct RequestOptions {
  std::string method = "GET";
  std::vector<std::string> headers;  // "Name: value"
  std::optional<std::string> body;
  std::string caFile;  // TLS: trust this certificate
  bool head = false;
  long timeoutMs = 10000;
  bool chunked = false;  // send the body with chunked transfer coding
};

Response Do(const std::string& url, const RequestOptions& opts = {});

// Polls fn every 20 ms until it is true or the time passes.
template <typename F>
bool Eventually(F fn, std::chrono::milliseconds timeout = 10s) {
  auto end = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < end) {
    if (fn()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return fn();
}

}  // namespace e2e
