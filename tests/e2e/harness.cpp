// End-to-end harness: process control, log capture and an HTTP client.
#include "harness.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/json/src.hpp>
#include <cstdlib>
#include <cstring>
#include <sstream>

namespace e2e {

// Runs the relay as a child process with a chosen environment, captures its output through pipes
// and sends HTTP requests with libcurl. RelayEnv only fills a map of variables, which a test may
// change before it constructs Relay. Reader threads append stdout and stderr to two strings under
// one mutex; the query methods copy these and search them from the start each time. Wait reaps the
// process once, remembers its status and joins the readers, so output read after it is complete
// for streams that have a reader.
RelayEnv::RelayEnv(const std::string& dbPath, const std::string& target) {
  vars = {{"FORWARD_TARGET", target},
          {"ADMIN_TOKEN", "test-admin-token"},
          {"TLS_ENABLED", "false"},
          {"DATABASE_PATH", dbPath},
          {"WEBHOOK_ADDR", "127.0.0.1:" + std::to_string(webhookPort)},
          {"ADMIN_ADDR", "127.0.0.1:" + std::to_string(adminPort)},
          {"METRICS_ADDR", "127.0.0.1:" + std::to_string(metricsPort)}};
}

Relay::Relay(std::map<std::string, std::string> env, Output out, Output err) {
  start({}, env, out, err);
}

Relay::Relay(std::vector<std::string> args, std::map<std::string, std::string> env) {
  start(args, env, Output::Read, Output::Read);
}

void Relay::start(const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
                  Output out, Output err) {
  int outPipe[2], errPipe[2];
  if (::pipe2(outPipe, O_CLOEXEC) != 0 || ::pipe2(errPipe, O_CLOEXEC) != 0) return;
  std::vector<std::string> envStrings;
  if (const char* p = std::getenv("PATH")) envStrings.push_back(std::string("PATH=") + p);
  if (!env.count("TZ"))
    if (const char* tz = std::getenv("TZ")) envStrings.push_back(std::string("TZ=") + tz);
  for (const char* keep : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"})
    if (const char* v = std::getenv(keep)) envStrings.push_back(std::string(keep) + "=" + v);
  for (const auto& [k, v] : env) envStrings.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& s : envStrings) envp.push_back(s.data());
  envp.push_back(nullptr);
  // Built before the fork: the child of a threaded process must not allocate.
  std::vector<char*> argv = {const_cast<char*>(QUILLET_BINARY)};
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  // A closed output loses its reader before the relay can write to it.
  if (out == Output::Closed) ::close(outPipe[0]);
  if (err == Output::Closed) ::close(errPipe[0]);
  pid_ = ::fork();
  if (pid_ == 0) {
    // An ignored or blocked SIGPIPE would be inherited across exec and hide what the relay
    // itself does about it.
    ::signal(SIGPIPE, SIG_DFL);
    sigset_t pipeSet;
    sigemptyset(&pipeSet);
    sigaddset(&pipeSet, SIGPIPE);
    ::sigprocmask(SIG_UNBLOCK, &pipeSet, nullptr);
    ::dup2(outPipe[1], 1);
    ::dup2(errPipe[1], 2);
    ::execve(QUILLET_BINARY, argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(outPipe[1]);
  ::close(errPipe[1]);
  auto take = [this](Output o, int fd, bool isStdout, std::thread& reader, int& stalled) {
    if (o == Output::Read) {
      reader = std::thread([this, fd, isStdout] { readLoop(fd, isStdout); });
    } else if (o == Output::Stalled) {
      ::fcntl(fd, F_SETPIPE_SZ, 4096);
      stalled = fd;
    }
  };
  take(out, outPipe[0], true, outReader_, stalledOut_);
  take(err, errPipe[0], false, errReader_, stalledErr_);
}

Relay::~Relay() {
  if (pid_ > 0 && !exited_) {
    ::kill(pid_, SIGKILL);
    // The process must end before the joins, since a reader stops only once the write end is
    // closed.
    Wait(5s);
  }
  // A reader can still be joinable here if it was resumed after Wait had returned, or if fork
  // failed.
  if (outReader_.joinable()) outReader_.join();
  if (errReader_.joinable()) errReader_.join();
  if (stalledOut_ >= 0) ::close(stalledOut_);
  if (stalledErr_ >= 0) ::close(stalledErr_);
}

void Relay::ResumeStdout() {
  if (stalledOut_ < 0) return;
  // The descriptor is captured by value and now belongs to the thread. Setting the field to -1
  // makes a second call do nothing and keeps the destructor from closing it twice.
  outReader_ = std::thread([this, fd = stalledOut_] { readLoop(fd, true); });
  stalledOut_ = -1;
}

void Relay::ResumeStderr() {
  if (stalledErr_ < 0) return;
  errReader_ = std::thread([this, fd = stalledErr_] { readLoop(fd, false); });
  stalledErr_ = -1;
}

void Relay::readLoop(int fd, bool isStdout) {
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    {
      // The lock covers the append but not the blocking read, so queries are not held up while the
      // relay is silent.
      std::lock_guard lk(mu_);
      (isStdout ? out_ : err_).append(buf, size_t(n));
    }
    cv_.notify_all();
  }
  ::close(fd);
}

std::vector<std::string> Relay::StdoutLines() {
  std::lock_guard lk(mu_);
  std::vector<std::string> lines;
  std::istringstream in(out_);
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  return lines;
}

std::vector<boost::json::object> Relay::Records() {
  std::vector<boost::json::object> recs;
  for (const auto& l : StdoutLines()) {
    boost::system::error_code ec;
    auto v = boost::json::parse(l, ec);
    // Lines that are not JSON objects are skipped. A record caught half written fails to parse
    // too, and is found whole by a later call.
    if (!ec && v.is_object()) recs.push_back(v.as_object());
  }
  return recs;
}

std::string Relay::Stderr() {
  std::lock_guard lk(mu_);
  return err_;
}

// Returns the first record whose msg equals the text exactly, or nullopt on timeout. Records from
// before the call count, so waiting twice for one message yields the same record.
std::optional<boost::json::object> Relay::WaitForLog(const std::string& msg,
                                                     std::chrono::milliseconds timeout) {
  std::optional<boost::json::object> found;
  Eventually(
      [&] {
        for (auto& r : Records())
          if (r.contains("msg") && r.at("msg").is_string() && r.at("msg").as_string() == msg) {
            found = r;
            return true;
          }
        return false;
      },
      timeout);
  return found;
}

bool Relay::WaitForStderr(const std::string& text, std::chrono::milliseconds timeout) {
  return Eventually([&] { return Stderr().find(text) != std::string::npos; }, timeout);
}

void Relay::Signal(int sig) {
  // Once the process is reaped its pid may be reused, so no signal is sent after that.
  if (pid_ > 0 && !exited_) ::kill(pid_, sig);
}

// Gives the exit code, 128 plus the signal number (SIGKILL, 9, gives 137), or -1 if the timeout
// passed and the process was killed here.
int Relay::Wait(std::chrono::milliseconds timeout) {
  if (exited_) return exitStatus_;
  auto end = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int status = 0;
    // WNOHANG returns at once while the process runs, which lets the loop check its deadline every
    // 10 ms.
    pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      exited_ = true;
      exitStatus_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      break;
    }
    if (std::chrono::steady_clock::now() > end) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
      exited_ = true;
      exitStatus_ = -1;
      break;
    }
    std::this_thread::sleep_for(10ms);
  }
  if (outReader_.joinable()) outReader_.join();
  if (errReader_.joinable()) errReader_.join();
  return exitStatus_;
}

