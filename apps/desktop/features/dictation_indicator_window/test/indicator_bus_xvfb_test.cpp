// The pill's states, its notices and a toast on the accessibility bus, as a screen
// reader receives them: the indicator instance as the app starts it (and a toast), on the
// test's own Xvfb and session buses with a screen reader present, and a listener of the
// bus's name changes and showings that reads each object's role and name back over it.

#include "apps/desktop/features/dictation_indicator_window/dictation_indicator_app.h"
#include "apps/desktop/features/dictation_indicator_window/movable_indicator.h"
#include "apps/desktop/features/dictation_indicator_window/test/indicator_fixture.h"
#include "apps/desktop/native/test/x_session.h"
#include "packages/common/widgets/toast_notification.h"
#include "packages/localization/locale_settings.h"
#include "packages/localization/translation_provider.h"

#include <QAccessible>
#include <QApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusPendingCall>
#include <QDBusVariant>
#include <QLayout>

#include <gtest/gtest.h>

using namespace std::chrono_literals;

namespace qv {
namespace {

constexpr uint kAtspiRoleAlert = 2;
constexpr uint kAtspiRoleStatusBar = 54;
const QString kBusConnection = QStringLiteral("indicator-bus-test-session");
const QString kReaderConnection = QStringLiteral("indicator-bus-test-reader");

// What arrives on the accessibility bus: name changes and showings, each read back
// (asynchronously: the object answers from this very thread) for its role and name.
class BusListener : public QObject {
    Q_OBJECT

public:
    struct Heard {
        // "accessible-name" for a name change, "showing" for an object that appeared.
        QString kind;
        QString path;
        uint role = 0;
        QString name;
    };

    explicit BusListener(const QString &address)
        : _bus(QDBusConnection::connectToBus(address, kReaderConnection))
    {
        for (const char *signal : {"PropertyChange", "StateChanged"}) {
            _bus.connect(QString(), QString(), QStringLiteral("org.a11y.atspi.Event.Object"), QString::fromLatin1(signal),
                         this, SLOT(objectEvent(QDBusMessage)));
        }
        // As a screen reader does: the registry has the applications send these.
        for (const char *event : {"object:property-change:accessible-name", "object:state-changed:showing"}) {
            QDBusMessage listen = QDBusMessage::createMethodCall(
                QStringLiteral("org.a11y.atspi.Registry"), QStringLiteral("/org/a11y/atspi/registry"),
                QStringLiteral("org.a11y.atspi.Registry"), QStringLiteral("RegisterEvent"));
            listen.setArguments({QString::fromLatin1(event), QStringList(), QString()});
            _bus.asyncCall(listen);
        }
    }
    ~BusListener() override { QDBusConnection::disconnectFromBus(kReaderConnection); }

    bool connected() const { return _bus.isConnected(); }
    std::vector<Heard> take() { return std::exchange(_heard, {}); }

