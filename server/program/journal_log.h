#pragma once

namespace kivo {

// Under systemd (its journal on standard error) the server's log goes to the journal as
// structured entries: the message, its priority and the log's category as fields of their own.
// Elsewhere it stays on standard error. The log never holds a token, code, key or body.
void logToJournalWhenThere();

}  // namespace kivo
