// The signals that ask this process to end (SIGTERM, SIGINT, SIGHUP), for a program that does
// something before it ends, and the process that started it.
//
// blockStopSignals blocks them in the calling thread. Threads started afterwards inherit the
// mask, so no thread ends the process by a stop signal's default action: from then on a stop
// signal stays pending until waitStopSignal takes it. endBySignal then ends the process as that
// signal would have, so whoever waits for it (a shell) sees it ended by the signal.
//
// A parent-death signal (SpawnOptions::parentDeathSignal) is sent once, when the parent goes, and
// a parent that is gone sends nothing later: parentDeathSignal tells which one is armed for this
// process (0: none) and parentPid names its parent now, so a program can tell that the parent it
// started with has gone.
#pragma once

namespace kessimbar::platform {

// Blocks SIGTERM, SIGINT and SIGHUP in the calling thread.
void blockStopSignals();

// Waits until one of the blocked stop signals is pending, takes it and returns its number.
int waitStopSignal();

// Ends the process by `sig`: its default action is restored and the signal raised unblocked in
// the calling thread. Should the process survive that, it exits with 128 + sig.
[[noreturn]] void endBySignal(int sig);

// The pid of this process's parent.
int parentPid();

// The signal this process receives when its parent goes, 0 when none is armed.
int parentDeathSignal();

}  // namespace kessimbar::platform