namespace {

// curl treats a return value other than the byte count as an error and aborts the transfer.
size_t collect(char* p, size_t size, size_t n, void* ud) {
  static_cast<std::string*>(ud)->append(p, size * n);
  return size * n;
}

// curl calls this once per header line. "Content-Type: text/plain\r\n" is stored as "content-type"
// with "text/plain"; a line without a colon, such as the status line, is skipped, and a repeated
// header keeps its last value.
size_t collectHeader(char* p, size_t size, size_t n, void* ud) {
  auto* h = static_cast<std::map<std::string, std::string>*>(ud);
  std::string line(p, size * n);
  auto colon = line.find(':');
  if (colon != std::string::npos) {
    std::string name = line.substr(0, colon);
    for (auto& c : name) c = char(std::tolower(static_cast<unsigned char>(c)));
    std::string value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ')) value.erase(value.begin());
    while (!value.empty() && (value.back() == '\r' || value.back() == '\n')) value.pop_back();
    (*h)[name] = value;
  }
  return size * n;
}

struct ChunkSource {
  const std::string* data;
  size_t pos = 0;
};

// Hands out at most 16384 bytes a call, and the 0 returned once the data is used up ends the
// upload. With enough buffer, 40000 bytes go out as 16384, 16384 and 7232.
size_t readBody(char* buf, size_t size, size_t n, void* ud) {
  auto* s = static_cast<ChunkSource*>(ud);
  size_t left = s->data->size() - s->pos;
  size_t k = std::min(left, std::min(size * n, size_t(16384)));
  std::memcpy(buf, s->data->data() + s->pos, k);
  s->pos += k;
  return k;
}

}  // namespace

