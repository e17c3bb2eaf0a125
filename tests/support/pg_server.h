// A throwaway PostgreSQL server for the tests of one program: a data directory of its own in a
// temporary directory, a free loopback port, and a fresh database per program.
#pragma once

#include <sys/types.h>

#include <string>

#include "base/error.h"

namespace testsupport {

// The server is stopped and its directory removed when the object goes, at the program's exit,
// and also when the program dies without running either (a watcher process does it then).
class PgServer {
 public:
  PgServer() = default;
  ~PgServer();
  PgServer(const PgServer&) = delete;
  PgServer& operator=(const PgServer&) = delete;

  // The program's server with a database of the program's own, started on the first call.
  // A machine without PostgreSQL gets an error naming what is missing; nothing is skipped.
  static base::Result<PgServer*> Shared();
  // Shared() for a program that cannot run without it: a server that cannot start ends the
  // program with the reason on standard error.
  static PgServer& SharedOrExit();

  // Makes a data directory (initdb as the postgres user when run as root) and starts the server
  // on a free loopback port, trying other ports when one was taken meanwhile.
  base::Status Start();
  // pg_ctl stop with this mode ("fast" or "immediate"); the directory stays.
  base::Status Stop(const std::string& mode = "fast");
  // Starts the stopped server again on the same port.
  base::Status StartAgain();
  // pg_ctl restart -m fast: every connection is dropped, the server comes back on its port.
  base::Status Restart();

  int Port() const { return port_; }
  // A libpq URI for the database on this server, as the superuser.
  std::string URL(const std::string& db) const;
  // Creates an empty database and returns its URI.
  base::Result<std::string> CreateDatabase(const std::string& db);
  // The program's own database: its URI (after Shared()).
  const std::string& DatabaseURL() const { return dbURL_; }
  // The name of that database.
  std::string DatabaseName() const { return dbURL_.substr(dbURL_.rfind('/') + 1); }
  // Runs sql on db and returns the first column of the first row as text ("NULL" for null,
  // "" when there is no row).
  base::Result<std::string> Query(const std::string& db, const std::string& sql) const;

 private:
  base::Status runCtl(const std::string& action, const std::string& extra);
  base::Status run(const std::vector<std::string>& argv, const std::string& what) const;
  std::string serverOptions() const;
  void startWatcher();

  std::string dir_;   // the temporary directory, removed at the end
  std::string data_;  // the data directory inside it
  int port_ = 0;
  bool running_ = false;
  int watcherPipe_ = -1;  // its closing tells the watcher to clean up
  pid_t watcher_ = -1;
  std::string dbURL_;
};

}  // namespace testsupport
