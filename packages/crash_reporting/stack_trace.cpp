#include "packages/crash_reporting/stack_trace.h"

#include <backtrace.h>
#include <cxxabi.h>
#include <dlfcn.h>

#include <QDir>
#include <QFileInfo>
#include <QStringList>

#include <algorithm>
#include <cstdlib>
#include <memory>

namespace qv::crash {

namespace {

// Longer traces are cut at the outer end: the innermost frames say where it failed.
constexpr std::size_t kMaxFrames = 128;

struct Collector {
    std::vector<StackFrame> frames; // innermost first while collecting
};

void ignoreError(void *, const char *, int) {}

void symbolFound(void *data, std::uintptr_t, const char *symbol, std::uintptr_t, std::uintptr_t)
{
    if (symbol) {
        *static_cast<QString *>(data) = demangle(symbol);
    }
}

QString moduleOf(std::uintptr_t pc)
{
    Dl_info info{};
    if (dladdr(reinterpret_cast<void *>(pc), &info) == 0 || !info.dli_fname) {
        return {};
    }
    return QFileInfo(QString::fromLocal8Bit(info.dli_fname)).fileName();
}

int frameFound(void *data, std::uintptr_t pc, const char *filename, int lineno, const char *function)
{
    auto *collector = static_cast<Collector *>(data);
    if (pc == 0 || pc == std::uintptr_t(-1)) {
        return 0;
    }
    if (collector->frames.size() >= kMaxFrames) {
        return 1;
    }
    StackFrame frame;
    frame.instructionAddress = pc;
    frame.lineno = lineno;
    if (function) {
        frame.function = demangle(function);
    } else {
        // No debug information (system libraries): the symbol table still names the function.
        backtrace_syminfo(detail::backtraceState(), pc, symbolFound, ignoreError, &frame.function);
    }
    if (filename) {
        const QString path = QString::fromLocal8Bit(filename);
        const QString relative = sourceRelativePath(path);
        frame.inApp = !relative.isEmpty();
        frame.filename = frame.inApp ? relative : QDir::cleanPath(path);
    }
    frame.module = moduleOf(pc);
    collector->frames.push_back(std::move(frame));
    return 0;
}

} // namespace

void preferQualifiedNames(std::vector<StackFrame> &innermostFirst)
{
    // Debug information names a function without its class and namespace. For each
    // address the last frame is the real (not inlined) function, which the symbol
    // table names in full.
    for (std::size_t i = 0; i < innermostFirst.size(); ++i) {
        const bool lastOfAddress = i + 1 == innermostFirst.size() ||
                                   innermostFirst[i + 1].instructionAddress != innermostFirst[i].instructionAddress;
        if (!lastOfAddress) {
            continue;
        }
        QString symbol;
        backtrace_syminfo(detail::backtraceState(), innermostFirst[i].instructionAddress, symbolFound, ignoreError,
                          &symbol);
        if (!symbol.isEmpty()) {
            innermostFirst[i].function = symbol;
        }
    }
}

namespace detail {

backtrace_state *backtraceState()
{
    static backtrace_state *const state = backtrace_create_state(nullptr, 1, ignoreError, nullptr);
    return state;
}

} // namespace detail

StackTrace StackTrace::current(int skip)
{
    Collector collector;
    // One more for this function itself.
    backtrace_full(detail::backtraceState(), skip + 1, frameFound, ignoreError, &collector);
    preferQualifiedNames(collector.frames);
    std::reverse(collector.frames.begin(), collector.frames.end());
    return StackTrace(std::move(collector.frames));
}

QString StackTrace::toText() const
{
    QStringList lines;
    lines.reserve(qsizetype(_frames.size()));
    for (auto frame = _frames.rbegin(); frame != _frames.rend(); ++frame) {
        QString line = frame->function.isEmpty() ? QStringLiteral("<unknown>") : frame->function;
        if (!frame->filename.isEmpty()) {
            line += QStringLiteral(" (%1:%2)").arg(frame->filename).arg(frame->lineno);
        } else if (!frame->module.isEmpty()) {
            line += QStringLiteral(" (%1)").arg(frame->module);
        }
        lines.append(line);
    }
    return lines.join(u'\n');
}

QString sourceRelativePath(const QString &path)
{
    static constexpr QLatin1StringView kTopFolders[] = {
        QLatin1StringView("apps/"),    QLatin1StringView("packages/"), QLatin1StringView("runtime/"),
        QLatin1StringView("platform/"), QLatin1StringView("tools/"),   QLatin1StringView("testkit/"),
        QLatin1StringView("bench/"),   QLatin1StringView("deployments/"),
    };
    const QString clean = QDir::cleanPath(path);
    qsizetype best = -1;
    for (const QLatin1StringView folder : kTopFolders) {
        qsizetype at = clean.startsWith(folder) ? 0 : -1;
        if (at < 0) {
            const qsizetype slash = clean.indexOf(QLatin1Char('/') + folder);
            at = slash < 0 ? -1 : slash + 1;
        }
        if (at >= 0 && (best < 0 || at < best)) {
            best = at;
        }
    }
    // Only the first top-level folder counts: "/usr/include/x86_64-linux-gnu/..." has none,
    // but a system path that happens to contain "tools/" further in is not ours either.
    if (best < 0 || clean.left(best).contains(QLatin1StringView("/usr/"))) {
        return {};
    }
    return clean.mid(best);
}

QString demangle(const char *symbol)
{
    if (!symbol) {
        return {};
    }
    int status = 0;
    std::unique_ptr<char, void (*)(void *)> readable(abi::__cxa_demangle(symbol, nullptr, nullptr, &status), std::free);
    return QString::fromUtf8(status == 0 && readable ? readable.get() : symbol);
}

} // namespace qv::crash
