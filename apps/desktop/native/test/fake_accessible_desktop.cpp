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

const QString kPathPrefix = QStringLiteral("/org/a11y/atspi/accessible/");

// Role numbers of the bus's protocol.
constexpr uint kRoleApplication = 75;
constexpr uint kRoleFiller = 20;
constexpr uint kRoleFrame = 23;
constexpr uint kRoleMenu = 33;
constexpr uint kRoleMenuBar = 34;
constexpr uint kRoleMenuItem = 35;
constexpr uint kRolePageTab = 37;
constexpr uint kRolePageTabList = 38;
constexpr uint kRolePanel = 39;
constexpr uint kRoleTable = 55;
constexpr uint kRoleTableCell = 56;
constexpr uint kRoleText = 61;
constexpr uint kRoleParagraph = 73;
constexpr uint kRoleEntry = 79;
constexpr uint kRoleDocumentText = 94;

// The element that holds the field's text in each layout.
QString fieldPath(FakeAccessibleApplication::Layout layout)
{
    switch (layout) {
    case FakeAccessibleApplication::Layout::field:
        return QStringLiteral("entry");
    case FakeAccessibleApplication::Layout::filler:
    case FakeAccessibleApplication::Layout::sidePanel:
    case FakeAccessibleApplication::Layout::unshownContainer:
        return QStringLiteral("text");
    case FakeAccessibleApplication::Layout::document:
    case FakeAccessibleApplication::Layout::largeDocument:
        return QStringLiteral("paragraph1");
    }
    return {};
}

void registerTypes()
{
    static const bool registered = [] {
        qDBusRegisterMetaType<Reference>();
        qDBusRegisterMetaType<QList<Reference>>();
        return true;
    }();
    Q_UNUSED(registered);
}

QVariant references(const QString &service, const QStringList &names)
{
    QList<Reference> references;
    for (const QString &name : names) {
        references.append({service, QDBusObjectPath(kPathPrefix + name)});
    }
    return QVariant::fromValue(references);
}

QVariant states(const QList<int> &set)
{
    QList<uint> words{0, 0};
    for (int state : set) {
        words[state / 32] |= 1u << (state % 32);
    }
    return QVariant::fromValue(words);
}

} // namespace

FakeAccessibleApplication::FakeAccessibleApplication(QDBusConnection connection, Field field, Layout layout, bool silent)
    : _connection(std::move(connection))
    , _field(std::move(field))
    , _silent(silent)
{
    using namespace platform::atspi;
    registerTypes();
    const QList<int> shown{kStateShowing};
    const QList<int> focused{kStateFocused, kStateShowing};
    _nodes[QStringLiteral("window")] = {kRoleFrame, {kStateActive, kStateShowing}, {}};
    switch (layout) {
    case Layout::field:
        _nodes[QStringLiteral("window")].children = {QStringLiteral("entry")};
        _nodes[QStringLiteral("entry")] = {kRoleEntry, focused, {}, -1, true};
        break;
    case Layout::filler:
        _nodes[QStringLiteral("window")].children = {QStringLiteral("editor")};
        _nodes[QStringLiteral("editor")] = {kRoleFiller, focused, {QStringLiteral("tabs"), QStringLiteral("view")}};
        _nodes[QStringLiteral("tabs")] = {kRolePageTabList, shown, {QStringLiteral("tab")}};
        _nodes[QStringLiteral("tab")] = {kRolePageTab, focused, {}};
        _nodes[QStringLiteral("view")] = {kRolePanel, shown, {QStringLiteral("inner")}};
        _nodes[QStringLiteral("inner")] = {kRoleFiller, focused, {QStringLiteral("text")}};
        _nodes[QStringLiteral("text")] = {kRoleText, focused, {}, -1, true};
        break;
    case Layout::sidePanel:
        _nodes[QStringLiteral("window")].children = {QStringLiteral("documents"), QStringLiteral("view")};
        _nodes[QStringLiteral("documents")] = {kRoleTable, shown, {QStringLiteral("cell"), QStringLiteral("otherCell")}};
        _nodes[QStringLiteral("cell")] = {kRoleTableCell, focused, {}};
        _nodes[QStringLiteral("otherCell")] = {kRoleTableCell, shown, {}};
        _nodes[QStringLiteral("view")] = {kRolePanel, shown, {QStringLiteral("text")}};
        _nodes[QStringLiteral("text")] = {kRoleText, focused, {}, -1, true};
        break;
    case Layout::unshownContainer:
        _nodes[QStringLiteral("window")].children = {QStringLiteral("content")};
        _nodes[QStringLiteral("content")] = {kRolePanel, {kStateVisible}, {QStringLiteral("view")}};
        _nodes[QStringLiteral("view")] = {kRolePanel, {kStateVisible, kStateShowing}, {QStringLiteral("text")}};
        _nodes[QStringLiteral("text")] = {kRoleText, focused, {}, -1, true};
        break;
    case Layout::document:
    case Layout::largeDocument: {
        _nodes[QStringLiteral("window")].children = {QStringLiteral("menubar"), QStringLiteral("panel")};
        Node &menuBar = _nodes[QStringLiteral("menubar")] = {kRoleMenuBar, shown, {}};
        for (int menu = 0; menu < 8; ++menu) {
            const QString name = QStringLiteral("menu%1").arg(menu);
            menuBar.children << name;
            Node &items = _nodes[name] = {kRoleMenu, shown, {}};
            for (int item = 0; item < 20; ++item) {
                items.children << QStringLiteral("%1-item%2").arg(name).arg(item);
                _nodes[items.children.last()] = {kRoleMenuItem, {}, {}};
            }
        }
        _nodes[QStringLiteral("panel")] = {kRolePanel, shown, {QStringLiteral("document")}};
        const QStringList paragraphs{QStringLiteral("paragraph0"), QStringLiteral("paragraph1"), QStringLiteral("paragraph2")};
        _nodes[QStringLiteral("document")] = {kRoleDocumentText, {kStateShowing, kStateManagesDescendants}, paragraphs,
                                              layout == Layout::largeDocument ? 1000000 : -1};
        for (const QString &paragraph : paragraphs) {
            _nodes[paragraph] = {kRoleParagraph, paragraph == fieldPath(layout) ? focused : shown, {}, -1, true};
        }
        break;
    }
    }
    // The field's text is the focused element's; other elements with text hold none.
    _fieldPath = kPathPrefix + fieldPath(layout);
    _connection.registerVirtualObject(QStringLiteral("/org/a11y/atspi/accessible"), this, QDBusConnection::SubPath);
}

