#include "platform/restart/test/restart_probe.h"

#include "platform/restart/mac_application_restarter.h"
#include "platform/restart/restart_steps.h"

#include <sys/prctl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

namespace restart_probe {

namespace {

using namespace qv::platform;

std::string valueOr(const char *name, const char *fallback)
{
    const char *value = std::getenv(name);
    return value ? value : fallback;
}

void report(const std::string &line)
{
    const char *path = std::getenv("QV_RESTART_PROBE_REPORT");
    if (!path) {
        return;
    }
    std::ofstream file(path, std::ios::app);
    file << line << '\n';
}

int descriptor(const char *variable)
{
    const char *value = std::getenv(variable);
    return value ? std::atoi(value) : -1;
}

// Blocks until the old process ends or kills this one.
void waitForOldProcess()
{
    char byte = 0;
    [[maybe_unused]] const ssize_t got = ::read(descriptor(kRestartLifetimeVariable), &byte, 1);
}

std::string ownExecutable()
{
    return MacApplicationRestarter::mainExecutableURL()->toLocalFile().toStdString();
}

// What the install helper does: a new file takes over the executable's path.
void replaceOwnExecutable()
{
    const std::string path = ownExecutable();
    const std::string staged = path + ".new";
    std::filesystem::copy_file(path, staged, std::filesystem::copy_options::overwrite_existing);
    std::filesystem::rename(staged, path);
}

int copy()
{
    const bool ok = MacApplicationRestarter::awaitRestartParentExitIfRequested();
    std::string arguments;
    std::ifstream cmdline("/proc/self/cmdline", std::ios::binary);
    for (std::string argument; std::getline(cmdline, argument, '\0');) {
        arguments += (arguments.empty() ? "" : " ") + argument;
    }
    const auto running = MacExecutableVnodeIdentity::running();
    report("copy await=" + std::to_string(ok) + " restarted=" + valueOr(kRestartedVariable, "-")
           + " reexec=" + valueOr(kRestartReexecVariable, "-") + " serial="
           + std::to_string(running ? running->fileSerial : 0) + " args=" + arguments);
    return ok ? 0 : kRestartHandOffFailedStatus;
}

int old()
{
    const std::string mode = valueOr("QV_RESTART_PROBE_MODE", "plain");
    ::setenv("QV_RESTART_PROBE_ROLE", "copy", 1);
    try {
        MacApplicationRestarter restarter;
        if (mode == "plain") {
            restarter.scheduleCurrentApplicationRestart();
        } else if (mode == "plain-crash") {
            auto reservation = DarwinMacApplicationRestartScheduler::schedule(*MacApplicationRestarter::mainExecutableURL(), false);
            report("old crashing");
            ::_exit(3);
        } else if (mode == "install" || mode == "install-cancel-after-commit") {
            auto reservation = restarter.prepareCurrentApplicationRestart();
            reservation->commit();
            if (mode == "install-cancel-after-commit") {
                reservation->cancel();
                reservation->commit();
            }
            if (valueOr("QV_RESTART_PROBE_REPLACE", "0") == "1") {
                replaceOwnExecutable();
            }
        } else if (mode == "replace-then-plain") {
            replaceOwnExecutable();
            restarter.scheduleCurrentApplicationRestart();
        }
        report("old scheduled");
    } catch (const MacApplicationRestartError &error) {
        report(std::string("old error ") + error.what());
    }
    return 0;
}

} // namespace

int run(const char *role)
{
    const std::string part = role;
    if (part == "copy") {
        return copy();
    }
    if (part == "old") {
        return old();
    }
    if (part == "copy-close-ready") {
        ::close(descriptor(kRestartReadyVariable));
        waitForOldProcess();
        return 0;
    }
    if (part == "copy-wrong-byte") {
        const char wrong = 0x02;
        [[maybe_unused]] const ssize_t written = ::write(descriptor(kRestartReadyVariable), &wrong, 1);
        waitForOldProcess();
        return 0;
    }
    if (part == "copy-silent") {
        waitForOldProcess();
        return 0;
    }
    return 2;
}

} // namespace restart_probe

int main(int argc, char **argv)
{
    if (const char *role = std::getenv("QV_RESTART_PROBE_ROLE")) {
        return restart_probe::run(role);
    }
    // Relaunched copies outlive the old processes the tests start; as their
    // reaper the tests can wait for them and read their exit status.
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
