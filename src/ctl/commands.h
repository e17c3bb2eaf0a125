// The commands of quilletctl: the command line read, the admin API asked, the answer printed as
// a table for people or as the relay's own JSON for scripts.
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "ctl/settings.h"

namespace ctl {

// Exit statuses.
inline constexpr int kExitOK = 0;
inline constexpr int kExitFailed = 1;  // the relay refused, could not be reached, or a file failed
inline constexpr int kExitUsage = 2;   // bad usage or no usable settings

// What quilletctl takes from its environment.
struct Environment {
  std::string adminURL;    // QUILLET_ADMIN_URL
  std::string adminToken;  // QUILLET_ADMIN_TOKEN
  std::string defaultEnvFile = kDefaultEnvFile;
};

// Runs one command line (the arguments after the program name) and returns its exit status.
// Results go to out; errors and warnings to err, one line each.
int Run(const std::vector<std::string>& args, const Environment& env, std::ostream& out, std::ostream& err);

}  // namespace ctl
