#include "atspi_accessibility.h"

#include "platform/accessibility/real/atspi_replies.h"

#include <QCoreApplication>
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusVariant>
#include <QMetaObject>

#include <algorithm>
#include <deque>
#include <map>
#include <optional>
#include <set>
#include <vector>

namespace qv::platform {

namespace atspi {

namespace {

using std::chrono::steady_clock;

const QString kRootPath = QStringLiteral("/org/a11y/atspi/accessible/root");
const QString kAccessible = QStringLiteral("org.a11y.atspi.Accessible");
const QString kText = QStringLiteral("org.a11y.atspi.Text");
const QString kEditableText = QStringLiteral("org.a11y.atspi.EditableText");
const QString kRegistry = QStringLiteral("org.a11y.atspi.Registry");
const QString kDBus = QStringLiteral("org.freedesktop.DBus");
const QString kObjectEvents = QStringLiteral("org.a11y.atspi.Event.Object");

// Role numbers of the accessibility bus's protocol.
constexpr uint kRolePasswordText = 40;
constexpr uint kRoleMenuBar = 34;
constexpr uint kRoleTerminal = 60;
constexpr uint kRoleText = 61;
constexpr uint kRoleParagraph = 73;
constexpr uint kRoleEntry = 79;
constexpr uint kRoleDocumentText = 94;

// Looking the accessibility bus up may have the session start it, which takes a moment.
constexpr std::chrono::milliseconds kLookupLimit{3000};

// How many elements that took the focus lately are remembered, and how many of them one
// search asks whether they still have it.
constexpr std::size_t kFocusHistory = 16;
constexpr int kFocusTries = 4;
// An element that manages its descendants (a document's paragraphs, a sheet's cells)
// makes them on demand: its children are looked at only when there are few, and only
// the focused one is entered.
constexpr qint64 kManagedChildLimit = 256;

using Node = ObjectReference;

// The deadline every bus call on this thread keeps, while a read (or a walk outside
// one) is under way.
thread_local std::optional<steady_clock::time_point> tDeadline;

// Sets the deadline for what runs while it lives; one already set (the read's around
// a walk) is kept.
class DeadlineScope {
public:
    explicit DeadlineScope(steady_clock::time_point deadline) : _outer(tDeadline)
    {
        if (!tDeadline) {
            tDeadline = deadline;
        }
    }
    ~DeadlineScope() { tDeadline = _outer; }
    DeadlineScope(const DeadlineScope &) = delete;
    DeadlineScope &operator=(const DeadlineScope &) = delete;

private:
    std::optional<steady_clock::time_point> _outer;
};

// How long the next call may wait: at most `limit`, and never past the deadline.
std::chrono::milliseconds allowance(std::chrono::milliseconds limit)
{
    if (!tDeadline) {
        return limit;
    }
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(*tDeadline - steady_clock::now());
    return std::clamp(left, std::chrono::milliseconds::zero(), limit);
}

} // namespace

// Hears, on the reading thread, the applications announce which element took the
// keyboard focus.
class FocusListener final : public QObject {
    Q_OBJECT

public:
    explicit FocusListener(std::function<void(const ObjectReference &, bool)> heard) : _heard(std::move(heard)) {}

public Q_SLOTS:
    // object:state-changed:focused, its first detail 1 when the focus came.
    void stateChanged(const QDBusMessage &message)
    {
        const QList<QVariant> arguments = message.arguments();
        if (arguments.size() >= 2 && arguments.at(0).toString() == u"focused") {
            _heard({message.service(), message.path()}, arguments.at(1).toInt() != 0);
        }
    }

private:
    std::function<void(const ObjectReference &, bool)> _heard;
};

struct Bus {
    QString name;
    QDBusConnection connection;
    QString ownName; // this connection's unique name
    std::mutex lock;
    std::map<QString, qint64> pids; // unique connection name -> process
    // The elements that took the keyboard focus lately, newest first, as their
    // applications announced it.
    std::deque<Node> focused;

