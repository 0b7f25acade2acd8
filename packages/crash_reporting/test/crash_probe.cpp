// Crashes on request after installing the crash handler, so tests can watch the handler
// work in a real process: crash_probe <folder> segv|throw|abort|noexcept

#include "packages/crash_reporting/native_crash_handler.h"
#include "runtime/async/state_error.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <cstdlib>

namespace {

__attribute__((noinline)) void writeThroughNull()
{
    // Through a volatile address, so the compiler cannot drop the faulting store.
    volatile std::uintptr_t nowhere = 0;
    *reinterpret_cast<volatile int *>(nowhere) = 1;
}

__attribute__((noinline)) void throwUncaught()
{
    throw qv::StateError("Cannot add new events after calling close.");
}

__attribute__((noinline)) void throwThroughNoexcept() noexcept
{
    throwUncaught();
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 3) {
        std::fputs("usage: crash_probe <folder> segv|throw|abort|noexcept\n", stderr);
        return 2;
    }
    const QByteArray scope = R"({"user":{"id":"user-7","email":"u@example.org"},"tags":{"instance":"main"},)"
                             R"("environment":"prd","release":"quorvane@1.0.0"})";
    auto handler = qv::crash::NativeCrashHandler::install(QString::fromLocal8Bit(argv[1]), scope);
    if (!handler) {
        std::fputs("crash_probe: cannot install the handler\n", stderr);
        return 3;
    }
    const char *mode = argv[2];
    if (std::strcmp(mode, "segv") == 0) {
        writeThroughNull();
    } else if (std::strcmp(mode, "throw") == 0) {
        throwUncaught();
    } else if (std::strcmp(mode, "abort") == 0) {
        std::abort();
    } else if (std::strcmp(mode, "noexcept") == 0) {
        throwThroughNoexcept();
    }
    return 0;
}
