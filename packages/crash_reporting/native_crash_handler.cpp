#include "packages/crash_reporting/native_crash_handler.h"

#include "packages/crash_reporting/exception_info.h"
#include "runtime/core/json.h"
#include "runtime/core/private_file.h"

#include <backtrace.h>

#include <QDir>
#include <QList>

#include <atomic>
#include <array>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>
#include <exception>
#include <fcntl.h>
#include <unistd.h>

namespace qv::crash {

namespace {

constexpr std::array kFatalSignals{SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};
constexpr std::size_t kScopeCapacity = 16 * 1024;
constexpr std::size_t kPathCapacity = 4096;
constexpr std::size_t kMessageCapacity = 4096;
constexpr std::size_t kAltStackSize = 64 * 1024;
constexpr const char *kMagic = "quorvane-crash 1\n";

// Everything the handlers touch lives here, written before a crash and only read in it.
struct HandlerState {
    std::atomic<bool> installed{false};
    std::atomic<bool> recorded{false};
    char directory[kPathCapacity]{};
    // Two scope buffers: updates fill the idle one, then switch, so a crash during an
    // update still reads a whole text.
    char scope[2][kScopeCapacity]{};
    std::size_t scopeLength[2]{};
    std::atomic<int> activeScope{0};
    struct sigaction previous[NSIG]{};
    std::terminate_handler previousTerminate = nullptr;
    stack_t previousAltStack{};
    void *altStack = nullptr;
    backtrace_state *symbols = nullptr;
};

// Signal handlers can reach nothing but globals; this is the one such object.
HandlerState g_state;

// --- async-signal-safe writing ----------------------------------------------------

struct Writer {
    int fd;
    void text(const char *s, std::size_t length)
    {
        while (length > 0) {
            const ssize_t written = ::write(fd, s, length);
            if (written <= 0) {
                if (written < 0 && errno == EINTR) {
                    continue;
                }
                return;
            }
            s += written;
            length -= std::size_t(written);
        }
    }
    void text(const char *s) { text(s, std::strlen(s)); }
    // Keeps each field on one line: backslash, line feed and tab are escaped.
    void field(const char *s)
    {
        if (!s) {
            return;
        }
        for (; *s; ++s) {
            switch (*s) {
            case '\\': text("\\\\", 2); break;
            case '\n': text("\\n", 2); break;
            case '\t': text("\\t", 2); break;
            default: text(s, 1);
            }
        }
    }
    void number(unsigned long long value, unsigned base = 10)
    {
        char digits[32];
        std::size_t n = 0;
        do {
            const unsigned digit = unsigned(value % base);
            digits[n++] = char(digit < 10 ? '0' + digit : 'a' + digit - 10);
            value /= base;
        } while (value > 0 && n < sizeof digits);
        char out[32];
        for (std::size_t i = 0; i < n; ++i) {
            out[i] = digits[n - 1 - i];
        }
        text(out, n);
    }
};

const char *signalName(int signal)
{
    switch (signal) {
    case SIGSEGV: return "SIGSEGV";
    case SIGBUS: return "SIGBUS";
    case SIGILL: return "SIGILL";
    case SIGFPE: return "SIGFPE";
    case SIGABRT: return "SIGABRT";
    default: return "SIGNAL";
    }
}

void ignoreBacktraceError(void *, const char *, int) {}

void rawSymbolFound(void *data, uintptr_t, const char *symbol, uintptr_t, uintptr_t)
{
    *static_cast<const char **>(data) = symbol;
}

// One line per frame: address, line, file, function as the debug information names it,
// and the symbol-table name of the address (the full name of the real function; a
// later run cannot look it up, since the addresses are this process's).
int writeFrame(void *data, uintptr_t pc, const char *filename, int lineno, const char *function)
{
    Writer &out = *static_cast<Writer *>(data);
    if (pc == 0 || pc == uintptr_t(-1)) {
        return 0;
    }
    const char *symbol = nullptr;
    backtrace_syminfo(g_state.symbols, pc, rawSymbolFound, ignoreBacktraceError, &symbol);
    out.text("frame\t");
    out.number(pc, 16);
    out.text("\t");
    out.number(lineno > 0 ? unsigned(lineno) : 0);
    out.text("\t");
    out.field(filename);
    out.text("\t");
    out.field(function);
    out.text("\t");
    out.field(symbol);
    out.text("\n");
    return 0;
}

// Opens <directory>/<seconds>-<pid>.crash without allocating.
int openCrashFile(unsigned long long seconds)
{
    char path[kPathCapacity + 64];
    std::size_t n = 0;
    auto append = [&](const char *s) {
        while (*s && n + 1 < sizeof path) {
            path[n++] = *s++;
        }
    };
    auto appendNumber = [&](unsigned long long value) {
        char digits[24];
        std::size_t count = 0;
        do {
            digits[count++] = char('0' + value % 10);
            value /= 10;
        } while (value > 0);
        while (count > 0 && n + 1 < sizeof path) {
            path[n++] = digits[--count];
        }
    };
    append(g_state.directory);
    append("/");
    appendNumber(seconds);
    append("-");
    appendNumber(static_cast<unsigned long long>(::getpid()));
    append(".crash");
    path[n] = '\0';
    return ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
}

void writeCrashFile(const char *kind, const char *type, const char *message)
{
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    const int fd = openCrashFile(static_cast<unsigned long long>(now.tv_sec));
    if (fd < 0) {
        return;
    }
    Writer out{fd};
    out.text(kMagic);
    out.text("kind\t");
    out.field(kind);
    out.text("\ntype\t");
    out.field(type);
    out.text("\nmessage\t");
    out.field(message);
    out.text("\ntime\t");
    out.number(static_cast<unsigned long long>(now.tv_sec));
    out.text("\nscope\t");
    const int active = g_state.activeScope.load(std::memory_order_acquire);
    out.text(g_state.scope[active], g_state.scopeLength[active]);
    out.text("\n");
    backtrace_full(g_state.symbols, 0, writeFrame, ignoreBacktraceError, &out);
    ::fsync(fd);
    ::close(fd);
}

const char *signalDescription(int signal)
{
    switch (signal) {
    case SIGSEGV: return "Segmentation fault";
    case SIGBUS: return "Bus error";
    case SIGILL: return "Illegal instruction";
    case SIGFPE: return "Arithmetic exception";
    case SIGABRT: return "Aborted";
    default: return "Fatal signal";
    }
}

void qvCrashOnSignal(int signal, siginfo_t *, void *)
{
    if (!g_state.recorded.exchange(true)) {
        writeCrashFile("signal", signalName(signal), signalDescription(signal));
    }
    // Let the default action end the process, so its exit status still tells the signal.
    struct sigaction fallback {};
    fallback.sa_handler = SIG_DFL;
    sigemptyset(&fallback.sa_mask);
    ::sigaction(signal, &fallback, nullptr);
    ::raise(signal);
}

void qvCrashOnTerminate()
{
    if (!g_state.recorded.exchange(true)) {
        // Not a signal handler: reading the exception allocates, which is fine here.
        const ExceptionInfo info = describeException(std::current_exception());
        if (info.type.isEmpty()) {
            writeCrashFile("terminate", "std::terminate", "terminate called without an active exception");
        } else {
            const QByteArray type = info.type.toUtf8();
            const QByteArray message = info.message.left(kMessageCapacity).toUtf8();
            writeCrashFile("terminate", type.constData(), message.constData());
        }
    }
    // The previous handler prints what was thrown and aborts; the abort is not recorded twice.
    if (g_state.previousTerminate) {
        g_state.previousTerminate();
    }
    std::abort();
}

bool storeScope(const QByteArray &scope)
{
    if (std::size_t(scope.size()) >= kScopeCapacity || scope.contains('\n')) {
        return false;
    }
    const int idle = 1 - g_state.activeScope.load(std::memory_order_relaxed);
    std::memcpy(g_state.scope[idle], scope.constData(), std::size_t(scope.size()));
    g_state.scopeLength[idle] = std::size_t(scope.size());
    g_state.activeScope.store(idle, std::memory_order_release);
    return true;
}

// --- reading ------------------------------------------------------------------------

QString unescape(const QByteArray &field)
{
    QByteArray out;
    out.reserve(field.size());
    for (qsizetype i = 0; i < field.size(); ++i) {
        if (field[i] == '\\' && i + 1 < field.size()) {
            const char next = field[++i];
            out += next == 'n' ? '\n' : next == 't' ? '\t' : next;
        } else {
            out += field[i];
        }
    }
    return QString::fromUtf8(out);
}

void applyScope(CrashEvent &event, const QByteArray &scopeText)
{
    const Json scope = Json::parse(scopeText.cbegin(), scopeText.cend(), nullptr, false);
    if (!scope.is_object()) {
        return;
    }
    if (auto user = scope.find("user"); user != scope.end() && user->is_object() && user->contains("id")) {
        CrashUser crashUser{fromStd(user->value("id", std::string())), std::nullopt};
        if (user->contains("email") && (*user)["email"].is_string()) {
            crashUser.email = fromStd((*user)["email"].get<std::string>());
        }
        event.user = std::move(crashUser);
    }
    if (auto tags = scope.find("tags"); tags != scope.end() && tags->is_object()) {
        for (const auto &[key, value] : tags->items()) {
            if (value.is_string()) {
                event.tags[fromStd(key)] = fromStd(value.get<std::string>());
            }
        }
    }
    if (scope.contains("environment") && scope["environment"].is_string()) {
        event.environment = fromStd(scope["environment"].get<std::string>());
    }
    if (scope.contains("release") && scope["release"].is_string()) {
        event.release = fromStd(scope["release"].get<std::string>());
    }
}

} // namespace

std::unique_ptr<NativeCrashHandler> NativeCrashHandler::install(const QString &directory, const QByteArray &scope)
{
    const QByteArray path = QDir::cleanPath(QDir(directory).absolutePath()).toLocal8Bit();
    if (directory.isEmpty() || std::size_t(path.size()) >= kPathCapacity) {
        return nullptr;
    }
    try {
        makePrivateDirectory(directory);
    } catch (const PrivateFileError &) {
        return nullptr;
    }
    bool expected = false;
    if (!g_state.installed.compare_exchange_strong(expected, true)) {
        return nullptr;
    }
    std::memcpy(g_state.directory, path.constData(), std::size_t(path.size()));
    g_state.directory[path.size()] = '\0';
    g_state.scopeLength[0] = g_state.scopeLength[1] = 0;
    storeScope(scope);
    g_state.recorded = false;
    // The symbol reader and the frames of a crash need memory that cannot be taken during
    // the crash: create the reader now, and give signal handlers their own stack so a
    // stack overflow can still be written down.
    if (!g_state.symbols) {
        g_state.symbols = backtrace_create_state(nullptr, 1, ignoreBacktraceError, nullptr);
    }
    g_state.altStack = ::operator new(kAltStackSize);
    stack_t altStack{};
    altStack.ss_sp = g_state.altStack;
    altStack.ss_size = kAltStackSize;
    ::sigaltstack(&altStack, &g_state.previousAltStack);

    struct sigaction action {};
    action.sa_sigaction = qvCrashOnSignal;
    action.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&action.sa_mask);
    for (int signal : kFatalSignals) {
        ::sigaction(signal, &action, &g_state.previous[signal]);
    }
    g_state.previousTerminate = std::set_terminate(qvCrashOnTerminate);
    return std::unique_ptr<NativeCrashHandler>(new NativeCrashHandler);
}