    Bus(QString connectionName, QDBusConnection bus)
        : name(std::move(connectionName)), connection(std::move(bus)), ownName(connection.baseService())
    {
    }
    ~Bus() { QDBusConnection::disconnectFromBus(name); }

    std::optional<QList<QVariant>> call(const QString &service, const QString &path, const QString &interface,
                                        const QString &method, const QList<QVariant> &arguments = {}) const
    {
        const auto wait = allowance(AtspiAccessibility::callLimit);
        if (wait <= std::chrono::milliseconds::zero()) {
            return std::nullopt;
        }
        QDBusMessage message = QDBusMessage::createMethodCall(service, path, interface, method);
        message.setArguments(arguments);
        const QDBusMessage reply = connection.call(message, QDBus::Block, int(wait.count()));
        if (reply.type() != QDBusMessage::ReplyMessage) {
            return std::nullopt;
        }
        return reply.arguments();
    }

    std::optional<QVariant> property(const Node &node, const QString &interface, const QString &name) const
    {
        const auto reply = call(node.service, node.path, QStringLiteral("org.freedesktop.DBus.Properties"),
                                QStringLiteral("Get"), {interface, name});
        if (!reply || reply->isEmpty()) {
            return std::nullopt;
        }
        return propertyValue(reply->at(0));
    }

    // The first answer of `method`, an integer.
    std::optional<qint64> integer(const Node &node, const QString &interface, const QString &method,
                                  const QList<QVariant> &arguments = {}) const
    {
        const auto reply = call(node.service, node.path, interface, method, arguments);
        if (!reply || reply->isEmpty()) {
            return std::nullopt;
        }
        bool ok = false;
        const qint64 value = reply->at(0).toLongLong(&ok);
        return ok ? std::optional<qint64>(value) : std::nullopt;
    }

    // An integer property, asked the older way (a method of the same name) where the
    // application does not serve it as a property.
    std::optional<qint64> integerProperty(const Node &node, const QString &interface, const QString &name) const
    {
        if (const auto value = property(node, interface, name)) {
            bool ok = false;
            const qint64 number = value->toLongLong(&ok);
            if (ok) {
                return number;
            }
        }
        return integer(node, interface, QStringLiteral("Get") + name);
    }

    std::optional<std::vector<bool>> state(const Node &node) const
    {
        const auto reply = call(node.service, node.path, kAccessible, QStringLiteral("GetState"));
        if (!reply || reply->isEmpty()) {
            return std::nullopt;
        }
        const QList<uint> words = stateWords(reply->at(0));
        std::vector<bool> bits(64, false);
        for (int state = 0; state < 64; ++state) {
            bits[std::size_t(state)] = hasState(words, state);
        }
        return bits;
    }

    std::vector<Node> children(const Node &node) const
    {
        std::vector<Node> found;
        if (const auto reply = call(node.service, node.path, kAccessible, QStringLiteral("GetChildren"));
            reply && !reply->isEmpty()) {
            return objectReferences(reply->at(0));
        }
        // Older toolkits hand children out one at a time.
        const auto count = integerProperty(node, kAccessible, QStringLiteral("ChildCount"));
        for (qint64 i = 0; count && i < std::min<qint64>(*count, AtspiAccessibility::searchLimit); ++i) {
            const auto reply = call(node.service, node.path, kAccessible, QStringLiteral("GetChildAtIndex"), {int(i)});
            if (!reply || reply->isEmpty()) {
                continue;
            }
            found.push_back(objectReference(reply->at(0)));
        }
        return found;
    }

    // The process behind a connection, remembered; -1 when the bus does not say.
    qint64 processOf(const QString &service)
    {
        {
            const std::lock_guard guard(lock);
            if (const auto known = pids.find(service); known != pids.end()) {
                return known->second;
            }
        }
        const auto asked = integer({kDBus, QStringLiteral("/org/freedesktop/DBus")}, kDBus,
                                   QStringLiteral("GetConnectionUnixProcessID"), {service});
        if (!asked) {
            return -1; // asked again next time: the answer may only have been late
        }
        const std::lock_guard guard(lock);
        pids[service] = *asked;
        return *asked;
    }

