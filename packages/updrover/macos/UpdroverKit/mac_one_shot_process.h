#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <QUrl>
#include <QVariantMap>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

namespace qv::platform {
class CodeSigning;
class ProcessInfo;
} // namespace qv::platform

namespace qv::updroverkit {

// The modes the install helper is started in as a child: a prepare that needs no daemon,
// later followed by one commit or cancellation; or one status exchange after a relaunch.
inline constexpr QStringView oneShotServiceArgument = u"--one-shot-service";
inline constexpr QStringView oneShotRecoveryArgument = u"--one-shot-recovery";

// An open exchange with one child helper: length frames of JSON on its standard input
// and output. Used by one thread at a time.
class MacOneShotClientSession {
public:
    virtual ~MacOneShotClientSession() = default;

    // The child, as the transport authenticates it.
    virtual std::int32_t processIdentifier() const = 0;
    // One frame of 1 to 1,048,576 bytes. invalidReservationResponse for another size, once
    // the input is closed, or when the child no longer reads; endpointUnavailable when the
    // child does not take the bytes in time.
    virtual void writeFrame(const QByteArray &payload) = 0;
    // One frame. invalidReservationResponse when the output ends early or the header is
    // out of range; endpointUnavailable when the child does not answer in time.
    virtual QByteArray readFrame() = 0;
    // Closes the child's standard input; only the first call does anything.
    virtual void closeInput() = 0;
};

// Starts a child helper.
class MacOneShotProcessLaunching {
public:
    virtual ~MacOneShotProcessLaunching() = default;
    // endpointUnavailable when the child cannot be started.
    virtual std::shared_ptr<MacOneShotClientSession> launch(const QUrl &executableURL, const QStringList &arguments) const = 0;
};

// Starts the helper as a real child process with two pipes: the child inherits only its
// standard input (a pipe), standard output (a pipe) and the application's standard error,
// plus the application's environment and working folder. No read or write waits longer
// than `exchangeTimeout`; a child that lets it pass ends the exchange as
// endpointUnavailable. A child is never stopped; once it has ended, it is reaped by its
// session, or by a later launch when the session was released first.
class ProcessMacOneShotProcessLauncher final : public MacOneShotProcessLaunching {
public:
    static constexpr std::chrono::milliseconds defaultExchangeTimeout{120'000};

    explicit ProcessMacOneShotProcessLauncher(std::chrono::milliseconds exchangeTimeout = defaultExchangeTimeout);

    std::shared_ptr<MacOneShotClientSession> launch(const QUrl &executableURL, const QStringList &arguments) const override;

    std::chrono::milliseconds exchangeTimeout() const { return _exchangeTimeout; }

private:
    std::chrono::milliseconds _exchangeTimeout;
};

// Establishes that an executable, and optionally a running process, is the genuine
// install helper, and gives its endpoint identity: the SHA-256 of the executable file.
class MacOneShotEndpointAuthenticating {
public:
    virtual ~MacOneShotEndpointAuthenticating() = default;
    // endpointUnavailable for any failure.
    virtual QString authenticate(const QUrl &executableURL, std::optional<std::int32_t> processIdentifier) const = 0;
};

// Over the system's code signing and process facts, configured by the application's
// information dictionary ("UpdroverInstallHelperServiceID", which is also the helper's
// signing identifier, and "UpdroverInstallHelperRequirement"). With a process, the
// process must run that very file (its executable path, links resolved) and satisfy the
// requirement while running.
class SystemMacOneShotEndpointAuthenticator final : public MacOneShotEndpointAuthenticating {
public:
    SystemMacOneShotEndpointAuthenticator(QVariantMap infoDictionary, std::shared_ptr<const platform::CodeSigning> codeSigning,
                                          std::shared_ptr<const platform::ProcessInfo> processes);

    QString authenticate(const QUrl &executableURL, std::optional<std::int32_t> processIdentifier) const override;

    const QVariantMap &infoDictionary() const { return _infoDictionary; }

private:
    QVariantMap _infoDictionary;
    std::shared_ptr<const platform::CodeSigning> _codeSigning;
    std::shared_ptr<const platform::ProcessInfo> _processes;
};

} // namespace qv::updroverkit
