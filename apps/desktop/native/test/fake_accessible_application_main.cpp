// Another application on an accessibility bus, for the tests that read over it:
//   fake_accessible_application <bus address> <layout> <text> <selection start> <selection end>
//   fake_accessible_application <bus address> silent
//   fake_accessible_application <bus address> registry <application's unique name>...
// The layouts are "field", "filler", "document", "large-document", "side-panel" and
// "unshown-container" (see
// FakeAccessibleApplication). Prints "name <its unique name on the bus>" once it serves,
// then (an application) "asked <path> <member>" for every call it gets, and (the
// registry) "asked RegisterEvent <event>" for every registration of a listener. A silent
// one never answers. The registry lists the applications named, in order. An
// application reads lines "focus <element>" on its input, announces that the element
// took the keyboard focus and prints "announced <element>".

#include "apps/desktop/native/test/fake_accessible_desktop.h"

#include <QCoreApplication>
#include <QSocketNotifier>

#include <cstdio>
#include <memory>
#include <unistd.h>

namespace {

void print(const QString &line)
{
    std::printf("%s\n", qPrintable(line));
    std::fflush(stdout);
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication application(argc, argv);
    const QStringList arguments = application.arguments();
    const QString mode = arguments.value(2);
    const auto layout = qv::test::FakeAccessibleApplication::layoutNamed(mode);
    if (arguments.size() < 3 || (layout && arguments.size() < 6) || (!layout && mode != u"silent" && mode != u"registry")) {
        std::fprintf(stderr, "usage: fake_accessible_application ADDRESS (LAYOUT TEXT START END | silent | registry NAME...)\n");
        return 2;
    }
    QDBusConnection bus = QDBusConnection::connectToBus(arguments.at(1), QStringLiteral("bus"));
    if (!bus.isConnected()) {
        std::fprintf(stderr, "no bus at %s\n", qPrintable(arguments.at(1)));
        return 1;
    }
    std::unique_ptr<QDBusVirtualObject> served;
    QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
    input.setEnabled(false);
    if (mode == u"registry") {
        auto registry = std::make_unique<qv::test::FakeAccessibilityRegistry>(bus, arguments.mid(3));
        registry->onAsked = [](const QString &call) { print(QStringLiteral("asked ") + call); };
        served = std::move(registry);
    } else {
        auto other = std::make_unique<qv::test::FakeAccessibleApplication>(
            bus, qv::test::FakeAccessibleApplication::Field{arguments.value(3), arguments.value(4).toInt(), arguments.value(5).toInt()},
            layout.value_or(qv::test::FakeAccessibleApplication::Layout::field), mode == u"silent");
        other->onAsked = [](const QString &call) { print(QStringLiteral("asked ") + call); };
        QObject::connect(&input, &QSocketNotifier::activated, [&input, app = other.get()] {
            char line[256];
            const ssize_t count = ::read(STDIN_FILENO, line, sizeof line - 1);
            if (count <= 0) {
                input.setEnabled(false);
                return;
            }
            for (const QByteArray &command : QByteArray(line, count).split('\n')) {
                if (command.startsWith("focus ")) {
                    app->announceFocus(QString::fromUtf8(command.mid(6).trimmed()));
                    print(QStringLiteral("announced ") + QString::fromUtf8(command.mid(6).trimmed()));
                }
            }
        });
        input.setEnabled(true);
        served = std::move(other);
    }
    print(QStringLiteral("name ") + bus.baseService());
    return application.exec();
}
