#include "fake_accessible_desktop.h"

#include "platform/accessibility/real/atspi_replies.h"

#include <QDBusArgument>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QDBusVariant>

namespace {

struct Reference {
    QString service;
    QDBusObjectPath path;
};

QDBusArgument &operator<<(QDBusArgument &argument, const Reference &reference)
{
    argument.beginStructure();
    argument << reference.service << reference.path;
    argument.endStructure();
    return argument;
}

const QDBusArgument &operator>>(const QDBusArgument &argument, Reference &reference)
{
    argument.beginStructure();
    argument >> reference.service >> reference.path;
    argument.endStructure();
    return argument;
}

} // namespace

Q_DECLARE_METATYPE(Reference)

namespace qv::test {

namespace {

const QString kWindow = QStringLiteral("/org/a11y/atspi/accessible/window");
const QString kEntry = QStringLiteral("/org/a11y/atspi/accessible/entry");

// Role numbers of the bus's protocol.
constexpr uint kRoleApplication = 75;
constexpr uint kRoleFrame = 23;
constexpr uint kRoleEntry = 79;

void registerTypes()
{
    static const bool registered = [] {
        qDBusRegisterMetaType<Reference>();
        qDBusRegisterMetaType<QList<Reference>>();
        return true;
    }();
    Q_UNUSED(registered);
}

QVariant references(const QString &service, const QStringList &paths)
{
    QList<Reference> references;
    for (const QString &path : paths) {
        references.append({service, QDBusObjectPath(path)});
    }
    return QVariant::fromValue(references);
}

QVariant states(std::initializer_list<int> set)
{
    QList<uint> words{0, 0};
    for (int state : set) {
        words[state / 32] |= 1u << (state % 32);
    }
    return QVariant::fromValue(words);
}

} // namespace

FakeAccessibleApplication::FakeAccessibleApplication(QDBusConnection connection, Field field, bool silent)
    : _connection(std::move(connection))
    , _field(std::move(field))
    , _silent(silent)
{
    registerTypes();
    _connection.registerVirtualObject(QStringLiteral("/org/a11y/atspi/accessible"), this, QDBusConnection::SubPath);
}

QString FakeAccessibleApplication::introspect(const QString &) const
{
    return {};
}

bool FakeAccessibleApplication::handleMessage(const QDBusMessage &message, const QDBusConnection &connection)
{
    const QString path = message.path();
    const QString member = message.member();
    asked << path + u' ' + member;
    if (onAsked) {
        onAsked(asked.last());
    }
    if (_silent) {
        return true; // never answered
    }
    using namespace platform::atspi;
    const QString self = connection.baseService();
    const QList<QVariant> arguments = message.arguments();
    QList<QVariant> reply;
    if (member == u"GetChildren") {
        reply << references(self, path == kAccessibleRoot ? QStringList{kWindow}
                                  : path == kWindow    ? QStringList{kEntry}
                                                       : QStringList{});
    } else if (member == u"GetState") {
        reply << (path == kWindow  ? states({kStateActive, kStateShowing})
                  : path == kEntry ? states({kStateFocused, kStateShowing})
                                   : states({}));
    } else if (member == u"GetRole") {
        reply << (path == kEntry ? kRoleEntry : path == kWindow ? kRoleFrame : kRoleApplication);
    } else if (member == u"GetInterfaces") {
        QStringList interfaces{QStringLiteral("org.a11y.atspi.Accessible")};
        if (path == kEntry) {
            interfaces << QStringLiteral("org.a11y.atspi.Text");
        }
        reply << interfaces;
    } else if (member == u"Get" && arguments.size() == 2) {
        const QString property = arguments.at(1).toString();
        const int value = property == u"CharacterCount" ? int(_field.text.size())
                        : property == u"CaretOffset"    ? _field.selectionEnd
                                                        : -1;
        if (path != kEntry || value < 0) {
            connection.send(message.createErrorReply(QDBusError::UnknownProperty, property));
            return true;
        }
        reply << QVariant::fromValue(QDBusVariant(value));
    } else if (member == u"GetNSelections") {
        reply << (_field.selectionEnd > _field.selectionStart ? 1 : 0);
    } else if (member == u"GetSelection") {
        reply << _field.selectionStart << _field.selectionEnd;
    } else if (member == u"GetText" && arguments.size() == 2) {
        const int start = arguments.at(0).toInt();
        const int end = arguments.at(1).toInt();
        reply << _field.text.mid(start, end - start); // the texts here are one unit a character
    } else {
        connection.send(message.createErrorReply(QDBusError::UnknownMethod, member));
        return true;
    }
    connection.send(message.createReply(reply));
    return true;
}

FakeAccessibilityRegistry::FakeAccessibilityRegistry(QDBusConnection connection, QStringList applications)
    : _connection(std::move(connection))
    , _applications(std::move(applications))
{
    registerTypes();
    _connection.registerService(QStringLiteral("org.a11y.atspi.Registry"));
    _connection.registerVirtualObject(kAccessibleRoot, this);
}

QString FakeAccessibilityRegistry::introspect(const QString &) const
{
    return {};
}

bool FakeAccessibilityRegistry::handleMessage(const QDBusMessage &message, const QDBusConnection &connection)
{
    if (message.member() != u"GetChildren") {
        connection.send(message.createErrorReply(QDBusError::UnknownMethod, message.member()));
        return true;
    }
    QList<Reference> references;
    for (const QString &application : _applications) {
        references.append({application, QDBusObjectPath(kAccessibleRoot)});
    }
    connection.send(message.createReply(QVariant::fromValue(references)));
    return true;
}

} // namespace qv::test
