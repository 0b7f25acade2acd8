/*
 * Walks another program's accessible tree over D-Bus and drives its interface through it for
 * tests. The constructor asks the session bus for the accessibility bus address and keeps one
 * connection there, which the remote queries share; without it they come back empty instead of
 * failing loudly. A caller gets an application's root by process id, then passes it to the tree
 * walks, whose elements are snapshots holding a bus name and object path for later presses or
 * queries. Two free functions build on this: one posts the login form over HTTP, the other repeats
 * read, press and wait until a wanted element shows.
 */
#include "apps/desktop/native/test/accessibility_reader.h"

#include "platform/accessibility/real/atspi_replies.h"
#include "testkit/testkit.h"

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusVariant>
#include <QDeadlineTimer>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QStringList>
#include <QUrl>
#include <QUrlQuery>

namespace {

using namespace std::chrono_literals;
namespace atspi = qv::platform::atspi;

// Numbers from AT-SPI's own enumerations. A state number is a bit position in the element's state
// words: 4 is bit 4 of the first word, mask 0x10. A role number is compared as it stands.
constexpr int kAtspiStateChecked = 4;
constexpr uint kAtspiRoleCheckBox = 7;
const QString kAccessibleInterface = QStringLiteral("org.a11y.atspi.Accessible");
// Qt keeps connections by name for the whole process, and connecting under a name in use gives
// back the existing connection. These names therefore suit one reader at a time.
const QString kReaderConnection = QStringLiteral("test-accessibility-reader");
const QString kSessionConnection = QStringLiteral("test-accessibility-reader-session");

} // namespace

AccessibilityReader::AccessibilityReader()
{
    // The session bus by its address, on a connection of the reader's own: a test acting
    // as the session's user (root with that user's effective ids) gets no session bus
    // from libdbus, which then takes nothing from the environment.
    QDBusConnection session = QDBusConnection::connectToBus(qEnvironmentVariable("DBUS_SESSION_BUS_ADDRESS"),
                                                            kSessionConnection);
    // The accessibility bus is a separate bus, and its address is the single string this call
    // returns. The call blocks for up to 10 seconds.
    const QDBusMessage reply = session.call(QDBusMessage::createMethodCall(QStringLiteral("org.a11y.Bus"), QStringLiteral("/org/a11y/bus"),
                                                                           QStringLiteral("org.a11y.Bus"), QStringLiteral("GetAddress")),
                                            QDBus::Block, 10000);
    // On an error or a timeout _bus stays null, so connected() is false and call() returns nullopt
    // without touching a bus.
    if (reply.type() == QDBusMessage::ReplyMessage && !reply.arguments().isEmpty()) {
        _bus = std::make_unique<QDBusConnection>(QDBusConnection::connectToBus(reply.arguments().at(0).toString(), kReaderConnection));
    }
    // The session bus is needed just for the address. This frees the name; the connection itself
    // closes once the local handle goes too, at the end of the constructor.
    QDBusConnection::disconnectFromBus(kSessionConnection);
}

AccessibilityReader::~AccessibilityReader()
{
    // The handle goes first: Qt keeps a connection open while a QDBusConnection still refers to
    // it, so disconnecting by name alone would not close it.
    _bus.reset();
    QDBusConnection::disconnectFromBus(kReaderConnection);
}

bool AccessibilityReader::connected() const
{
    return _bus && _bus->isConnected();
}

// Finds the application by asking the bus daemon for the process behind each connection. Returns
// nullopt when nothing matches yet, so a test that has just started the program can ask again.
std::optional<UiElement> AccessibilityReader::application(qint64 pid) const
{
    const auto names = call(QStringLiteral("org.freedesktop.DBus"), QStringLiteral("/org/freedesktop/DBus"),
                            QStringLiteral("org.freedesktop.DBus"), QStringLiteral("ListNames"));
    if (!names || names->isEmpty()) {
        return std::nullopt;
    }
    for (const QString &name : names->at(0).toStringList()) {
        // Each connection has a unique name such as ":1.5"; well-known names are further names for
        // the same connections and would only repeat the work.
        if (!name.startsWith(u':')) {
            continue;
        }
        const auto owner = call(QStringLiteral("org.freedesktop.DBus"), QStringLiteral("/org/freedesktop/DBus"),
                                QStringLiteral("org.freedesktop.DBus"), QStringLiteral("GetConnectionUnixProcessID"), {name});
        // A connection may close between ListNames and this query; the call then fails and the
        // name is passed over.
        if (owner && !owner->isEmpty() && owner->at(0).toLongLong() == pid) {
            const UiElement root{name, QStringLiteral("/org/a11y/atspi/accessible/root"), {}, {}, 0, {}};
            // A process can hold several connections to the bus. Only one that answers GetChildren
            // at the root path is taken as its accessible tree; otherwise the search goes on.
            if (call(root.service, root.path, kAccessibleInterface, QStringLiteral("GetChildren"))) {
                return root;
            }
        }
    }
    return std::nullopt;
}