    // Whether a connection is this application's: the reads' own, or any other of this
    // process (the toolkit's, which publishes this application's windows).
    bool isOwn(const QString &service)
    {
        return service == ownName || processOf(service) == QCoreApplication::applicationPid();
    }

    // An application's announcement that `node` took the keyboard focus or lost it.
    void focusChanged(const Node &node, bool gained)
    {
        const std::lock_guard guard(lock);
        std::erase(focused, node);
        if (gained) {
            focused.push_front(node);
            if (focused.size() > kFocusHistory) {
                focused.pop_back();
            }
        }
    }

    // The elements of `services` that took the focus lately, newest first.
    std::vector<Node> lastFocused(const QStringList &services)
    {
        const std::lock_guard guard(lock);
        std::vector<Node> found;
        std::copy_if(focused.begin(), focused.end(), std::back_inserter(found),
                     [&](const Node &node) { return services.contains(node.service); });
        return found;
    }

    QStringList interfaces(const Node &node) const
    {
        const auto reply = call(node.service, node.path, kAccessible, QStringLiteral("GetInterfaces"));
        return reply && !reply->isEmpty() ? reply->at(0).toStringList() : QStringList();
    }

    // The connections of the applications the registry lists, this application's left out.
    QStringList applications()
    {
        QStringList listed;
        for (const Node &application : children({kRegistry, kRootPath})) {
            if (application.service.startsWith(u':') && !listed.contains(application.service)) {
                listed << application.service;
            }
        }
        {
            // Applications that left are forgotten.
            const std::lock_guard guard(lock);
            std::erase_if(pids, [&](const auto &entry) { return !listed.contains(entry.first); });
            std::erase_if(focused, [&](const Node &node) { return !listed.contains(node.service); });
        }
        QStringList others;
        for (const QString &service : listed) {
            if (!isOwn(service)) {
                others << service;
            }
        }
        return others;
    }
};

} // namespace atspi

namespace {

using atspi::Bus;
using atspi::Node;

// UTF-16 position of the character (code point) at `offset` of `text`; none past its end.
std::optional<qint64> utf16Offset(const QString &text, qint64 offset)
{
    qint64 characters = 0;
    qsizetype i = 0;
    while (characters < offset && i < text.size()) {
        i += (text.at(i).isHighSurrogate() && i + 1 < text.size() && text.at(i + 1).isLowSurrogate()) ? 2 : 1;
        ++characters;
    }
    if (characters < offset) {
        return std::nullopt;
    }
    return i;
}

class AtspiElement final : public AccessibilityElement {
public:
    // `interfaces`: where the search that found the element already asked for them.
    AtspiElement(std::shared_ptr<Bus> bus, Node node, std::optional<QStringList> interfaces = std::nullopt)
        : _bus(std::move(bus)), _node(std::move(node)), _interfaces(std::move(interfaces))
    {
    }

    std::optional<AccessibilityValue> copyAttribute(const QString &name) const override
    {
        const auto role = this->role();
        if (!role) {
            return std::nullopt;
        }
        const bool secure = *role == atspi::kRolePasswordText;
        if (name == AccessibilityAttribute::role()) {
            return roleName(uint(*role));
        }
        if (name == AccessibilityAttribute::subrole()) {
            return secure ? std::optional<AccessibilityValue>(AccessibilityRole::secureTextField()) : std::nullopt;
        }
        // What a password field holds is not read out, nor where its caret is.
        if (secure || !hasText()) {
            return std::nullopt;
        }
        if (name == AccessibilityAttribute::value()) {
            if (auto text = wholeText()) {
                return *text;
            }
            return std::nullopt;
        }
        if (name == AccessibilityAttribute::selectedTextRange()) {
            if (const auto range = selectedRange()) {
                return *range;
            }
            return std::nullopt;
        }
        if (name == AccessibilityAttribute::selectedText()) {
            const auto selection = characterSelection();
            if (!selection || selection->second <= selection->first ||
                selection->second - selection->first > AtspiAccessibility::textLimit) {
                return std::nullopt;
            }
            if (auto text = textBetween(selection->first, selection->second)) {
                return *text;
            }
        }
        return std::nullopt;
    }

