#pragma once

// The parts the restart test executable plays when its environment names one.
//
// QV_RESTART_PROBE_ROLE:
//   copy              a relaunched copy: asks the restarter, reports, exits 0 or 78
//   copy-close-ready  closes its readiness pipe without writing, then waits
//   copy-wrong-byte   writes 0x02 instead of the readiness byte, then waits
//   copy-silent       never writes the readiness byte
//   old               an old process that schedules its own relaunch (QV_RESTART_PROBE_MODE:
//                     plain, plain-crash, install, install-cancel-after-commit,
//                     replace-then-plain) and hands the copy the role "copy"
// QV_RESTART_PROBE_REPORT: the file every part appends its one report line to.
// QV_RESTART_PROBE_REPLACE=1: the old process replaces its executable after an
//   install commit, as the install helper would.

namespace restart_probe {

// Runs the part; returns the process's exit status.
int run(const char *role);

} // namespace restart_probe
