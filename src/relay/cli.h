// The command line. Without arguments the relay starts; --version, --help and --check answer on
// the spot and end the process before the service log has written anything.
#pragma once

#include <string>

#include "base/error.h"
#include "relay/config.h"

namespace relay {

// "quillet <version>", followed by " (git <commit>)" when built from a git checkout.
std::string VersionLine();

// The options, then every environment variable with its default and one line of meaning.
std::string UsageText();

// What --check finds out beyond validation, without binding, creating or locking anything: the
// database could be opened and is not in use, and with TLS the certificate and key load and
// match. Returns the fatal start line's message ("Failed to create server: ..." as a start would
// print it, or "Failed to load TLS certificate and key: ...").
base::Status CheckStart(const Config& config);

// Does what the arguments after the program name ask and returns the exit status: 0 after
// --version or --help (on standard output) and after a --check that passes ("configuration ok");
// 1 after a --check that fails, whose fatal line goes to standard error as a start's would; 2,
// with the usage on standard error, for any other argument. Call only with arguments.
int RunCommandLine(int argc, char** argv);

}  // namespace relay