    // Setting the selected text replaces the selection, or inserts at the caret, through
    // the element's own editing interface: an editable field that is no password field.
    bool setAttribute(const QString &name, const AccessibilityValue &value) override
    {
        if (name != AccessibilityAttribute::selectedText() || !std::holds_alternative<QString>(value)) {
            return false;
        }
        const auto role = this->role();
        if (!role || *role == atspi::kRolePasswordText) {
            return false;
        }
        if (!_interfaces) {
            _interfaces = _bus->interfaces(_node);
        }
        const auto state = _bus->state(_node);
        if (!_interfaces->contains(atspi::kEditableText) || !state || !(*state)[atspi::kStateEditable]) {
            return false;
        }
        // Where the selection stands now, not where an earlier read found it.
        _selectionAsked = false;
        const auto selection = characterSelection();
        if (!selection) {
            return false;
        }
        const auto succeeded = [](const std::optional<QList<QVariant>> &reply) {
            return reply && !reply->isEmpty() && reply->at(0).toBool();
        };
        if (selection->second > selection->first
            && !succeeded(_bus->call(_node.service, _node.path, atspi::kEditableText, QStringLiteral("DeleteText"),
                                     {int(selection->first), int(selection->second)}))) {
            return false;
        }
        const QString &text = std::get<QString>(value);
        // The length counts characters, as every offset of the interface does.
        const int characters = int(text.toUcs4().size());
        _selectionAsked = false;
        return succeeded(_bus->call(_node.service, _node.path, atspi::kEditableText, QStringLiteral("InsertText"),
                                    {int(selection->first), text, characters}));
    }

private:
    static QString roleName(uint role)
    {
        switch (role) {
        case atspi::kRoleTerminal:
            return AccessibilityRole::terminal();
        case atspi::kRolePasswordText:
        case atspi::kRoleEntry:
            return AccessibilityRole::textField();
        case atspi::kRoleText:
        case atspi::kRoleParagraph:
        case atspi::kRoleDocumentText:
            return AccessibilityRole::textArea();
        default:
            return QStringLiteral("AXUnknown");
        }
    }

    // The role, interfaces and selection are asked once per element: every attribute
    // read needs them, and each question is a round trip to the application.
    std::optional<qint64> role() const
    {
        if (!_roleAsked) {
            _role = _bus->integer(_node, atspi::kAccessible, QStringLiteral("GetRole"));
            _roleAsked = true;
        }
        return _role;
    }

    bool hasText() const
    {
        if (!_interfaces) {
            _interfaces = _bus->interfaces(_node);
        }
        return _interfaces->contains(atspi::kText);
    }

    std::optional<qint64> characterCount() const
    {
        return _bus->integerProperty(_node, atspi::kText, QStringLiteral("CharacterCount"));
    }

    std::optional<QString> textBetween(qint64 start, qint64 end) const
    {
        const auto reply =
            _bus->call(_node.service, _node.path, atspi::kText, QStringLiteral("GetText"), {int(start), int(end)});
        if (!reply || reply->isEmpty() || reply->at(0).userType() != QMetaType::QString) {
            return std::nullopt;
        }
        return reply->at(0).toString();
    }

    std::optional<QString> wholeText() const
    {
        const auto count = characterCount();
        if (!count || *count < 0 || *count > AtspiAccessibility::textLimit) {
            return std::nullopt;
        }
        return textBetween(0, *count);
    }

    // The first selection, or the caret, in characters: [start, end).
    std::optional<std::pair<qint64, qint64>> characterSelection() const
    {
        if (!_selectionAsked) {
            _selection = askSelection();
            _selectionAsked = true;
        }
        return _selection;
    }

