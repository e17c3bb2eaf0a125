// Online backups of the queue database: a consistent snapshot copied with SQLite's backup API
// into a private temporary file beside the database, handed out as an open, nameless file.
#pragma once

#include <string>

#include "base/context.h"
#include "base/error.h"
#include "relay/store/store.h"

namespace relay::storage {

// Copies the database at path (opened through the named VFS) as of one moment, while other
// connections go on writing, into a file created 0600 next to it; the file's name is removed as
// soon as it is complete, and on any failure (ctx ending, a full disk) with whatever was written.
base::Result<BackupFile> BackupDatabase(const base::Context& ctx, const std::string& path, const char* vfs);

// Removes the temporary files of backups that a killed process left beside the database.
void RemoveStaleBackups(const std::string& path);

}  // namespace relay::storage
