#pragma once

#include "apps/desktop/app.h"
#include "apps/desktop/app_context.h"
#include "apps/desktop/entry_point.h"
#include "apps/desktop/native/permissions_channel_adapter.h"
#include "apps/desktop/services/tray_facility.h"
#include "packages/common/features/authentication/bloc/authentication_repository.h"
#include "packages/localization/translation_provider.h"
#include "platform/audio/sim/sim_audio_system.h"
#include "runtime/async/fake_clock.h"
#include "platform/permissions/sim/sim_permission_checks.h"
#include "runtime/instance/runtime.h"
#include "testkit/testkit.h"

#include <QStandardPaths>
#include <QStringList>

#include <deque>

namespace qv::apptest {

// A tray that keeps what it was given and lets the test click it.
class FakeTray final : public TrayFacility {
public:
    bool isAvailable() const override { return available; }
    void setIcon(const QString &path, bool isTemplate, int size) override
    {
        calls << QStringLiteral("icon %1 %2 %3").arg(path).arg(isTemplate).arg(size);
    }
    void setToolTip(const QString &toolTip) override { calls << QStringLiteral("tooltip ") + toolTip; }
    QString newItemId() override { return QStringLiteral("item-%1").arg(nextId++); }
    void setContextMenu(std::vector<TrayMenuItem> items) override { menu = std::move(items); }
    const std::vector<TrayMenuItem> &contextMenu() const override { return menu; }
    void popUpContextMenu() override { ++menuPopUps; }
    void setListener(std::function<void(const TrayEvent &)> l) override { listener = std::move(l); }
    void destroy() override
    {
        calls << QStringLiteral("destroy");
        *log << QStringLiteral("tray removed");
    }

    // Clicks the menu item whose key is `key`.
    void click(const QString &key)
    {
        for (const TrayMenuItem &item : menu) {
            if (item.key == key) {
                listener(TrayEvent{TrayEvent::Kind::menuItemClick, item.id});
            }
        }
    }

    bool available = true;
    QStringList calls;
    std::vector<TrayMenuItem> menu;
    int menuPopUps = 0;
    int nextId = 1;
    std::function<void(const TrayEvent &)> listener;
    std::shared_ptr<QStringList> log = std::make_shared<QStringList>();
};

// One call the test answers later. Only the fixture holds the answering end, and a call
// it never answered ends when the fixture goes (the caller's await fails with the stream
// closed empty), the way a channel call ends when its channel goes: nothing waits for ever.
struct PendingAnswer {
    StreamController<bool> answer = StreamController<bool>::single();
    PendingAnswer() = default;
    PendingAnswer(const PendingAnswer &) = delete;
    PendingAnswer &operator=(const PendingAnswer &) = delete;
    ~PendingAnswer() { answer.close(); }
};

// An identity repository whose answers the test gives.
class FakeIdentity final : public AuthenticationRepository {
public:
    QCoro::Task<bool> initialize() override { return await(initializeCalls); }
    QCoro::Task<bool> login() override { return await(loginCalls); }
    void cancelLogin() override { ++cancelCalls; }
    QCoro::Task<void> logout() override
    {
        ++logoutCalls;
        co_return;
    }
    QCoro::Task<QString> getCurrentUserId() override { co_return QStringLiteral("auth0|user-1"); }
    QCoro::Task<QMap<QString, QString>> getCurrentUserAttributes() override
    {
        co_return QMap<QString, QString>{{QStringLiteral("sub"), QStringLiteral("auth0|user-1")}};
    }
    Stream<std::monostate> sessionInvalidated() const override { return invalidated.stream(); }
    std::optional<QString> webAuthErrorCode(std::exception_ptr) const override { return std::nullopt; }

    // Answers the oldest open call of `calls`.
    static void answer(std::deque<std::shared_ptr<PendingAnswer>> &calls, bool value)
    {
        calls.front()->answer.add(value);
        calls.pop_front();
        test::pumpPending();
    }

    std::deque<std::shared_ptr<PendingAnswer>> initializeCalls, loginCalls;
    int cancelCalls = 0;
    int logoutCalls = 0;
    StreamController<std::monostate> invalidated = StreamController<std::monostate>::broadcast();

private:
    static QCoro::Task<bool> await(std::deque<std::shared_ptr<PendingAnswer>> &calls)
    {
        // The waiting call keeps only the listening end.
        const Stream<bool> answer = calls.emplace_back(std::make_shared<PendingAnswer>())->answer.stream();
        const bool value = co_await answer.first();
        co_return value;
    }
};

class NoCrashUser final : public CrashReportUser {
public:
    QCoro::Task<void> setUser(QString, std::optional<QString>) override { co_return; }
    QCoro::Task<void> clearUser() override { co_return; }
};

// Keeps the messages Qt's log gets while it lives.
class MessageLog {
public:
    MessageLog();
    ~MessageLog();
    QStringList lines() const;
    bool contains(const QString &text) const;
};

// A UI instance of its own with a context built from fakes; `argument` is its window argument.
struct TestInstance {
    explicit TestInstance(const QString &argument = QString());
    ~TestInstance();

    QWidget *host() const { return instance->hostWindow(); }
    AppContext &context() const { return AppContext::of(*instance); }

    std::shared_ptr<test::RecordingReporter> reporter = std::make_shared<test::RecordingReporter>();
    std::unique_ptr<QWidget> mainHost;
    Runtime runtime{nullptr};
    UiInstance *instance = nullptr;
    FakeClock *clock = nullptr;
};

// The app's signed-in chain with its settings gate passing straight through: that gate
// waits for the user's settings from the GraphQL back end, which these tests do not run.
// Without the settings the onboarding would show for a new user, so it passes through too.
SignedInChain chainWithoutSettingsGate(AppContext &context);

// The root view as the app builds it (catalogue provider around DesktopApp), over a
// test instance, in English; without `chain` the signed-in chain is
// chainWithoutSettingsGate.
struct TestApp {
    explicit TestApp(std::function<SignedInChain(AppContext &)> chain = {});
    ~TestApp();

    AuthenticationGate *gate() const;
    template <typename W>
    W *find(const char *name) const
    {
        return provider->findChild<W *>(QString::fromLatin1(name));
    }

    // The native host's audio system, whose capture plugin also answers the microphone
    // permission: granted unless a test takes it away. It outlives the instance.
    FakeClock audioClock;
    platform::SimAudioSystem audio{audioClock};
    TestInstance test;
    std::shared_ptr<FakeIdentity> identity = std::make_shared<FakeIdentity>();
    QList<QUrl> opened;
    // The native host's permission answers: everything granted unless a test takes it away.
    platform::SimPermissionChecks permissionChecks;
    std::unique_ptr<PermissionsChannelAdapter> permissionsHost;
    TranslationProvider *provider = nullptr;
};

// A variable of the process for the time of one test (empty counts as unset).
class ScopedEnvironment {
public:
    ScopedEnvironment(const char *name, const QByteArray &value)
        : _name(name), _had(qEnvironmentVariableIsSet(name)), _old(qgetenv(name))
    {
        qputenv(name, value);
    }
    ~ScopedEnvironment()
    {
        if (_had) {
            qputenv(_name, _old);
        } else {
            qunsetenv(_name);
        }
    }

private:
    const char *_name;
    bool _had;
    QByteArray _old;
};

} // namespace qv::apptest