    std::optional<std::pair<qint64, qint64>> askSelection() const
    {
        const auto selections = _bus->integer(_node, atspi::kText, QStringLiteral("GetNSelections"));
        if (selections && *selections > 0) {
            const auto reply =
                _bus->call(_node.service, _node.path, atspi::kText, QStringLiteral("GetSelection"), {0});
            if (reply && reply->size() >= 2) {
                qint64 start = reply->at(0).toLongLong();
                qint64 end = reply->at(1).toLongLong();
                if (start > end) {
                    std::swap(start, end);
                }
                if (start >= 0 && end > start) {
                    return std::pair{start, end};
                }
            }
        }
        const auto caret = _bus->integerProperty(_node, atspi::kText, QStringLiteral("CaretOffset"));
        if (!caret || *caret < 0) {
            return std::nullopt;
        }
        return std::pair{*caret, *caret};
    }

    std::optional<TextRange> selectedRange() const
    {
        const auto selection = characterSelection();
        if (!selection || selection->second > AtspiAccessibility::textLimit) {
            return std::nullopt;
        }
        const auto upToEnd = textBetween(0, selection->second);
        if (!upToEnd) {
            return std::nullopt;
        }
        const auto start = utf16Offset(*upToEnd, selection->first);
        const auto end = utf16Offset(*upToEnd, selection->second);
        if (!start || !end) {
            return std::nullopt;
        }
        return TextRange{*start, *end - *start};
    }

    std::shared_ptr<Bus> _bus;
    Node _node;
    mutable std::optional<QStringList> _interfaces;
    mutable bool _roleAsked = false;
    mutable std::optional<qint64> _role;
    mutable bool _selectionAsked = false;
    mutable std::optional<std::pair<qint64, qint64>> _selection;
};

// An application: the root of its elements on the bus. The session's element is one
// over every other application with an active window.
//
// The focused element is the one with text that has the focus: the one the application
// announced last, where it still has the focus and has text (or holds a focused element
// with text), else the first found below the application's windows. Toolkits mark the
// containers around the focused field focused too (a Qt editor's filler, a tab bar's
// current tab), and report the current cell of a side panel's list focused while the
// editor beside it has the keyboard (Kate's documents): a focused element without text
// is taken only where no element with text has the focus.
class AtspiApplication final : public AccessibilityElement {
public:
    AtspiApplication(std::shared_ptr<Bus> bus, QStringList services, bool activeWindowsOnly = false)
        : _bus(std::move(bus)), _services(std::move(services)), _activeWindowsOnly(activeWindowsOnly)
    {
    }

    std::optional<AccessibilityValue> copyAttribute(const QString &name) const override
    {
        if (name == AccessibilityAttribute::role()) {
            return QStringLiteral("AXApplication");
        }
        if (name != AccessibilityAttribute::focusedElement()) {
            return std::nullopt;
        }
        const atspi::DeadlineScope scope(std::chrono::steady_clock::now() + AtspiAccessibility::readDeadline);
        int visited = 0;
        std::vector<std::pair<QString, std::vector<Node>>> tops;
        QStringList services;
        for (const QString &service : _services) {
            const Node root{service, atspi::kRootPath};
            std::vector<Node> windows{root};
            if (_activeWindowsOnly) {
                windows.clear();
                for (const Node &window : _bus->children(root)) {
                    if (!belongs(window, service)) {
                        continue;
                    }
                    if (const auto state = _bus->state(window); state && (*state)[atspi::kStateActive]) {
                        windows.push_back(window);
                    }
                }
            }
            if (!windows.empty()) {
                tops.emplace_back(service, std::move(windows));
                services << service;
            }
        }
        std::optional<Found> withoutText;
        auto found = announcedFocus(services, visited, withoutText);
        for (auto top = tops.begin(); !found && top != tops.end(); ++top) {
            for (const Node &node : top->second) {
                if ((found = focusedUnder(node, visited, withoutText))) {
                    break;
                }
            }
        }
        if (!found) {
            found = std::move(withoutText);
        }
        if (!found) {
            return std::nullopt;
        }
        return std::shared_ptr<AccessibilityElement>(
            std::make_shared<AtspiElement>(_bus, found->node, std::move(found->interfaces)));
    }

