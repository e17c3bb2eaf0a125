// Directory creation for the parts of the service that write files: the database directory and
// the debug capture folder.
#pragma once

#include <sys/types.h>

#include <string>

#include "base/error.h"

namespace base {

// Creates dir and every missing parent with mode (before the umask); an existing directory is
// no error, a path element that is something else is ("mkdir <element>: not a directory").
// Directories created here are synced into their parents, so that they survive a power cut.
Status MakeDirs(const std::string& dir, mode_t mode = 0755);

// strerror(err) with a lower-case first letter, as the rest of an error text reads
// ("permission denied").
std::string ErrnoText(int err);

// Syncs a directory, so that names created in it survive a power cut; failures are ignored.
void SyncDir(const std::string& dir);

}  // namespace base