std::optional<FakeAccessibleApplication::Layout> FakeAccessibleApplication::layoutNamed(const QString &name)
{
    if (name == u"field") {
        return Layout::field;
    }
    if (name == u"filler") {
        return Layout::filler;
    }
    if (name == u"document") {
        return Layout::document;
    }
    if (name == u"large-document") {
        return Layout::largeDocument;
    }
    if (name == u"side-panel") {
        return Layout::sidePanel;
    }
    if (name == u"unshown-container") {
        return Layout::unshownContainer;
    }
    return std::nullopt;
}

QString FakeAccessibleApplication::introspect(const QString &) const
{
    return {};
}

void FakeAccessibleApplication::announceFocus(const QString &path)
{
    QDBusMessage event = QDBusMessage::createSignal(kPathPrefix + path, QStringLiteral("org.a11y.atspi.Event.Object"),
                                                    QStringLiteral("StateChanged"));
    event.setArguments({QStringLiteral("focused"), 1, 0, QVariant::fromValue(QDBusVariant(0)), QVariantMap()});
    _connection.send(event);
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
    const QString self = connection.baseService();
    const QList<QVariant> arguments = message.arguments();
    const bool isRoot = path == kAccessibleRoot;
    const auto known = _nodes.find(path.mid(kPathPrefix.size()));
    if (!isRoot && (!path.startsWith(kPathPrefix) || known == _nodes.end())) {
        connection.send(message.createErrorReply(QDBusError::UnknownObject, path));
        return true;
    }
    const Node node = isRoot ? Node{kRoleApplication, {}, {QStringLiteral("window")}} : known->second;
    const bool holdsField = path == _fieldPath;
    const QString text = holdsField ? _field.text : QString();
    QList<QVariant> reply;
    if (member == u"GetChildren") {
        reply << references(self, node.children);
    } else if (member == u"GetState") {
        reply << states(node.states);
    } else if (member == u"GetRole") {
        reply << node.role;
    } else if (member == u"GetInterfaces") {
        QStringList interfaces{QStringLiteral("org.a11y.atspi.Accessible")};
        if (node.text) {
            interfaces << QStringLiteral("org.a11y.atspi.Text");
        }
        reply << interfaces;
    } else if (member == u"Get" && arguments.size() == 2) {
        const QString property = arguments.at(1).toString();
        int value = -1;
        if (property == u"ChildCount") {
            value = node.childCount >= 0 ? node.childCount : int(node.children.size());
        } else if (node.text && property == u"CharacterCount") {
            value = int(text.size());
        } else if (node.text && property == u"CaretOffset") {
            value = holdsField ? _field.selectionEnd : 0;
        }
        if (value < 0) {
            connection.send(message.createErrorReply(QDBusError::UnknownProperty, property));
            return true;
        }
        reply << QVariant::fromValue(QDBusVariant(value));
    } else if (node.text && member == u"GetNSelections") {
        reply << (holdsField && _field.selectionEnd > _field.selectionStart ? 1 : 0);
    } else if (node.text && member == u"GetSelection") {
        reply << _field.selectionStart << _field.selectionEnd;
    } else if (node.text && member == u"GetText" && arguments.size() == 2) {
        const int start = arguments.at(0).toInt();
        const int end = arguments.at(1).toInt();
        reply << text.mid(start, end - start); // the texts here are one unit a character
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
    _connection.registerVirtualObject(QStringLiteral("/org/a11y/atspi/registry"), this);
}

QString FakeAccessibilityRegistry::introspect(const QString &) const
{
    return {};
}

bool FakeAccessibilityRegistry::handleMessage(const QDBusMessage &message, const QDBusConnection &connection)
{
    if (message.member() == u"RegisterEvent" && !message.arguments().isEmpty()) {
        if (onAsked) {
            onAsked(QStringLiteral("RegisterEvent ") + message.arguments().at(0).toString());
        }
        connection.send(message.createReply());
        return true;
    }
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
