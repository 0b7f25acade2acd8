#pragma once

// Stand-ins for the transport's collaborators that write what they were asked into one
// shared timeline, so a test can read the route a call took: which child was started,
// what the daemon was asked, where it paused.

#include "packages/updrover/macos/UpdroverKit/mac_install_helper_transport.h"
#include "packages/updrover/macos/UpdroverKit/mac_one_shot_process.h"
#include "packages/updrover/macos/UpdroverKit/mac_privileged_helper.h"
#include "packages/updrover/macos/UpdroverKit/helper_wire/helper_socket_messages.h"
#include "packages/updrover/shared/enum_text.h"

#include <QByteArray>
#include <QCborMap>
#include <QList>
#include <QMap>
#include <QString>
#include <QStringList>

#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <variant>

namespace qv::updroverkit::test {

using ClientCode = MacInstallClientError::Code;

inline const QString identityA = QString(64, u'a');
inline const QString identityB = QString(64, u'b');
inline const QString journalDigest = QString(64, u'c');
inline const QString readyToken = QString(43, u'T');
inline const QString transactionID = QStringLiteral("6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4b");
inline const QString otherTransactionID = QStringLiteral("0a1b2c3d-4e5f-4061-9273-8495a6b7c8d9");

using Timeline = std::shared_ptr<QStringList>;

inline QByteArray reservationReply(const QString &transaction = transactionID, const QString &identity = identityA,
                                   qint64 expires = 1900000000000)
{
    return QStringLiteral(R"({"expiresAtUnixMilliseconds":%1,"helperEndpointIdentitySha256":"%2","journalSha256":"%3",)"
                          R"("protocolVersion":1,"readyToken":"%4","transactionId":"%5"})")
        .arg(expires)
        .arg(identity, journalDigest, readyToken, transaction)
        .toUtf8();
}

inline QByteArray cancellationReply(const QString &transaction = transactionID)
{
    return QStringLiteral(R"({"journalSha256":"%1","protocolVersion":1,"resultCode":"rolledBack",)"
                          R"("transactionId":"%2","verifiedOutcome":"oldTarget"})")
        .arg(journalDigest, transaction)
        .toUtf8();
}

inline QByteArray statusReply(const QString &state = QStringLiteral("complete"),
                              const QString &result = QStringLiteral("complete"), const QString &transaction = transactionID)
{
    return QStringLiteral(R"({"journalSha256":"%1","protocolVersion":1,"resultCode":"%2","state":"%3","transactionId":"%4"})")
        .arg(journalDigest, result, state, transaction)
        .toUtf8();
}

inline QByteArray recoveryReply(const QString &transaction = transactionID)
{
    return QStringLiteral(R"({"journalSha256":"%1","protocolVersion":1,"resultCode":"complete",)"
                          R"("transactionId":"%2","verifiedOutcome":"newTarget"})")
        .arg(journalDigest, transaction)
        .toUtf8();
}

// The expected identity is the one of the file; a process gets `running` unless named.
class FakeAuthenticator final : public MacOneShotEndpointAuthenticating {
public:
    QString authenticate(const QUrl &, std::optional<std::int32_t> processIdentifier) const override
    {
        if (processIdentifier ? failRunning : failFile) {
            throw MacInstallClientError(ClientCode::endpointUnavailable);
        }
        return processIdentifier ? running : file;
    }

    QString file = identityA;
    QString running = identityA;
    bool failFile = false;
    bool failRunning = false;
};

// One scripted child: the frames it answers with, in order (a code where a read fails).
class FakeSession final : public MacOneShotClientSession {
public:
    FakeSession(Timeline timeline, std::deque<std::variant<QByteArray, ClientCode>> replies)
        : _timeline(std::move(timeline)), _replies(std::move(replies))
    {
    }
    std::int32_t processIdentifier() const override { return 4711; }
    void writeFrame(const QByteArray &payload) override
    {
        if (inputClosed) {
            throw MacInstallClientError(ClientCode::invalidReservationResponse);
        }
        written.append(payload);
        _timeline->append(QStringLiteral("write"));
    }
    QByteArray readFrame() override
    {
        _timeline->append(QStringLiteral("read"));
        if (_replies.empty()) {
            throw MacInstallClientError(ClientCode::invalidReservationResponse);
        }
        auto reply = _replies.front();
        _replies.pop_front();
        if (const auto *code = std::get_if<ClientCode>(&reply)) {
            throw MacInstallClientError(*code);
        }
        return std::get<QByteArray>(reply);
    }
    void closeInput() override
    {
        if (!inputClosed) {
            _timeline->append(QStringLiteral("closeInput"));
        }
        inputClosed = true;
    }

