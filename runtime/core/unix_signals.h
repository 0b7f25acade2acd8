#pragma once

class QCoreApplication;

namespace qv {

// Clean ends on SIGINT and SIGTERM for our programs. Call catchTerminationSignals first
// thing in main: from then on such a signal is only written to a pipe, and kept there
// until quitOnTerminationSignals watches that pipe on the event loop and ends the loop
// (status 0), whether or not every window agrees to close. Nothing is blocked, so child processes (QProcess, the browser, system
// tools) start with the default handling and still end when they are told to.
// Both return false (with errno set) when the pipe or the handler cannot be set up.
bool catchTerminationSignals();
bool quitOnTerminationSignals(QCoreApplication &app);

} // namespace qv
