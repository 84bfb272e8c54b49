// Ending a run from outside: SIGINT, SIGTERM and SIGHUP ask the run to stop
// at the next safe point of the board model, as if its time were up then, so
// that every output is still written. A second signal ends the process at
// once, removing the temporary files of outputs not yet in place.
//
// Every loop that can wait for long (the run itself, a debugger waiting for
// its client, pacing against the wall clock) polls stop_requested().
#pragma once

namespace runner {

// Installs the handlers for SIGINT, SIGTERM and SIGHUP (with SA_RESTART, so
// reads and writes go on; poll() and sleeps still return early with EINTR).
void install_stop_signals();

// The number of the first signal that asked the run to stop, or 0.
// Async-signal-safe and cheap: a load of one word.
int stop_requested();

// "SIGINT", "SIGTERM", "SIGHUP" or "a signal".
const char* stop_signal_name(int signal);

// For tests: forget a request.
void clear_stop_request();

// A temporary file that a second signal removes before the process ends.
// Register the name before the file is created, and release it once the file
// is renamed into place or removed. Returns false when the table is full (the
// file is then made anyway, at the small risk of being left behind).
bool register_temporary(const char* path);
void release_temporary(const char* path);

}  // namespace runner