    // Nothing is switched on in other applications from here.
    bool setAttribute(const QString &, const AccessibilityValue &) override { return false; }

private:
    struct Found {
        Node node;
        std::optional<QStringList> interfaces;

        bool hasText() const { return interfaces && interfaces->contains(atspi::kText); }
    };

    // A node to visit; `onlyIfFocused`: a child of an element that manages its
    // descendants, entered only when it has the focus itself.
    struct Pending {
        Node node;
        int depth = 0;
        bool onlyIfFocused = false;
    };

    // Whether a node found below `service`'s root may be asked: a real element, and none
    // of this application's (an application may embed another's elements).
    bool belongs(const Node &node, const QString &service) const
    {
        if (node.service.isEmpty() || node.path == QLatin1String(atspi::kNullPath)) {
            return false;
        }
        return node.service == service || !_bus->isOwn(node.service);
    }

    static bool timeLeft()
    {
        return atspi::allowance(AtspiAccessibility::callLimit) > std::chrono::milliseconds::zero();
    }

    // The children to visit below `node`, in the order they come; those of an element
    // that manages its descendants only where they are few.
    void pushChildren(std::vector<Pending> &pending, const Pending &parent, bool managesDescendants,
                      const QString &service) const
    {
        if (managesDescendants) {
            const auto count = _bus->integerProperty(parent.node, atspi::kAccessible, QStringLiteral("ChildCount"));
            if (!count || *count <= 0 || *count > atspi::kManagedChildLimit) {
                return;
            }
        }
        std::vector<Node> children = _bus->children(parent.node);
        // Depth first, in the children's order.
        for (auto it = children.rbegin(); it != children.rend(); ++it) {
            if (belongs(*it, service)) {
                pending.push_back({*it, parent.depth + 1, managesDescendants});
            }
        }
    }

    // Whether what is below an element may hold the focus. A container the toolkit has
    // not drawn yet is visible without showing (GTK 4 marks a window's first child so for
    // a while), and the editor below it has the focus all the same.
    static bool mayHoldFocus(const std::vector<bool> &state)
    {
        return state[atspi::kStateShowing] || state[atspi::kStateVisible];
    }

    // Keeps `found` as the answer where nothing with text is found: the first one.
    static void keepWithoutText(std::optional<Found> &withoutText, Found found)
    {
        if (!withoutText) {
            withoutText = std::move(found);
        }
    }

    // The element that still has the focus among those announced lately, and the
    // focused one with text below it. One without text is kept in `withoutText`.
    std::optional<Found> announcedFocus(const QStringList &services, int &visited, std::optional<Found> &withoutText) const
    {
        int tries = 0;
        for (const Node &node : _bus->lastFocused(services)) {
            if (++tries > atspi::kFocusTries || !timeLeft()) {
                break;
            }
            const auto state = _bus->state(node);
            if (state && !(*state)[atspi::kStateDefunct] && (*state)[atspi::kStateFocused]) {
                Found found = deepestFocused(node, *state, visited);
                if (found.hasText()) {
                    return found;
                }
                keepWithoutText(withoutText, std::move(found));
            }
        }
        return std::nullopt;
    }

