#pragma once

class QCoreApplication;

namespace qv {

// Clean ends on SIGINT and SIGTERM for our programs. Call blockTerminationSignals first
// thing in main, before the application object starts any thread, so every thread
// inherits the mask; then quitOnTerminationSignals ends the event loop (status 0) when
// one arrives. The signals are read from a signal fd on the event loop: no handler runs.
// Returns false (with errno set) when the signals cannot be blocked or read.
bool blockTerminationSignals();
bool quitOnTerminationSignals(QCoreApplication &app);

} // namespace qv