    QByteArrayList written;
    bool inputClosed = false;

private:
    Timeline _timeline;
    std::deque<std::variant<QByteArray, ClientCode>> _replies;
};

class FakeLauncher final : public MacOneShotProcessLaunching {
public:
    explicit FakeLauncher(Timeline timeline) : _timeline(std::move(timeline)) {}

    std::shared_ptr<MacOneShotClientSession> launch(const QUrl &, const QStringList &arguments) const override
    {
        _timeline->append(QStringLiteral("launch ") + arguments.join(u' '));
        if (sessions.empty()) {
            throw MacInstallClientError(ClientCode::endpointUnavailable);
        }
        auto session = sessions.front();
        sessions.pop_front();
        return session;
    }

    // The next child to start; none left means the start fails.
    std::shared_ptr<FakeSession> add(std::deque<std::variant<QByteArray, ClientCode>> replies)
    {
        auto session = std::make_shared<FakeSession>(_timeline, std::move(replies));
        sessions.push_back(session);
        return session;
    }

    mutable std::deque<std::shared_ptr<FakeSession>> sessions;

private:
    Timeline _timeline;
};

class FakeInstaller final : public MacPrivilegedHelperInstalling {
public:
    explicit FakeInstaller(Timeline timeline) : _timeline(std::move(timeline)) {}
    void install() override
    {
        _timeline->append(QStringLiteral("install"));
        if (!failures.empty()) {
            const ClientCode code = failures.front();
            failures.pop_front();
            throw MacInstallClientError(code);
        }
    }
    std::deque<ClientCode> failures;

private:
    Timeline _timeline;
};

// The daemon: what "health", the endpoint validation and each operation answer.
class FakeExchange final : public MacPrivilegedXPCExchanging {
public:
    using Reply = MacInstallOperationOutcome<MacPrivilegedXPCResponse>;
    using Health = MacInstallOperationOutcome<QCborMap>;

    explicit FakeExchange(Timeline timeline) : _timeline(std::move(timeline)) {}

    static Health healthy(const QString &identity = identityA)
    {
        QCborMap reply;
        reply.insert(wire::socket_keys::ok, true);
        reply.insert(wire::socket_keys::protocolVersion, 1);
        reply.insert(wire::socket_keys::helperEndpointIdentity, identity);
        return Health::success(reply);
    }
    static Reply answer(const QByteArray &payload, const QString &identity = identityA)
    {
        return Reply::success({payload, identity});
    }

    MacInstallOperationOutcome<QString> validateEndpoint() override
    {
        _timeline->append(QStringLiteral("validate"));
        return validation;
    }
    Reply exchange(const QString &operation, const QByteArray &payload) override
    {
        _timeline->append(QStringLiteral("exchange ") + operation);
        payloads.append(payload);
        auto &queue = replies[operation];
        if (queue.empty()) {
            return Reply::endpointUnavailable();
        }
        Reply reply = queue.front();
        if (queue.size() > 1) {
            queue.pop_front();
        }
        return reply;
    }
    Health send(const QString &operation, const std::optional<QByteArray> &) override
    {
        _timeline->append(QStringLiteral("send ") + operation);
        if (health.empty()) {
            return Health::endpointUnavailable();
        }
        Health reply = health.front();
        if (health.size() > 1) {
            health.pop_front();
        }
        return reply;
    }

    MacInstallOperationOutcome<QString> validation = MacInstallOperationOutcome<QString>::success(identityA);
    // The last entry repeats.
    std::deque<Health> health{healthy()};
    QMap<QString, std::deque<Reply>> replies;
    QByteArrayList payloads;

private:
    Timeline _timeline;
};

// How a call ended: "ok" or the client error's case name.
inline QString clientOutcome(const std::function<void()> &call)
{
    try {
        call();
    } catch (const MacInstallClientError &error) {
        return updrover::shared::enumName(error.code());
    }
    return QStringLiteral("ok");
}

template <typename T>
QString outcomeName(const MacInstallOperationOutcome<T> &outcome)
{
    using Case = typename MacInstallOperationOutcome<T>::Case;
    switch (outcome.kind()) {
    case Case::success:
        return QStringLiteral("success");
    case Case::endpointUnavailable:
        return QStringLiteral("endpointUnavailable");
    case Case::privilegedHelperApprovalRequired:
        return QStringLiteral("privilegedHelperApprovalRequired");
    case Case::invalidResponse:
        return QStringLiteral("invalidResponse");
    }
    return {};
}

} // namespace qv::updroverkit::test