// Depth-first walk with an explicit stack. The state is asked for first, so a hidden element costs
// one call rather than the five a showing one takes. The root is walked through but neither tested
// nor listed.
std::vector<UiElement> AccessibilityReader::showing(const UiElement &root) const
{
    std::vector<UiElement> found;
    std::vector<UiElement> pending{root};
    // The limit counts elements found, not visited, and ends the walk with what it has so far.
    while (!pending.empty() && found.size() < 5000) {
        UiElement element = pending.back();
        pending.pop_back();
        if (element.path != root.path) {
            element.states = stateWords(element);
            if (!atspi::hasState(element.states, atspi::kStateShowing)) {
                // Leaves out the whole subtree, since the children are fetched further down: a
                // showing element under one that isn't showing is not found.
                continue;
            }
            element.name = property(element, QStringLiteral("Name"), kAccessibleInterface).toString();
            element.description = property(element, QStringLiteral("Description"), kAccessibleInterface).toString();
            // When GetRole fails the role stays 0 and the element is still listed.
            if (const auto role = call(element.service, element.path, kAccessibleInterface, QStringLiteral("GetRole"));
                role && !role->isEmpty()) {
                element.role = role->at(0).toUInt();
            }
            found.push_back(element);
        }
        const std::vector<UiElement> children = childrenOf(element);
        // Pushed in reverse because the stack is popped from the back. For children A and B it
        // holds B, A; A comes off first, and its own children go on top of B, which gives document
        // order.
        pending.insert(pending.end(), children.rbegin(), children.rend());
    }
    return found;
}

// Walks the whole tree anew on every call and takes the first match in that order. With contains
// set, an empty name matches the first element showing.
std::optional<UiElement> AccessibilityReader::find(const UiElement &root, const QString &name, bool contains) const
{
    for (const UiElement &element : showing(root)) {
        if (contains ? element.name.contains(name) : element.name == name) {
            return element;
        }
    }
    return std::nullopt;
}

// Gives each element as its name and role number, so a check box named "Terms" reads "Terms(7)".
std::string AccessibilityReader::describe(const UiElement &root) const
{
    QStringList names;
    for (const UiElement &element : showing(root)) {
        names << QStringLiteral("%1(%2)").arg(element.name).arg(element.role);
    }
    return names.join(QStringLiteral(", ")).toStdString();
}

bool AccessibilityReader::press(const UiElement &element) const
{
    // An element without the Action interface, or a failed query, gives an invalid QVariant, which
    // toInt() turns into 0.
    const auto count = property(element, QStringLiteral("NActions"), QStringLiteral("org.a11y.atspi.Action"));
    if (count.toInt() < 1) {
        return false;
    }
    const auto done = call(element.service, element.path, QStringLiteral("org.a11y.atspi.Action"), QStringLiteral("DoAction"), {0});
    // True only if the application itself answers that it did the action; a reply that arrives but
    // says false counts as not pressed.
    return done && !done->isEmpty() && done->at(0).toBool();
}

QStringList AccessibilityReader::actionNames(const UiElement &element) const
{
    QStringList names;
    const int count = property(element, QStringLiteral("NActions"), QStringLiteral("org.a11y.atspi.Action")).toInt();
    // The cap bounds the number of blocking calls whatever count the application reports. A name
    // that can't be read is left out, so a position in the result need not equal the action's
    // index.
    for (int i = 0; i < count && i < 16; ++i) {
        if (const auto name = call(element.service, element.path, QStringLiteral("org.a11y.atspi.Action"),
                                   QStringLiteral("GetName"), {i});
            name && !name->isEmpty()) {
            names << name->at(0).toString();
        }
    }
    return names;
}

QRect AccessibilityReader::extents(const UiElement &element) const
{
    // The argument is AT-SPI's coordinate type, 0 for screen coordinates. It must be unsigned,
    // because D-Bus matches arguments by exact type and a plain int would go out as a signed one.
    const auto reply = call(element.service, element.path, QStringLiteral("org.a11y.atspi.Component"),
                            QStringLiteral("GetExtents"), {uint(0)});
    if (!reply || reply->isEmpty()) {
        return {};
    }
    // The reply is one structure of four integers. QtDBus hands over such a structure undecoded,
    // so it is opened and read field by field, in the order sent.
    const QDBusArgument argument = reply->at(0).value<QDBusArgument>();
    int x = 0, y = 0, width = 0, height = 0;
    argument.beginStructure();
    argument >> x >> y >> width >> height;
    argument.endStructure();
    return {x, y, width, height};
}