NativeCrashHandler::~NativeCrashHandler()
{
    std::set_terminate(g_state.previousTerminate);
    for (int signal : kFatalSignals) {
        ::sigaction(signal, &g_state.previous[signal], nullptr);
    }
    ::sigaltstack(&g_state.previousAltStack, nullptr);
    ::operator delete(g_state.altStack);
    g_state.altStack = nullptr;
    g_state.installed = false;
}

bool NativeCrashHandler::updateScope(const QByteArray &scope)
{
    return storeScope(scope);
}

std::optional<CrashEvent> readCrashFile(const QByteArray &content)
{
    if (!content.startsWith(kMagic)) {
        return std::nullopt;
    }
    CrashEvent event;
    event.level = CrashLevel::Fatal;
    CrashException exception;
    exception.mechanism.handled = false;
    std::vector<StackFrame> innermostFirst;
    std::vector<QString> symbols; // symbol-table name per frame, parallel to innermostFirst
    const QList<QByteArray> lines = content.mid(qsizetype(std::strlen(kMagic))).split('\n');
    for (const QByteArray &line : lines) {
        const qsizetype tab = line.indexOf('\t');
        if (tab < 0) {
            continue;
        }
        const QByteArray name = line.left(tab);
        const QByteArray rest = line.mid(tab + 1);
        if (name == "kind") {
            exception.mechanism.type = rest == "signal" ? QStringLiteral("signalhandler") : QStringLiteral("terminate");
        } else if (name == "type") {
            exception.type = unescape(rest);
        } else if (name == "message") {
            exception.value = unescape(rest);
        } else if (name == "time") {
            event.timestamp = std::chrono::system_clock::time_point(std::chrono::seconds(rest.toLongLong()));
        } else if (name == "scope") {
            applyScope(event, rest);
        } else if (name == "frame") {
            const QList<QByteArray> parts = rest.split('\t');
            if (parts.size() < 4) {
                continue;
            }
            StackFrame frame;
            frame.instructionAddress = std::uintptr_t(parts[0].toULongLong(nullptr, 16));
            frame.lineno = parts[1].toInt();
            const QString file = unescape(parts[2]);
            const QString relative = sourceRelativePath(file);
            frame.inApp = !relative.isEmpty();
            frame.filename = frame.inApp ? relative : file;
            frame.function = unescape(parts[3]);
            symbols.push_back(parts.size() > 4 ? unescape(parts[4]) : QString());
            innermostFirst.push_back(std::move(frame));
        }
    }
    if (exception.type.isEmpty()) {
        return std::nullopt;
    }
    // The real (not inlined) function of each address is the last frame of that address.
    for (std::size_t i = 0; i < innermostFirst.size(); ++i) {
        const bool lastOfAddress = i + 1 == innermostFirst.size() ||
                                   innermostFirst[i + 1].instructionAddress != innermostFirst[i].instructionAddress;
        if (lastOfAddress && !symbols[i].isEmpty()) {
            innermostFirst[i].function = demangle(symbols[i].toUtf8().constData());
        }
    }
    // The handler's own frames (and the kernel's signal trampoline) say nothing about the crash.
    const auto handler = std::find_if(innermostFirst.rbegin(), innermostFirst.rend(), [](const StackFrame &frame) {
        return frame.function.startsWith(QLatin1StringView("qvCrashOn")) ||
               frame.function.contains(QLatin1StringView("::qvCrashOn"));
    });
    if (handler != innermostFirst.rend()) {
        innermostFirst.erase(innermostFirst.begin(), handler.base());
    }
    while (!innermostFirst.empty() && innermostFirst.front().function == QLatin1StringView("__restore_rt")) {
        innermostFirst.erase(innermostFirst.begin());
    }
    exception.stackTrace = StackTrace(std::vector<StackFrame>(innermostFirst.rbegin(), innermostFirst.rend()));
    event.exceptions.push_back(std::move(exception));
    return event;
}

} // namespace qv::crash
