// quilletctl, the operator's command-line tool of the relay: reads its command line and two
// environment variables, runs one command against the admin API and exits with its status.
#include <curl/curl.h>

#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "ctl/commands.h"

int main(int argc, char** argv) {
  curl_global_init(CURL_GLOBAL_DEFAULT);
  std::vector<std::string> args(argv + 1, argv + argc);
  ctl::Environment env;
  if (const char* v = std::getenv("QUILLET_ADMIN_URL")) env.adminURL = v;
  if (const char* v = std::getenv("QUILLET_ADMIN_TOKEN")) env.adminToken = v;
  int status = ctl::Run(args, env, std::cout, std::cerr);
  std::cout.flush();
  // Output that could not be written (a full disk, a closed pipe) is a failure too.
  if (!std::cout && status == ctl::kExitOK) status = ctl::kExitFailed;
  curl_global_cleanup();
  return status;
}