// A transport or TLS failure ends up in error, while HTTP codes such as 404 appear only in status,
// which is 0 if no response came.
Response Do(const std::string& url, const RequestOptions& o) {
  static bool init = [] { return curl_global_init(CURL_GLOBAL_ALL) == CURLE_OK; }();
  (void)init;
  Response resp;
  CURL* c = curl_easy_init();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, o.method.c_str());
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, o.timeoutMs);
  // Ignores proxy settings from the environment, so loopback requests go direct.
  curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &resp.body);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, collectHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &resp.headers);
  // Without this curl would shorten "/a/../health" to "/health" before sending it.
  curl_easy_setopt(c, CURLOPT_PATH_AS_IS, 1L);
  // Changing the method name alone would leave curl waiting for a body that a HEAD response never
  // carries.
  if (o.head || o.method == "HEAD") curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  if (!o.caFile.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, o.caFile.c_str());
  ChunkSource src{o.body ? &*o.body : nullptr};
  if (o.body) {
    if (o.chunked) {
      curl_easy_setopt(c, CURLOPT_UPLOAD, 1L);
      curl_easy_setopt(c, CURLOPT_READFUNCTION, readBody);
      curl_easy_setopt(c, CURLOPT_READDATA, &src);
      curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, o.method.c_str());
    } else {
      // curl does not copy these bytes, so the body must outlive the transfer. The explicit size
      // lets it contain zero bytes.
      curl_easy_setopt(c, CURLOPT_POSTFIELDS, o.body->data());
      curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(o.body->size()));
    }
  }
  curl_slist* hdrs = nullptr;
  for (const auto& h : o.headers) hdrs = curl_slist_append(hdrs, h.c_str());
  if (o.chunked) hdrs = curl_slist_append(hdrs, "Transfer-Encoding: chunked");
  // An empty value removes the Expect header, so curl does not pause for a 100 Continue before
  // sending a body.
  hdrs = curl_slist_append(hdrs, "Expect:");
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, hdrs);
  CURLcode rc = curl_easy_perform(c);
  if (rc != CURLE_OK) resp.error = curl_easy_strerror(rc);
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &resp.status);
  // curl keeps only a pointer to this list, so it is freed after the transfer.
  curl_slist_free_all(hdrs);
  curl_easy_cleanup(c);
  return resp;
}

}  // namespace e2e
