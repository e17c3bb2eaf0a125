// The throwaway PostgreSQL server: initdb, pg_ctl with our settings, a free port retried on a
// race, a database per program, and a watcher process that stops the server if we die.
#include "support/pg_server.h"

#include <fcntl.h>
#include <libpq-fe.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <vector>

#include "support/ports.h"

namespace testsupport {

namespace {

const std::string kBin = "/usr/lib/postgresql/15/bin";

std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

bool isRoot() {
  return ::geteuid() == 0;
}

// initdb and pg_ctl refuse to run as root: as root they run as the postgres user.
std::vector<std::string> asServerUser(std::vector<std::string> argv) {
  if (!isRoot()) return argv;
  std::vector<std::string> out = {"/usr/sbin/runuser", "-u", "postgres", "--"};
  out.insert(out.end(), argv.begin(), argv.end());
  return out;
}

std::string quoteSh(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'')
      out += "'\\''";
    else
      out += c;
  }
  return out + "'";
}

}  // namespace

PgServer::~PgServer() {
  if (running_) (void)Stop("fast");
  // The watcher removes the directory (and stops a server that is still up) once the pipe closes.
  if (watcherPipe_ >= 0) ::close(watcherPipe_);
  if (watcher_ > 0) {
    int st = 0;
    while (::waitpid(watcher_, &st, 0) < 0 && errno == EINTR) {
    }
  } else if (!dir_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
}

PgServer& PgServer::SharedOrExit() {
  auto s = Shared();
  if (!s) {
    std::fprintf(stderr, "FAIL: %s\n", s.error().Message().c_str());
    std::abort();
  }
  return **s;
}

base::Result<PgServer*> PgServer::Shared() {
  // Built on first use and destroyed by the exit handlers, which stops the server.
  static PgServer server;
  static std::once_flag once;
  static base::Status started = base::Ok();
  std::call_once(once, [] {
    started = server.Start();
    if (!started) return;
    std::string db =
        "quillet_" + std::string(program_invocation_short_name) + "_" + std::to_string(::getpid());
    for (char& c : db)
      if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
    auto url = server.CreateDatabase(db);
    if (!url) {
      started = base::Fail(url.error());
      return;
    }
    server.dbURL_ = *url;
  });
  if (!started) return base::Fail(started.error());
  return &server;
}

base::Status PgServer::run(const std::vector<std::string>& argv, const std::string& what) const {
  std::string log = dir_ + "/command.log";
  pid_t pid = ::fork();
  if (pid < 0) return base::Fail(what + ": fork: " + std::strerror(errno));
  if (pid == 0) {
    int in = ::open("/dev/null", O_RDONLY);
    int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (in < 0 || out < 0) ::_exit(126);
    ::dup2(in, 0);
    ::dup2(out, 1);
    ::dup2(out, 2);
    // The server that pg_ctl starts must hold none of the test program's descriptors.
    ::close_range(3, ~0U, 0);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  int st = 0;
  while (::waitpid(pid, &st, 0) < 0) {
    if (errno != EINTR) return base::Fail(what + ": waitpid: " + std::strerror(errno));
  }
  if (WIFEXITED(st) && WEXITSTATUS(st) == 0) return base::Ok();
  std::string out = readFile(log);
  if (WIFEXITED(st) && WEXITSTATUS(st) == 127) out = "cannot run " + argv[0] + "\n" + out;
  return base::Fail(what + " failed (status " + std::to_string(st) + "):\n" + out);
}

std::string PgServer::serverOptions() const {
  return "-c listen_addresses=127.0.0.1 -c port=" + std::to_string(port_) +
         " -c unix_socket_directories=" + data_ + " -c fsync=on";
}

base::Status PgServer::runCtl(const std::string& action, const std::string& extra) {
  std::vector<std::string> argv = {kBin + "/pg_ctl", "-D", data_, "-w", "-t", "30"};
  if (action == "start" || action == "restart") {
    argv.push_back("-l");
    argv.push_back(data_ + "/server.log");
    argv.push_back("-o");
    argv.push_back(serverOptions());
  }
  if (!extra.empty()) {
    argv.push_back("-m");
    argv.push_back(extra);
  }
  argv.push_back(action);
  return run(asServerUser(argv), "pg_ctl " + action);
}

void PgServer::startWatcher() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return;
  // stdin of a shell that waits for the end of the pipe: that comes when this process closes
  // its end or dies, however it dies; the shell then stops the server and removes everything.
  std::string ctl = isRoot() ? "/usr/sbin/runuser -u postgres -- " : "";
  std::string script = "read _; " + ctl + kBin + "/pg_ctl -D " + quoteSh(data_) +
                       " -m immediate -w stop >/dev/null 2>&1; rm -rf " + quoteSh(dir_);
  pid_t pid = ::fork();
  if (pid < 0) {
    ::close(fds[0]);
    ::close(fds[1]);
    return;
  }
  if (pid == 0) {
    ::setsid();  // a signal to the test's process group must not take the watcher too
    ::dup2(fds[0], 0);
    int null = ::open("/dev/null", O_WRONLY);
    if (null >= 0) {
      ::dup2(null, 1);
      ::dup2(null, 2);
    }
    ::close_range(3, ~0U, 0);
    ::execl("/bin/sh", "sh", "-c", script.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(fds[0]);
  watcherPipe_ = fds[1];
  watcher_ = pid;
}

base::Status PgServer::Start() {
  for (const char* tool : {"initdb", "pg_ctl", "postgres"}) {
    if (::access((kBin + "/" + tool).c_str(), X_OK) != 0)
      return base::Fail("PostgreSQL 15 is not installed: no " + kBin + "/" + tool +
                        " (scripts/install-deps installs postgresql-15)");
  }
  std::string tmpl = (std::filesystem::temp_directory_path() / "quillet-pg-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) return base::Fail(std::string("mkdtemp: ") + std::strerror(errno));
  dir_ = tmpl;
  data_ = dir_ + "/data";
  // The server's user must reach the data directory through its parent.
  ::chmod(dir_.c_str(), 0755);
  if (::mkdir(data_.c_str(), 0700) != 0) return base::Fail("mkdir " + data_ + ": " + std::strerror(errno));
  if (isRoot()) {
    passwd* pw = ::getpwnam("postgres");
    if (!pw) return base::Fail("no postgres user (scripts/install-deps installs postgresql-15)");
    if (::chown(data_.c_str(), pw->pw_uid, pw->pw_gid) != 0)
      return base::Fail("chown " + data_ + ": " + std::strerror(errno));
  }
  startWatcher();
  if (auto s = run(asServerUser({kBin + "/initdb", "-D", data_, "-U", "postgres", "-A", "trust", "-E", "UTF8",
                                 "--locale=C.UTF-8", "--no-sync"}),
                   "initdb");
      !s)
    return s;
  base::Status last = base::Ok();
  // The port was free when picked; another program may take it before the server binds it.
  for (int attempt = 0; attempt < 5; ++attempt) {
    port_ = FreePort();
    last = runCtl("start", "");
    if (last) {
      running_ = true;
      return base::Ok();
    }
    std::string log = readFile(data_ + "/server.log");
    if (log.find("could not bind") == std::string::npos && log.find("already in use") == std::string::npos)
      return base::Fail(last.error().Message() + "\nserver log:\n" + log);
  }
  return last;
}

base::Status PgServer::Stop(const std::string& mode) {
  auto s = runCtl("stop", mode);
  if (s) running_ = false;
  return s;
}

base::Status PgServer::StartAgain() {
  auto s = runCtl("start", "");
  if (s) running_ = true;
  return s;
}

base::Status PgServer::Restart() {
  auto s = runCtl("restart", "fast");
  running_ = bool(s);
  return s;
}

std::string PgServer::URL(const std::string& db) const {
  return "postgresql://postgres@127.0.0.1:" + std::to_string(port_) + "/" + db;
}

base::Result<std::string> PgServer::Query(const std::string& db, const std::string& sql) const {
  std::unique_ptr<PGconn, decltype(&PQfinish)> conn(PQconnectdb(URL(db).c_str()), PQfinish);
  if (PQstatus(conn.get()) != CONNECTION_OK)
    return base::Fail("connect to " + db + ": " + PQerrorMessage(conn.get()));
  std::unique_ptr<PGresult, decltype(&PQclear)> res(PQexec(conn.get(), sql.c_str()), PQclear);
  auto st = PQresultStatus(res.get());
  if (st != PGRES_COMMAND_OK && st != PGRES_TUPLES_OK)
    return base::Fail(sql + ": " + PQresultErrorMessage(res.get()));
  if (st != PGRES_TUPLES_OK || PQntuples(res.get()) == 0 || PQnfields(res.get()) == 0) return std::string();
  if (PQgetisnull(res.get(), 0, 0)) return std::string("NULL");
  return std::string(PQgetvalue(res.get(), 0, 0), size_t(PQgetlength(res.get(), 0, 0)));
}

base::Result<std::string> PgServer::CreateDatabase(const std::string& db) {
  if (auto r = Query("postgres", "CREATE DATABASE " + db); !r) return base::Fail(r.error());
  return URL(db);
}

}  // namespace testsupport