// The remote queries go through here. An error reply, a timeout and a missing connection all
// become nullopt, while a reply without arguments is an empty list; callers therefore check for
// both before reading the first argument.
std::optional<QList<QVariant>> AccessibilityReader::call(const QString &service, const QString &path, const QString &interface,
                                                         const QString &method, const QList<QVariant> &arguments) const
{
    if (!connected()) {
        return std::nullopt;
    }
    QDBusMessage message = QDBusMessage::createMethodCall(service, path, interface, method);
    message.setArguments(arguments);
    // Blocks without running the caller's event loop, so the application read must answer from
    // another process or thread.
    const QDBusMessage reply = _bus->call(message, QDBus::Block, 10000);
    if (reply.type() != QDBusMessage::ReplyMessage) {
        return std::nullopt;
    }
    return reply.arguments();
}

std::optional<QString> AccessibilityReader::focusedText(const UiElement &root) const
{
    // Every element, showing or not: GTK 4 marks nothing below a window showing.
    const QString text = QStringLiteral("org.a11y.atspi.Text");
    std::vector<UiElement> pending{root};
    // Here the limit counts visited elements, the root included, as nothing is collected.
    for (int visited = 0; !pending.empty() && visited < 5000; ++visited) {
        const UiElement element = pending.back();
        pending.pop_back();
        if (element.path != root.path && atspi::hasState(stateWords(element), atspi::kStateFocused)) {
            // Asked through call() rather than property() so that a failed query, as from an
            // element without text, stays distinct from a count of 0. A focused element with empty
            // text returns an empty string, not nullopt.
            const auto length = call(element.service, element.path, QStringLiteral("org.freedesktop.DBus.Properties"),
                                     QStringLiteral("Get"), {text, QStringLiteral("CharacterCount")});
            if (length && !length->isEmpty()) {
                const int count = atspi::propertyValue(length->at(0)).toInt();
                // The end offset is exclusive: a count of 5 asks for characters 0 to 4.
                if (const auto whole = call(element.service, element.path, text, QStringLiteral("GetText"), {0, count});
                    whole && !whole->isEmpty()) {
                    return whole->at(0).toString();
                }
            }
        }
        // Also reached when a focused element yields no text, so a text element further down can
        // still be the answer.
        const std::vector<UiElement> children = childrenOf(element);
        pending.insert(pending.end(), children.rbegin(), children.rend());
    }
    return std::nullopt;
}

QVariant AccessibilityReader::property(const UiElement &element, const QString &name, const QString &interface) const
{
    const auto reply = call(element.service, element.path, QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("Get"),
                            {interface, name});
    if (!reply || reply->isEmpty()) {
        return {};
    }
    // Properties.Get wraps its result in a D-Bus variant, which is taken off here so that callers
    // can convert the value directly.
    return atspi::propertyValue(reply->at(0));
}

QList<uint> AccessibilityReader::stateWords(const UiElement &element) const
{
    const auto reply = call(element.service, element.path, kAccessibleInterface, QStringLiteral("GetState"));
    if (!reply || reply->isEmpty()) {
        // A failed call gives no state words, so the element's states are simply unknown to the
        // caller.
        return {};
    }
    return atspi::stateWords(reply->at(0));
}

std::vector<UiElement> AccessibilityReader::childrenOf(const UiElement &element) const
{
    std::vector<UiElement> children;
    const auto reply = call(element.service, element.path, kAccessibleInterface, QStringLiteral("GetChildren"));
    if (!reply || reply->isEmpty()) {
        return children;
    }
    for (const atspi::ObjectReference &child : atspi::objectReferences(reply->at(0))) {
        // AT-SPI uses a null path for a reference to no object, which could not be queried. Each
        // child keeps its own service, as an accessible child can live on another connection than
        // its parent.
        if (child.path != QLatin1StringView(atspi::kNullPath)) {
            children.push_back({child.service, child.path, {}, 0, {}});
        }
    }
    return children;
}

