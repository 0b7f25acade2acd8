// Another application on an accessibility bus, for the tests that read over it:
//   fake_accessible_application <bus address> field <text> <selection start> <selection end>
//   fake_accessible_application <bus address> silent
//   fake_accessible_application <bus address> registry <application's unique name>...
// Prints "name <its unique name on the bus>" once it serves, then (an application)
// "asked <path> <member>" for every call it gets. A silent one never answers. The
// registry lists the applications named, in order.

#include "apps/desktop/native/test/fake_accessible_desktop.h"

#include <QCoreApplication>

#include <cstdio>
#include <memory>

int main(int argc, char **argv)
{
    QCoreApplication application(argc, argv);
    const QStringList arguments = application.arguments();
    const QString mode = arguments.value(2);
    const bool silent = mode == u"silent";
    if (arguments.size() < 3 || (mode == u"field" && arguments.size() < 6)) {
        std::fprintf(stderr, "usage: fake_accessible_application ADDRESS (field TEXT START END | silent | registry NAME...)\n");
        return 2;
    }
    QDBusConnection bus = QDBusConnection::connectToBus(arguments.at(1), QStringLiteral("bus"));
    if (!bus.isConnected()) {
        std::fprintf(stderr, "no bus at %s\n", qPrintable(arguments.at(1)));
        return 1;
    }
    std::unique_ptr<QDBusVirtualObject> served;
    if (mode == u"registry") {
        served = std::make_unique<qv::test::FakeAccessibilityRegistry>(bus, arguments.mid(3));
    } else {
        auto application = std::make_unique<qv::test::FakeAccessibleApplication>(
            bus, qv::test::FakeAccessibleApplication::Field{arguments.value(3), arguments.value(4).toInt(), arguments.value(5).toInt()},
            silent);
        application->onAsked = [](const QString &call) {
            std::printf("asked %s\n", qPrintable(call));
            std::fflush(stdout);
        };
        served = std::move(application);
    }
    std::printf("name %s\n", qPrintable(bus.baseService()));
    std::fflush(stdout);
    return application.exec();
}
