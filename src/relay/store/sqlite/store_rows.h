// Reading the store's rows: integers, and Message and DeadLetter records from the current row of
// a statement.
#pragma once

#include "relay/store/sqlite/sqlite.h"
#include "relay/store/store.h"

namespace relay::storage {

// A column as a 64-bit integer (an integral real or a decimal text will do).
base::Result<int64_t> ReadInt(const sqlite::Stmt& st, int col);

// The twelve columns of the pending-message query as a Message.
base::Result<Message> ScanMessage(const sqlite::Stmt& st);

// The twelve columns of the dead-letter queries (the listing's ten, then reason and body_size)
// as a DeadLetter.
base::Result<DeadLetter> ScanDeadLetter(const sqlite::Stmt& st);

}  // namespace relay::storage