bool signInThroughTheLoginPage(const QUrl &loginAddress)
{
    QNetworkAccessManager network;
    // The redirect must not be followed automatically: its target is read from the first reply
    // below and then fetched as a separate GET.
    network.setRedirectPolicy(QNetworkRequest::ManualRedirectPolicy);
    // Shorter than the 30 second waits below, so a stalled transfer ends as a finished reply with
    // an error before the wait gives up.
    network.setTransferTimeout(20000);
    // Starts from the address's own query and adds the account. For an address ending in
    // "?state=x" the body becomes "state=x&username=...&password=...", while the address posted to
    // loses its query.
    QUrlQuery form(loginAddress);
    form.addQueryItem(QStringLiteral("username"), QStringLiteral("dev@quorvane.local"));
    form.addQueryItem(QStringLiteral("password"), QStringLiteral("devcloud"));
    QUrl action = loginAddress;
    action.setQuery(QString());
    QNetworkRequest post(action);
    post.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("application/x-www-form-urlencoded"));
    // Replies are children of the manager. Declared after it, they are destroyed before it, so
    // each is deleted once.
    std::unique_ptr<QNetworkReply> answer(network.post(post, form.query(QUrl::FullyEncoded).toUtf8()));
    if (!qv::test::pumpUntil([&] { return answer->isFinished(); }, 30s)) {
        return false;
    }
    // An answer without a redirect, such as the login page shown again or a failed transfer, has
    // no target and counts as a failed sign-in.
    const QUrl back = answer->attribute(QNetworkRequest::RedirectionTargetAttribute).toUrl();
    if (!back.isValid() || back.isEmpty()) {
        return false;
    }
    // The target may be relative, so it is resolved against the address posted to; an absolute one
    // is unchanged. Redirects stay manual here too, so a further redirect from this address is not
    // followed and still counts as success.
    std::unique_ptr<QNetworkReply> returned(network.get(QNetworkRequest(action.resolved(back))));
    return qv::test::pumpUntil([&] { return returned->isFinished(); }, 30s) && returned->error() == QNetworkReply::NoError;
}

bool onboardUntil(const AccessibilityReader &reader, const UiElement &app, const QString &done,
                  const std::function<void(const UiElement &)> &clickOnScreen, std::chrono::milliseconds limit)
{
    QDeadlineTimer deadline(limit);
    // Tested only between rounds. One round can wait 30 seconds for a choice and 30 more for a
    // change, so the function may return well after the limit.
    while (!deadline.hasExpired()) {
        const std::vector<UiElement> shown = reader.showing(app);
        QStringList names;
        for (const UiElement &element : shown) {
            names << element.name;
        }
        // Checked before anything is pressed, so the wanted screen is left untouched. This match
        // is exact, whereas the button names below ignore case.
        if (names.contains(done)) {
            return true;
        }
        // The pointers returned point into this round's snapshot, which stays unchanged until the
        // round ends.
        const auto named = [&](const QString &name) -> const UiElement * {
            for (const UiElement &element : shown) {
                if (element.name.compare(name, Qt::CaseInsensitive) == 0) {
                    return &element;
                }
            }
            return nullptr;
        };
        bool pressed = false;
        // Skip wins when both buttons show, so an optional question is passed without an answer.
        if (const UiElement *skip = named(QStringLiteral("Skip"))) {
            pressed = reader.press(*skip);
        } else if (const UiElement *next = named(QStringLiteral("Continue"))) {
            const UiElement *firstChoice = nullptr;
            bool chosen = false;
            for (const UiElement &element : shown) {
                if (element.role == kAtspiRoleCheckBox) {
                    // Keeps the first check box in tree order. One already ticked, perhaps in an
                    // earlier round, means no click, which could untick it again.
                    firstChoice = firstChoice ? firstChoice : &element;
                    chosen = chosen || atspi::hasState(element.states, kAtspiStateChecked);
                }
            }
            // A choice is clicked on the screen: its accessible action toggles the
            // button without the click the step listens to. "Continue" waits until the
            // app shows the choice made (a loaded machine takes its time over the click).
            if (firstChoice && !chosen) {
                clickOnScreen(*firstChoice);
                qv::test::pumpUntil(
                    [&] {
                        for (const UiElement &element : reader.showing(app)) {
                            if (element.role == kAtspiRoleCheckBox && atspi::hasState(element.states, kAtspiStateChecked)) {
                                return true;
                            }
                        }
                        return false;
                    },
                    30s);
            }
            // Pressed even if the wait for the tick ran out; if the screen then stays the same,
            // the next round tries again.
            pressed = reader.press(*next);
        }
        // These names were read before the press, so a screen that changes at once still differs
        // from them and the wait ends straight away.
        const QStringList before = names;
        // The next screen, or whatever else changes (an offer, a step's own progress).
        qv::test::pumpUntil(
            [&] {
                QStringList now;
                for (const UiElement &element : reader.showing(app)) {
                    now << element.name;
                }
                return now != before;
            },
            pressed ? 30s : 2s);
    }
    return false;
}
