#pragma once

class QCoreApplication;

namespace qv {

// Ends the application's event loop (exit status 0) on SIGINT or SIGTERM. The signal
// handler only writes a byte to a pipe; the quit happens on the event loop.
void quitOnTerminationSignals(QCoreApplication &app);

} // namespace qv
