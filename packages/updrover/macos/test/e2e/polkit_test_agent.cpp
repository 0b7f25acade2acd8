/*
 * Puts an object on the system bus that polkit can question, and plays the administrator's part by
 * timer instead of by dialog. The constructor registers that object, speakFor names it to polkit
 * for a process, and polkit's calls then arrive at the endpoint, which hands them to begin or
 * cancel. The cookies in _waiting tie these together: begin adds one, and cancelling, dismissing
 * or answering removes it. Delayed answers come from a timer, so the thread must run its event
 * loop.
 */
#include "packages/updrover/macos/test/e2e/polkit_test_agent.h"

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMetaType>
#include <QDBusVirtualObject>
#include <QFile>
#include <QTimer>
#include <QVariantMap>

namespace {

// polkit's subjects and identities: a kind ("unix-process", "unix-user") and its details.
struct PolkitSubject {
    QString kind;
    QVariantMap details;
};

} // namespace

// QtDBus carries the struct inside a QVariant, which needs this declaration. It has to stand at
// global scope, so the unnamed namespace closes before it and opens again after.
Q_DECLARE_METATYPE(PolkitSubject)

namespace {

// Gives the D-Bus type (sa{sv}): a string, then a map of variants. The reading operator must take
// the fields in this same order.
QDBusArgument &operator<<(QDBusArgument &argument, const PolkitSubject &subject)
{
    argument.beginStructure();
    argument << subject.kind << subject.details;
    argument.endStructure();
    return argument;
}

const QDBusArgument &operator>>(const QDBusArgument &argument, PolkitSubject &subject)
{
    argument.beginStructure();
    argument >> subject.kind >> subject.details;
    argument.endStructure();
    return argument;
}

const QString kAgentPath = QStringLiteral("/org/quorvane/test/PolkitAgent");
const QString kAgentInterface = QStringLiteral("org.freedesktop.PolicyKit1.AuthenticationAgent");
const QString kAuthority = QStringLiteral("org.freedesktop.PolicyKit1");
const QString kAuthorityPath = QStringLiteral("/org/freedesktop/PolicyKit1/Authority");
const QString kAuthorityInterface = QStringLiteral("org.freedesktop.PolicyKit1.Authority");

// The process's start time as polkit reads it: field 22 of /proc/<pid>/stat, in clock
// ticks since boot; 0 when the process is gone.
quint64 startTimeOf(qint64 pid)
{
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly)) {
        return 0;
    }
    const QByteArray text = stat.readAll();
    // The command name in parentheses may itself hold spaces and ")", as in "42 (a) b) S 1", so
    // only the last ")" ends it reliably.
    const qsizetype close = text.lastIndexOf(')');
    if (close < 0) {
        return 0;
    }
    // After ") " come the fields from the third on: the start time is the 20th of them.
    const QList<QByteArray> fields = text.mid(close + 2).split(' ');
    // Index 0 is field 3, so index 19 is field 22. A shorter line gives 0, which callers take as
    // no process.
    return fields.size() > 19 ? fields.at(19).toULongLong() : 0;
}

} // namespace

namespace qv::test {

// The agent's object on the bus: polkit calls it by path and interface.
class PolkitTestAgent::Endpoint final : public QDBusVirtualObject {
public:
    explicit Endpoint(PolkitTestAgent &agent) : _agent(agent) {}

    QString introspect(const QString &) const override
    {
        // Argument positions count from 0: begin and answer read the message at 1, the cookie at 4
        // and the identities at 5.
        return QStringLiteral("<interface name=\"org.freedesktop.PolicyKit1.AuthenticationAgent\">"
                              "<method name=\"BeginAuthentication\"><arg type=\"s\" direction=\"in\"/>"
                              "<arg type=\"s\" direction=\"in\"/><arg type=\"s\" direction=\"in\"/>"
                              "<arg type=\"a{ss}\" direction=\"in\"/><arg type=\"s\" direction=\"in\"/>"
                              "<arg type=\"a(sa{sv})\" direction=\"in\"/></method>"
                              "<method name=\"CancelAuthentication\"><arg type=\"s\" direction=\"in\"/></method>"
                              "</interface>");
    }