    // Depth first through the elements below `top` that may hold the focus, to the first
    // focused one with text; the first focused one without text is kept in `withoutText`.
    // Menu bars are passed by: they hold no text, and their closed menus hundreds of items.
    std::optional<Found> focusedUnder(const Node &top, int &visited, std::optional<Found> &withoutText) const
    {
        std::vector<Pending> pending{{top}};
        while (!pending.empty() && visited < AtspiAccessibility::searchLimit && timeLeft()) {
            const Pending next = pending.back();
            pending.pop_back();
            ++visited;
            const bool isRoot = next.node.path == atspi::kRootPath;
            bool managesDescendants = false;
            if (!isRoot) {
                const auto state = _bus->state(next.node);
                if (!state || (*state)[atspi::kStateDefunct]) {
                    continue;
                }
                if ((*state)[atspi::kStateFocused]) {
                    // What is below it has been looked through for a focused element with text.
                    Found found = deepestFocused(next.node, *state, visited);
                    if (found.hasText()) {
                        return found;
                    }
                    keepWithoutText(withoutText, std::move(found));
                    continue;
                }
                // Hidden parts hold no focus. GTK 4 marks nothing below its windows
                // showing, though: below an active window found without the window
                // system's word (on Wayland), every part is looked at.
                if (next.onlyIfFocused || (!_activeWindowsOnly && !mayHoldFocus(*state))) {
                    continue;
                }
                managesDescendants = (*state)[atspi::kStateManagesDescendants];
                if (_bus->integer(next.node, atspi::kAccessible, QStringLiteral("GetRole")) == atspi::kRoleMenuBar) {
                    continue;
                }
            }
            pushChildren(pending, next, managesDescendants, top.service);
        }
        return std::nullopt;
    }

    // The element below the focused `focused` (itself included) that has the focus and
    // text, the first one found; without one, the deepest focused element. A focused
    // element with text is taken at once: a web page's document has text too, and below
    // it are thousands of elements.
    Found deepestFocused(const Node &focused, const std::vector<bool> &state, int &visited) const
    {
        Found best{focused, _bus->interfaces(focused)};
        if (best.interfaces->contains(atspi::kText)) {
            return best;
        }
        int bestDepth = 0;
        std::vector<Pending> pending;
        pushChildren(pending, {focused}, state[atspi::kStateManagesDescendants], focused.service);
        while (!pending.empty() && visited < AtspiAccessibility::searchLimit && timeLeft()) {
            const Pending next = pending.back();
            pending.pop_back();
            ++visited;
            const auto nextState = _bus->state(next.node);
            if (!nextState || (*nextState)[atspi::kStateDefunct]) {
                continue;
            }
            const bool isFocused = (*nextState)[atspi::kStateFocused];
            if (isFocused) {
                QStringList interfaces = _bus->interfaces(next.node);
                if (interfaces.contains(atspi::kText)) {
                    return Found{next.node, std::move(interfaces)};
                }
                if (next.depth > bestDepth) {
                    best = {next.node, std::move(interfaces)};
                    bestDepth = next.depth;
                }
            }
            if ((next.onlyIfFocused && !isFocused) || !mayHoldFocus(*nextState)) {
                continue;
            }
            pushChildren(pending, next, (*nextState)[atspi::kStateManagesDescendants], focused.service);
        }
        return best;
    }

    std::shared_ptr<Bus> _bus;
    QStringList _services;
    bool _activeWindowsOnly;
};

QString accessibilityBusAddress()
{
    const QString fromEnvironment = qEnvironmentVariable("AT_SPI_BUS_ADDRESS");
    if (!fromEnvironment.isEmpty()) {
        return fromEnvironment;
    }
    QDBusConnection session = QDBusConnection::sessionBus();
    const auto wait = atspi::allowance(atspi::kLookupLimit);
    if (!session.isConnected() || wait <= std::chrono::milliseconds::zero()) {
        return {};
    }
    const QDBusMessage message = QDBusMessage::createMethodCall(
        QStringLiteral("org.a11y.Bus"), QStringLiteral("/org/a11y/bus"), QStringLiteral("org.a11y.Bus"),
        QStringLiteral("GetAddress"));
    const QDBusMessage reply = session.call(message, QDBus::Block, int(wait.count()));
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) {
        return {};
    }
    return reply.arguments().at(0).toString();
}

} // namespace

