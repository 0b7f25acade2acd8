#pragma once

#include <QString>

#include <cstdint>
#include <vector>

struct backtrace_state;

namespace qv::crash {

// One frame of a stack trace. `filename` is relative to the source tree for the
// app's own code (so it reads the same on every machine), otherwise as the debug
// information gives it, or empty when unknown.
struct StackFrame {
    QString function;
    QString filename;
    int lineno = 0;
    QString module; // file name of the binary or library that holds the code
    std::uintptr_t instructionAddress = 0;
    bool inApp = false;

    friend bool operator==(const StackFrame &, const StackFrame &) = default;
};

// Frames ordered from the outermost call to the innermost one, the order the
// crash-reporting service expects.
class StackTrace {
public:
    StackTrace() = default;
    explicit StackTrace(std::vector<StackFrame> frames) : _frames(std::move(frames)) {}

    // The calling thread's stack, without this function and the `skip` innermost
    // callers above it. Inlined calls appear as frames of their own.
    static StackTrace current(int skip = 0);

    const std::vector<StackFrame> &frames() const { return _frames; }
    bool isEmpty() const { return _frames.empty(); }

    // One line per frame ("function (file:line)"), innermost first; equal traces give
    // equal texts, and addresses are left out so the text does not depend on load addresses.
    QString toText() const;

    friend bool operator==(const StackTrace &, const StackTrace &) = default;

private:
    std::vector<StackFrame> _frames;
};

// The part of `path` from the first top-level folder of the source tree on
// ("packages/...", "apps/..."), or empty when the path lies outside the tree.
QString sourceRelativePath(const QString &path);

// Gives the real (not inlined) function of each address its full name from the symbol
// table of this process. Frames are innermost first, inlined ones before their caller.
void preferQualifiedNames(std::vector<StackFrame> &innermostFirst);

// A readable C++ name for a mangled symbol; the text itself when it is not mangled.
QString demangle(const char *symbol);

namespace detail {
// The process's symbol reader, created on first use. libbacktrace cannot free its
// state, and the debug information it caches describes this process's own binaries.
::backtrace_state *backtraceState();
} // namespace detail

} // namespace qv::crash