    bool handleMessage(const QDBusMessage &message, const QDBusConnection &) override
    {
        if (message.interface() != kAgentInterface) {
            return false;
        }
        if (message.member() == u"BeginAuthentication") {
            // Answered later: the reply goes out once the administrator "decided".
            message.setDelayedReply(true);
            _agent.begin(message);
            return true;
        }
        if (message.member() == u"CancelAuthentication") {
            _agent.cancel(message);
            return true;
        }
        return false;
    }

private:
    PolkitTestAgent &_agent;
};

PolkitTestAgent::PolkitTestAgent() : _endpoint(std::make_unique<Endpoint>(*this))
{
    // Must come before speakFor or answer puts a PolkitSubject into a message, since QtDBus cannot
    // marshal an unregistered type.
    qDBusRegisterMetaType<PolkitSubject>();
    qDBusRegisterMetaType<QList<PolkitSubject>>();
    QDBusConnection bus = QDBusConnection::systemBus();
    _registered = bus.isConnected() && bus.registerVirtualObject(kAgentPath, _endpoint.get());
}

PolkitTestAgent::~PolkitTestAgent()
{
    QDBusConnection bus = QDBusConnection::systemBus();
    if (_registered) {
        // The bus holds a plain pointer to the endpoint, which is destroyed only after this body.
        bus.unregisterObject(kAgentPath);
    }
}

bool PolkitTestAgent::connected() const
{
    return _registered;
}

bool PolkitTestAgent::speakFor(qint64 pid)
{
    // Makes repeated calls cheap, as from a polling timer. Only successes are remembered, so a
    // failed process is tried again at the next call.
    if (_processes.contains(pid)) {
        return true;
    }
    const quint64 started = startTimeOf(pid);
    if (started == 0) {
        return false;
    }
    // The start time tells this process from a later one with the same pid. The exact integer
    // types matter, because each variant carries its own D-Bus type.
    PolkitSubject subject{QStringLiteral("unix-process"),
                          {{QStringLiteral("pid"), QVariant::fromValue(quint32(pid))},
                           {QStringLiteral("start-time"), QVariant::fromValue(quint64(started))}}};
    QDBusMessage call = QDBusMessage::createMethodCall(kAuthority, kAuthorityPath, kAuthorityInterface,
                                                       QStringLiteral("RegisterAuthenticationAgent"));
    call << QVariant::fromValue(subject) << QStringLiteral("en_US.UTF-8") << kAgentPath;
    // Waits up to ten seconds without running the event loop. A timeout also comes back as an
    // error message and ends up in _lastError.
    const QDBusMessage reply = QDBusConnection::systemBus().call(call, QDBus::Block, 10000);
    if (reply.type() != QDBusMessage::ReplyMessage) {
        _lastError = reply.errorName() + u' ' + reply.errorMessage();
        return false;
    }
    _processes.insert(pid);
    return true;
}

void PolkitTestAgent::answerWith(Answer answer, std::chrono::milliseconds delay)
{
    _answer = answer;
    _delay = delay;
}

void PolkitTestAgent::begin(const QDBusMessage &message)
{
    ++_questions;
    const QList<QVariant> arguments = message.arguments();
    _lastMessage = arguments.value(1).toString();
    const QString cookie = arguments.value(4).toString();
    _waiting.append(cookie);
    // Answer and delay are fixed here, so a later answerWith leaves this question alone. Even a
    // zero delay goes through the event loop, and with this as context the timer never fires on a
    // destroyed agent.
    QTimer::singleShot(_delay, this, [this, message, answer = _answer] {
        if (!_waiting.contains(message.arguments().value(4).toString())) {
            return; // polkit cancelled the question meanwhile
        }
        if (answer == Answer::dismiss) {
            _waiting.removeAll(message.arguments().value(4).toString());
            // polkit takes this error name as a dismissal by the user, unlike the Failed that
            // answer sends.
            QDBusConnection::systemBus().send(message.createErrorReply(
                QStringLiteral("org.freedesktop.PolicyKit1.Error.Cancelled"), QStringLiteral("Dismissed by the test.")));
            return;
        }
        // The captured value named answer hides the method, hence the explicit this.
        this->answer(message);
    });
}

void PolkitTestAgent::answer(const QDBusMessage &message)
{
    const QList<QVariant> arguments = message.arguments();
    const QString cookie = arguments.value(4).toString();
    _waiting.removeAll(cookie);
    // Any identity polkit offered will do: the test's agent stands for every administrator.
    QList<PolkitSubject> identities;
    qvariant_cast<QDBusArgument>(arguments.value(5)) >> identities;
    if (identities.isEmpty()) {
        _lastError = QStringLiteral("polkit offered no administrator");
        QDBusConnection::systemBus().send(message.createErrorReply(QStringLiteral("org.freedesktop.PolicyKit1.Error.Failed"),
                                                                   _lastError));
        return;
    }
    // What polkit's own agent helper says once the administrator's password held: as root,
    // for the question's cookie and the administrator who answered.
    QDBusMessage response = QDBusMessage::createMethodCall(kAuthority, kAuthorityPath, kAuthorityInterface,
                                                           QStringLiteral("AuthenticationAgentResponse2"));
    response << QVariant::fromValue(quint32(0)) << cookie << QVariant::fromValue(identities.first());
    // Has to finish before the reply below: polkit decides when BeginAuthentication returns, and
    // the reply alone authorises nothing. A failure is only noted, and the question still gets its
    // reply.
    const QDBusMessage confirmed = QDBusConnection::systemBus().call(response, QDBus::Block, 10000);
    if (confirmed.type() != QDBusMessage::ReplyMessage) {
        _lastError = confirmed.errorName() + u' ' + confirmed.errorMessage();
    }
    QDBusConnection::systemBus().send(message.createReply());
}

void PolkitTestAgent::cancel(const QDBusMessage &message)
{
    // Here the cookie is the first argument, not the fifth. With it gone, the pending timer in
    // begin returns without answering.
    _waiting.removeAll(message.arguments().value(0).toString());
    QDBusConnection::systemBus().send(message.createReply());
}

} // namespace qv::test
