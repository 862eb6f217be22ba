// Start-up: what the process settles before it opens anything, and everything the service cannot
// run without, made before it serves, so that no shortage found later can end the process.
//
//   int main() {
//     process::Begin();      // first: before any descriptor is opened or any thread made
//     // ... settings, database ...
//     Error err = http::ListenAndServe(port, front);   // calls process::Serving() once SIGTERM drains
//   }
//
// Begin, in order:
// - Descriptors 0, 1 and 2 are open: one that is closed is opened on /dev/null, so the first
//   socket never takes it (log lines would go into the database connection). Lines to a stream
//   closed at start are lost; nothing else is hurt.
// - SIGTERM is held on every thread and taken by a thread of its own. Until Serving, a SIGTERM
//   ends the process at once: the line "stopped by SIGTERM before serving", then exit status 0.
//   From Serving on, it is handed to the server's drain; none is lost in between.
// - Threads made from here on reserve 2 MiB for their stacks, not the usual 8 MiB (glibc).
// - The output writer, the allocator's background thread, the event loops (their reactors and
//   threads), the blocking pool and the first lookup thread are made. One that cannot be made
//   ends start-up: one log line naming it, then exit status 2. So does memory that runs out
//   before serving.
// Later shortages are no longer the process's: they end the one connection or call that met them.
#pragma once

namespace platform::process {

void Begin();

// From now on the server's own SIGTERM handling is in place: call it on the thread that will run
// the first event loop, once that handling exists. A no-op when Begin was not called.
void Serving();

}  // namespace platform::process