    // Waits until what the application sent before now has arrived: the bus keeps each
    // connection's messages in order, so the answer to a call made now comes after them.
    void roundTrip(const QString &path)
    {
        if (_application.isEmpty()) {
            return;
        }
        QDBusPendingCall pending = _bus.asyncCall(QDBusMessage::createMethodCall(
            _application, path, QStringLiteral("org.a11y.atspi.Accessible"), QStringLiteral("GetRole")));
        test::pumpUntil([&] { return pending.isFinished(); }, 15s);
        test::pumpPending();
    }

private Q_SLOTS:
    void objectEvent(const QDBusMessage &message)
    {
        const QString kind = message.arguments().value(0).toString();
        const bool appeared = kind == QLatin1String("showing") && message.arguments().value(1).toInt() == 1;
        if (kind != QLatin1String("accessible-name") && !appeared) {
            return;
        }
        _application = message.service();
        Heard heard{kind, message.path(), 0, {}};
        const auto read = [&](const QString &interface, const QString &method, const QVariantList &arguments) {
            QDBusMessage call = QDBusMessage::createMethodCall(message.service(), message.path(), interface, method);
            call.setArguments(arguments);
            QDBusPendingCall pending = _bus.asyncCall(call, 10000);
            test::pumpUntil([&] { return pending.isFinished(); }, 15s);
            const QDBusMessage reply = pending.reply();
            return reply.arguments().isEmpty() ? QVariant() : reply.arguments().at(0);
        };
        heard.role = read(QStringLiteral("org.a11y.atspi.Accessible"), QStringLiteral("GetRole"), {}).toUInt();
        heard.name = read(QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("Get"),
                          {QStringLiteral("org.a11y.atspi.Accessible"), QStringLiteral("Name")})
                         .value<QDBusVariant>()
                         .variant()
                         .toString();
        _heard.push_back(heard);
    }

private:
    QDBusConnection _bus;
    // The application's connection, once it was heard.
    QString _application;
    std::vector<Heard> _heard;
};

QString accessibilityBusAddress()
{
    QDBusConnection session = QDBusConnection::connectToBus(qEnvironmentVariable("DBUS_SESSION_BUS_ADDRESS"), kBusConnection);
    // The session's launcher first: asking before it has its name would start a second one.
    test::pumpUntil([&] { return session.interface()->isServiceRegistered(QStringLiteral("org.a11y.Bus")).value(); }, 30s);
    const QDBusMessage reply = session.call(QDBusMessage::createMethodCall(QStringLiteral("org.a11y.Bus"), QStringLiteral("/org/a11y/bus"),
                                                                           QStringLiteral("org.a11y.Bus"), QStringLiteral("GetAddress")),
                                            QDBus::Block, 10000);
    QDBusConnection::disconnectFromBus(kBusConnection);
    return reply.arguments().isEmpty() ? QString() : reply.arguments().at(0).toString();
}

DictationSnapshot snapshotOf(DictationStatus status, DictationSnapshot::Changes changes = {})
{
    DictationSnapshot snapshot;
    snapshot.status = status;
    return snapshot.copyWith(changes);
}

TEST(PillOnTheBus, AScreenReaderHearsEachStateAndADictationFailure)
{
    if (qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS") || QGuiApplication::platformName() != QLatin1String("xcb")) {
        QV_SKIP_MISSING() << "no X server (Xvfb) or session bus (dbus-daemon, at-spi2-core) to run on";
    }
    BusListener listener(accessibilityBusAddress());
    ASSERT_TRUE(listener.connected());

    test::RecordingReporter localeErrors;
    FakeClock clock;
    LocaleSettings locales{localeErrors, [] { return QStringList{QStringLiteral("en-US")}; }};
    test::runTask(locales.useDeviceLocale());
    test::TwoInstances instances;
    instances.startIndicator();
    auto *provider = new TranslationProvider(locales, nullptr);
    DictationIndicatorParts parts{.clock = &clock, .localeSettings = &locales, .observer = nullptr,
                                  .errors = instances.indicatorErrors};
    auto *app = new DictationIndicatorApp(*instances.indicator, parts, provider);
    provider->layout()->addWidget(app);
    instances.indicator->setRootView(provider);
    instances.indicator->hostWindow()->resize(1000, 800);
    instances.indicator->hostWindow()->show();
    ASSERT_TRUE(test::pumpUntil([&] { return instances.host->count("showInactive") == 1; }));
    const auto publish = [&](const DictationSnapshot &snapshot) {
        test::runTask(instances.mainRepository.publish(snapshot));
        test::pumpPending();
        clock.advance(400ms);
        test::pumpPending();
    };
    const QString statusPath = QStringLiteral("/org/a11y/atspi/accessible/%1")
                                   .arg(QAccessible::uniqueId(QAccessible::queryAccessibleInterface(app->movable()->indicator())));
    // The status's new names, and the alerts that showed.
    const auto heard = [&] {
        std::pair<QStringList, QStringList> said;
        for (const BusListener::Heard &event : listener.take()) {
            if (event.path == statusPath && event.kind == QLatin1String("accessible-name")) {
                said.first << (event.role == kAtspiRoleStatusBar ? event.name : QStringLiteral("(role %1)").arg(event.role));
            } else if (event.kind == QLatin1String("showing") && event.role == kAtspiRoleAlert) {
                said.second << event.name;
            }
        }
        return said;
    };
    const auto heardOfStatus = [&] { return heard().first; };
    // Until the application has learnt that someone listens, it sends nothing: the pill
    // goes between two states until the first change is heard.
    bool recording = false;
    ASSERT_TRUE(test::pumpUntil(
        [&] {
            recording = !recording;
            publish(snapshotOf(recording ? DictationStatus::recording : DictationStatus::initial));
            return !heardOfStatus().isEmpty();
        },
        30s));
    publish(snapshotOf(DictationStatus::initial));
    listener.roundTrip(statusPath);
    listener.take();

    const DictationNotification failure{DictationNotificationSeverity::error};
    const QString silence = QStringLiteral("No sound from the microphone. Is it muted?");
    const struct {
        const char *what;
        DictationSnapshot snapshot;
        QStringList status;
        QStringList alerts;
    } rows[] = {
        {"the push-to-talk key held", snapshotOf(DictationStatus::starting), {QStringLiteral("Recording")}, {}},
        {"recording, new levels", snapshotOf(DictationStatus::recording, {.amplitudes = QList<double>{0.3, 0.8}}), {}, {}},
        {"locked hands-free", snapshotOf(DictationStatus::recording, {.locked = true}),
         {QStringLiteral("Recording hands-free")}, {}},
        {"silence", snapshotOf(DictationStatus::recording, {.locked = true, .microphoneSilent = true}), {silence},
         {silence}},
        {"finished, the text on its way", snapshotOf(DictationStatus::initial, {.finalizingCount = 1}),
         {QStringLiteral("Processing your dictation")}, {}},
        {"the dictation failed", snapshotOf(DictationStatus::initial, {.failedCount = 1, .notification = failure}),
         {QStringLiteral("Dictation failed")}, {QStringLiteral("Dictation failed")}},
        {"the notice gone", snapshotOf(DictationStatus::initial), {QStringLiteral("Ready to dictate")}, {}},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.what);
        publish(row.snapshot);
        listener.roundTrip(statusPath);
        const auto [status, alerts] = heard();
        EXPECT_EQ(status, row.status);
        EXPECT_EQ(alerts, row.alerts);
    }
}

// A toast appears on the bus as an alert named with its text, which a screen reader
// speaks on its showing.
TEST(AlertsOnTheBus, AToastAppearsAsAnAlert)
{
    if (qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS") || QGuiApplication::platformName() != QLatin1String("xcb")) {
        QV_SKIP_MISSING() << "no X server (Xvfb) or session bus (dbus-daemon, at-spi2-core) to run on";
    }
    BusListener listener(accessibilityBusAddress());
    ASSERT_TRUE(listener.connected());
    FakeClock clock;
    ToastOverlay overlay(clock);
    auto *page = new QWidget;
    overlay.setContent(page);
    overlay.resize(800, 600);
    overlay.show();
    const auto alertsHeard = [&] {
        QStringList said;
        for (const BusListener::Heard &heard : listener.take()) {
            if (heard.kind == QLatin1String("showing") && heard.role == kAtspiRoleAlert) {
                said << heard.name;
            }
        }
        return said;
    };
    // Until the application has learnt that someone listens it sends nothing: toasts go
    // up until the first one is heard.
    ASSERT_TRUE(test::pumpUntil(
        [&] {
            showToastNotification(page, QStringLiteral("Saving failed."));
            test::pumpPending();
            return !alertsHeard().isEmpty();
        },
        30s));
    clock.advance(ToastOverlay::kToastDuration);
    test::pumpPending();
    ASSERT_TRUE(overlay.toasts().empty());
    listener.take();

    showToastNotification(page, QStringLiteral("Something went wrong."));
    test::pumpPending();
    ASSERT_EQ(overlay.toasts().size(), 1u);
    const QString toastPath = QStringLiteral("/org/a11y/atspi/accessible/%1")
                                  .arg(QAccessible::uniqueId(QAccessible::queryAccessibleInterface(overlay.toasts()[0])));
    listener.roundTrip(toastPath);
    EXPECT_EQ(alertsHeard(), QStringList{QStringLiteral("Something went wrong.")});
}

} // namespace
} // namespace qv

int main(int argc, char **argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    const qv::test::PrivateDesktop session;
    // A screen reader runs: Qt joins the accessibility bus from the start.
    ::setenv("QT_LINUX_ACCESSIBILITY_ALWAYS_ON", "1", 1);
    if (qEnvironmentVariableIsEmpty("DISPLAY")) {
        ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    } else {
        ::setenv("QT_QPA_PLATFORM", "xcb", 1);
    }
    QApplication app(argc, argv);
    return RUN_ALL_TESTS();
}

#include "indicator_bus_xvfb_test.moc"
