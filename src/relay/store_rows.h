// Reading the store's rows: the time texts the file may hold, and Message and DeadLetter
// records from the current row of a statement.
#pragma once

#include <optional>
#include <string_view>

#include "relay/sqlite.h"
#include "relay/store.h"

namespace relay::storage {

// Reads a time text as a UTC instant. The stored form is "YYYY-MM-DD HH:MM:SS"; a fraction of
// the second is always accepted, and unless storedOnly also "T" for the blank, a trailing "Z",
// the minutes-only and date-only forms, and a full date and time followed by +hh:mm or -hh:mm.
std::optional<base::SystemTime> ParseTime(std::string_view s, bool storedOnly);

// A column as a 64-bit integer (an integral real or a decimal text will do).
base::Result<int64_t> ReadInt(const sqlite::Stmt& st, int col);

// The twelve columns of the pending-message query as a Message.
base::Result<Message> ScanMessage(const sqlite::Stmt& st);

// The twelve columns of the dead-letter queries (the listing's ten, then reason and body_size)
// as a DeadLetter.
base::Result<DeadLetter> ScanDeadLetter(const sqlite::Stmt& st);

}  // namespace relay::storage