AtspiAccessibility::AtspiAccessibility(std::chrono::milliseconds deadline) : _deadline(deadline)
{
    _thread.setObjectName(QStringLiteral("accessibility"));
    _reader = new atspi::FocusListener([this](const atspi::ObjectReference &node, bool gained) {
        std::shared_ptr<Bus> current;
        {
            const std::lock_guard guard(_busLock);
            current = _bus;
        }
        if (!current) {
            return;
        }
        current->focusChanged(node, gained);
        if (!gained) {
            return;
        }
        // Whose element it is: asked of the bus here, under a call's limit.
        const atspi::DeadlineScope scope(std::chrono::steady_clock::now() + callLimit);
        const qint64 pid = current->processOf(node.service);
        if (pid > 0 && pid != QCoreApplication::applicationPid()) {
            QMetaObject::invokeMethod(&_home, [this, pid] { _focusedApplications.add(pid); }, Qt::QueuedConnection);
        }
    });
    _reader->moveToThread(&_thread);
    _thread.start();
    // The first dictation finds the bus looked up already.
    QMetaObject::invokeMethod(_reader, [this] { bus(); }, Qt::QueuedConnection);
}

AtspiAccessibility::~AtspiAccessibility()
{
    _thread.quit();
    _thread.wait();
    delete _reader;
}

std::shared_ptr<Bus> AtspiAccessibility::bus()
{
    const std::lock_guard guard(_busLock);
    if (_bus && _bus->connection.isConnected()) {
        return _bus;
    }
    _bus.reset();
    const auto now = std::chrono::steady_clock::now();
    if (_attempted && now - _lastAttempt < retryPeriod) {
        return nullptr;
    }
    _attempted = true;
    _lastAttempt = now;
    const QString address = accessibilityBusAddress();
    if (address.isEmpty()) {
        return nullptr;
    }
    const QString name = QStringLiteral("quorvane-accessibility-%1-%2").arg(quintptr(this)).arg(++_connections);
    QDBusConnection connection = QDBusConnection::connectToBus(address, name);
    if (!connection.isConnected()) {
        QDBusConnection::disconnectFromBus(name);
        return nullptr;
    }
    _bus = std::make_shared<Bus>(name, connection);
    // The applications announce where the keyboard focus goes once someone listens: the
    // registry passes the wish on to them.
    connection.connect(QString(), QString(), atspi::kObjectEvents, QStringLiteral("StateChanged"),
                       {QStringLiteral("focused")}, QString(), _reader, SLOT(stateChanged(QDBusMessage)));
    QDBusMessage listen = QDBusMessage::createMethodCall(atspi::kRegistry, QStringLiteral("/org/a11y/atspi/registry"),
                                                         atspi::kRegistry, QStringLiteral("RegisterEvent"));
    listen.setArguments({QStringLiteral("object:state-changed:focused"), QStringList(), QString()});
    connection.send(listen);
    return _bus;
}

std::shared_ptr<AccessibilityElement> AtspiAccessibility::applicationElement(qint64 pid)
{
    const auto connected = bus();
    if (!connected || pid == QCoreApplication::applicationPid()) {
        return nullptr;
    }
    const atspi::DeadlineScope scope(std::chrono::steady_clock::now() + readDeadline);
    QStringList services;
    for (const QString &service : connected->applications()) {
        if (connected->processOf(service) == pid) {
            services << service;
        }
    }
    if (services.isEmpty()) {
        return nullptr;
    }
    return std::make_shared<AtspiApplication>(connected, std::move(services));
}

std::shared_ptr<AccessibilityElement> AtspiAccessibility::systemWideElement()
{
    const auto connected = bus();
    if (!connected) {
        return nullptr;
    }
    const atspi::DeadlineScope scope(std::chrono::steady_clock::now() + readDeadline);
    return std::make_shared<AtspiApplication>(connected, connected->applications(), true);
}

void AtspiAccessibility::read(std::function<void()> read, std::function<void()> done)
{
    // The deadline runs from the request: a read that waited behind a slow one has
    // less time of its own.
    const auto deadline = std::chrono::steady_clock::now() + _deadline;
    QMetaObject::invokeMethod(
        _reader,
        [home = &_home, deadline, read = std::move(read), done = std::move(done)] {
            {
                const atspi::DeadlineScope scope(deadline);
                read();
            }
            // This object, and so `home`, lives until the thread has ended.
            QMetaObject::invokeMethod(home, done, Qt::QueuedConnection);
        },
        Qt::QueuedConnection);
}

} // namespace qv::platform

#include "atspi_accessibility.moc"
