// The real binary's arguments: --version, --help and --check answer without starting anything
// (no log record, no listener, no database), and anything else is a usage error.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <regex>
#include <set>
#include <sstream>

#include "forward_support.h"
#include "harness.h"
#include "quillet_version.h"
#include "support/temp_dir.h"
#include "support/tls_cert.h"

namespace {

using namespace std::chrono_literals;
using e2e::Relay;
using e2e::RelayEnv;

const std::regex kFatalStamp(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");

std::vector<std::string> entries(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) names.push_back(e.path().string());
  std::sort(names.begin(), names.end());
  return names;
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The message of a single fatal start line, without its time stamp; "" when stderr is not one.
std::string fatalMessage(const std::string& err) {
  if (!std::regex_search(err, kFatalStamp) || std::count(err.begin(), err.end(), '\n') != 1 ||
      !err.ends_with("\n"))
    return "";
  return err.substr(20, err.size() - 21);
}

// A configuration a relay would start with, in a folder of its own; its database not made yet.
class CommandLine : public ::testing::Test {
 protected:
  testsupport::TempDir dir;
  RelayEnv env{dir.file("data/queue.db")};
};

TEST_F(CommandLine, VersionAndHelpStartNothing) {
  std::string want = std::string("quillet ") + QUILLET_VERSION;
  if (*QUILLET_GIT_REVISION) want += std::string(" (git ") + QUILLET_GIT_REVISION + ")";
  EXPECT_TRUE(std::regex_match(want, std::regex(R"(quillet \d+\.\d+\.\d+( \(git [0-9a-f]{7,}\))?)"))) << want;
  // Built from a checkout, the commit is named.
  if (std::filesystem::exists(std::string(QUILLET_SOURCE_DIR) + "/.git")) {
    EXPECT_NE(want.find(" (git "), std::string::npos) << want;
  }

  for (const char* arg : {"--version", "--help"}) {
    Relay r({arg}, env.vars);
    EXPECT_EQ(r.Wait(10s), 0) << arg;
    EXPECT_EQ(r.Stderr(), "") << arg;
    EXPECT_TRUE(r.Records().empty()) << arg;
    if (std::string(arg) == "--version") {
      EXPECT_EQ(r.StdoutLines(), std::vector<std::string>{want});
    } else {
      ASSERT_FALSE(r.StdoutLines().empty());
      EXPECT_EQ(r.StdoutLines()[0], "Usage: quillet [--version | --help | --check]");
    }
  }
  EXPECT_EQ(entries(dir.path()), std::vector<std::string>{}) << "the database was created";
}

// --help lists the README's configuration table: every variable there, with its default, and no
// other.
TEST_F(CommandLine, HelpListsEveryVariableOfTheReadmeWithItsDefault) {
  std::map<std::string, std::string> readme;  // name -> default, "-" for none
  {
    std::ifstream in(std::string(QUILLET_SOURCE_DIR) + "/README.md");
    bool inConfig = false;
    for (std::string line; std::getline(in, line);) {
      if (line.starts_with("## ")) inConfig = line == "## Configuration";
      if (!inConfig || !line.starts_with("| `")) continue;
      std::vector<std::string> cols;
      std::stringstream ss(line);
      for (std::string c; std::getline(ss, c, '|');) cols.push_back(c);
      // "`A` / `B`" is two items; a path keeps its slashes, which have no blanks around them.
      auto items = [](std::string col) {
        std::vector<std::string> out;
        for (size_t at; (at = col.find(" / ")) != std::string::npos; col.erase(0, at + 3))
          out.push_back(col.substr(0, at));
        out.push_back(col);
        for (auto& item : out) {
          item.erase(0, item.find_first_not_of(" `"));
          item.erase(item.find_last_not_of(" `") + 1);
          if (item == "\u2014") item = "-";
        }
        return out;
      };
      auto names = items(cols.at(1));
      auto defaults = items(cols.at(2));
      if (defaults.size() == 1) defaults.resize(names.size(), defaults[0]);
      ASSERT_EQ(defaults.size(), names.size()) << line;
      for (size_t i = 0; i < names.size(); i++) readme[names[i]] = defaults[i];
    }
  }
  ASSERT_GE(readme.size(), 27u);
  ASSERT_EQ(readme["DATABASE_PATH"], "/var/lib/quillet/queue.db");
  ASSERT_EQ(readme["LOG_LEVEL"], "-");

  Relay r({"--help"}, {});
  ASSERT_EQ(r.Wait(10s), 0);
  std::map<std::string, std::string> help;
  for (const auto& line : r.StdoutLines()) {
    std::smatch m;
    if (std::regex_match(line, m, std::regex(R"(  ([A-Z][A-Z_]+) +(\S+) +\S.*)")) && m[1] != "VARIABLE")
      help[m[1]] = m[2];
  }
  EXPECT_EQ(help, readme);
}

TEST_F(CommandLine, CheckPassesWithoutCreatingOrChangingAnything) {
  auto cert = testsupport::MakeSelfSignedCert(dir.path());
  env.vars["TLS_ENABLED"] = "true";
  env.vars["TLS_CERT"] = cert.cert;
  env.vars["TLS_KEY"] = cert.key;
  auto before = entries(dir.path());
  {
    Relay r({"--check"}, env.vars);
    EXPECT_EQ(r.Wait(10s), 0) << r.Stderr();
    EXPECT_EQ(r.StdoutLines(), std::vector<std::string>{"configuration ok"});
    EXPECT_EQ(r.Stderr(), "");
  }
  EXPECT_EQ(entries(dir.path()), before) << "the check made the database or its directory";

  // An existing queue file, not in use: read, not changed, nothing beside it made.
  ASSERT_TRUE(e2e::CreateQueueFile(dir.file("data/queue.db")));
  before = entries(dir.path());
  std::string content = readFile(dir.file("data/queue.db"));
  Relay r({"--check"}, env.vars);
  EXPECT_EQ(r.Wait(10s), 0) << r.Stderr();
  EXPECT_EQ(r.StdoutLines(), std::vector<std::string>{"configuration ok"});
  EXPECT_EQ(entries(dir.path()), before);
  EXPECT_EQ(readFile(dir.file("data/queue.db")), content);
}

// A failing check prints the fatal line a start would print, and for TLS files the error the
// webhook listener logs.
TEST_F(CommandLine, CheckFailsWithTheStartsFatalLine) {
  auto cert = testsupport::MakeSelfSignedCert(dir.path());
  auto other = testsupport::MakeSelfSignedCert(dir.path(), "other");
  std::ofstream(dir.file("plain")) << "not a directory";
  std::ofstream(dir.file("garbage.pem")) << "not a certificate";
  auto tls = [&](std::string certFile, std::string keyFile) {
    return std::map<std::string, std::string>{
        {"TLS_ENABLED", "true"}, {"TLS_CERT", std::move(certFile)}, {"TLS_KEY", std::move(keyFile)}};
  };
  const struct {
    std::map<std::string, std::string> vars;
    std::string want;  // the fatal line's message; a trailing "*" matches any rest
  } cases[] = {
      {{{"READ_TIMEOUT", "ten"}},
       "Failed to load config: invalid READ_TIMEOUT: time: invalid duration \"ten\""},
      {{{"FORWARD_TARGET", "ftp://target/"}},
       "Invalid configuration: FORWARD_TARGET must be an http or https URL"},
      {{{"ADMIN_TOKEN", ""}}, "Invalid configuration: ADMIN_TOKEN is required for admin API authentication"},
      {{{"DATABASE_PATH", dir.file("plain/queue.db")}},
       "Failed to create server: create store: failed to create database directory: mkdir " +
           dir.file("plain") + ": not a directory"},
      {tls(dir.file("missing.pem"), cert.key), "Failed to load TLS certificate and key: open " +
                                                   dir.file("missing.pem") + ": no such file or directory"},
      {tls(cert.cert, dir.file("missing-key.pem")), "Failed to load TLS certificate and key: open " +
                                                        dir.file("missing-key.pem") +
                                                        ": no such file or directory"},
      {tls(dir.file("garbage.pem"), cert.key),
       "Failed to load TLS certificate and key: tls: failed to load certificate chain from " +
           dir.file("garbage.pem") + ": *"},
      {tls(cert.cert, other.key),
       "Failed to load TLS certificate and key: tls: private key does not match public key"},
  };
  for (const auto& c : cases) {
    auto vars = env.vars;
    for (const auto& [k, v] : c.vars) vars[k] = v;
    auto before = entries(dir.path());
    Relay r({"--check"}, vars);
    EXPECT_EQ(r.Wait(10s), 1) << c.want;
    EXPECT_TRUE(r.StdoutLines().empty()) << c.want;
    std::string got = fatalMessage(r.Stderr());
    if (c.want.ends_with("*")) {
      EXPECT_TRUE(got.starts_with(c.want.substr(0, c.want.size() - 1)) && got.size() >= c.want.size()) << got;
    } else {
      EXPECT_EQ(got, c.want) << r.Stderr();
    }
    // Nothing new: a relay started by an earlier case may have left its queue's files, which the
    // check may find and close (SQLite then removes a log it has copied).
    std::vector<std::string> added;
    auto after = entries(dir.path());
    std::set_difference(after.begin(), after.end(), before.begin(), before.end(), std::back_inserter(added));
    EXPECT_EQ(added, std::vector<std::string>{}) << c.want;
    // A start with these settings stops with the same line, or its webhook listener logs the
    // same error.
    Relay start(vars);
    const std::string tlsPrefix = "Failed to load TLS certificate and key: ";
    if (!got.starts_with(tlsPrefix)) {
      EXPECT_EQ(start.Wait(10s), 1) << c.want;
      EXPECT_EQ(fatalMessage(start.Stderr()), got);
      continue;
    }
    auto rec = start.WaitForLog("webhook server error");
    ASSERT_TRUE(rec) << c.want;
    EXPECT_EQ(rec->at("error").as_string(), got.substr(tlsPrefix.size()));
  }
}

TEST_F(CommandLine, CheckFindsTheFileInUseAndLeavesTheRelayBe) {
  Relay running(env.vars);
  ASSERT_TRUE(running.WaitForLog("forward worker started")) << running.Stderr();
  std::string hook = "http://127.0.0.1:" + std::to_string(env.webhookPort) + "/webhook";
  ASSERT_TRUE(e2e::Eventually([&] { return e2e::Do(hook, {.method = "GET"}).status != 0; }));

  Relay check({"--check"}, env.vars);
  EXPECT_EQ(check.Wait(10s), 1);
  EXPECT_TRUE(check.StdoutLines().empty());
  EXPECT_EQ(fatalMessage(check.Stderr()),
            "Failed to create server: create store: database " + dir.file("data/queue.db") +
                " is in use by another process (pid " + std::to_string(running.Pid()) + ")");

  auto resp =
      e2e::Do(hook, {.method = "POST", .headers = {"Content-Type: text/xml"}, .body = "<after-check/>"});
  EXPECT_EQ(resp.status, 202) << resp.error;
  EXPECT_EQ(readFile(dir.file("data/queue.db.lock")), std::to_string(running.Pid()) + "\n");
  running.Signal(SIGTERM);
  EXPECT_EQ(running.Wait(), 0) << running.Stderr();
  EXPECT_EQ(e2e::QueueFile(dir.file("data/queue.db")).Pending().size(), 1u);
}

// Anything else is a usage error, even with a configuration a relay would start with.
TEST_F(CommandLine, OtherArgumentsAreUsageErrors) {
  const std::vector<std::string> cases[] = {
      {"--bogus"}, {"-h"}, {"version"}, {""}, {"--check", "--help"}, {"--version", "extra"},
  };
  for (const auto& args : cases) {
    Relay r(args, env.vars);
    EXPECT_EQ(r.Wait(10s), 2) << args[0];
    EXPECT_TRUE(r.StdoutLines().empty()) << args[0];
    std::string err = r.Stderr();
    EXPECT_TRUE(err.starts_with("quillet: ")) << err;
    EXPECT_NE(err.find("\nUsage: quillet [--version | --help | --check]\n"), std::string::npos) << err;
    EXPECT_NE(err.find(args.back()), std::string::npos) << err;
  }
  EXPECT_EQ(entries(dir.path()), std::vector<std::string>{});
}

}  // namespace
