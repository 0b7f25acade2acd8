#pragma once

// The settings screens over a signed-in user's settings store on devcloud, a host end
// for the launch-at-startup and shortcut-monitor channels, the simulated microphones
// and a main screen's scope, as the scaffold provides it.
#include "apps/desktop/features/microphone/microphone_cubit.h"
#include "apps/desktop/features/main_scaffold/main_scaffold_view.h"
#include "apps/desktop/features/microphone/microphone_selection_repository.h"
#include "apps/desktop/features/settings/bloc/settings_cubit.h"
#include "apps/desktop/features/settings/view/settings_dialog.h"
#include "packages/common/features/authentication/bloc/authentication_cubit.h"
#include "packages/common/features/dictation/dictation_shortcut_service.h"
#include "packages/common/features/dictation/push_to_talk_shortcut_service.h"
#include "packages/common/features/realtime_transcription/test/simulated_capture.h"
#include "packages/common/features/settings/test/settings_test_support.h"
#include "packages/common/widgets/toast_notification.h"
#include "packages/common/widgets/url_launcher.h"
#include "packages/localization/generated/translations.h"
#include "packages/localization/locale_settings.h"
#include "packages/localization/translation_provider.h"
#include "packages/theme/theme_data.h"
#include "runtime/channels/channel_errors.h"
#include "testkit/testkit.h"

#include <QCborArray>
#include <QLayout>

namespace qv::test {

// Signs out without asking anybody; counts the calls.
class QuietIdentity final : public AuthenticationRepository {
public:
    QCoro::Task<bool> initialize() override { co_return true; }
    QCoro::Task<bool> login() override { co_return true; }
    void cancelLogin() override {}
    QCoro::Task<void> logout() override
    {
        ++logoutCalls;
        co_return;
    }
    QCoro::Task<QString> getCurrentUserId() override { co_return QStringLiteral("sub-a"); }
    QCoro::Task<QMap<QString, QString>> getCurrentUserAttributes() override { co_return {}; }
    Stream<std::monostate> sessionInvalidated() const override { return _invalidated.stream(); }
    std::optional<QString> webAuthErrorCode(std::exception_ptr) const override { return std::nullopt; }

    int logoutCalls = 0;

private:
    StreamController<std::monostate> _invalidated = StreamController<std::monostate>::broadcast(Delivery::Sync);
};

class NoCrashReportUser final : public CrashReportUser {
public:
    QCoro::Task<void> setUser(QString, std::optional<QString>) override { co_return; }
    QCoro::Task<void> clearUser() override { co_return; }
};

// How the host answers "isEnabled".
enum class LaunchAnswer { enabled, disabled, none, unsupported };

inline QCoro::Task<QCborValue> answerLaunch(const LaunchAnswer *answer, MethodCall call)
{
    if (call.method != QLatin1String("isEnabled")) {
        throw MethodNotImplemented(QStringLiteral("quorvane/launch_at_startup"), call.method);
    }
    switch (*answer) {
    case LaunchAnswer::enabled:
        co_return QCborValue(true);
    case LaunchAnswer::disabled:
        co_return QCborValue(false);
    case LaunchAnswer::none:
        co_return QCborValue(nullptr);
    case LaunchAnswer::unsupported:
        break;
    }
    throw PlatformException(QStringLiteral("unsupported"), QStringLiteral("Launch at startup requires macOS 13 or later."));
}

inline QCoro::Task<QCborValue> recordSetCombo(QList<QStringList> *calls, MethodCall call)
{
    if (call.method == QLatin1String("setCombo")) {
        QStringList names;
        for (const QCborValue &name : call.arguments.toArray()) {
            names << name.toString();
        }
        calls->append(names);
    }
    co_return QCborValue(nullptr);
}

class SettingsScreens {
public:
    explicit SettingsScreens(LaunchAnswer launch = LaunchAnswer::disabled, bool launchHandler = true)
        : launchAnswer(launch)
    {
        BinaryMessenger::link(appSide, hostSide);
        if (launchHandler) {
            launchChannel.setMethodCallHandler([this](MethodCall call) { return answerLaunch(&launchAnswer, std::move(call)); });
        }
        monitorChannel.setMethodCallHandler([this](MethodCall call) { return recordSetCombo(&setComboCalls, std::move(call)); });
        runTask(locale.useDeviceLocale());
        // The store's cache filled, as the settings gate leaves it.
        runTask(signedIn.repository->refresh());

        auto *root = new ThemedRoot(ThemeDataContainer::desktop());
        provider = new TranslationProvider(locale, root);
        auto *rootLayout = new QVBoxLayout(root);
        rootLayout->setContentsMargins(0, 0, 0, 0);
        window.reset(provider);
        provider->layout()->addWidget(root);
        overlay = new ToastOverlay(clock, root);
        rootLayout->addWidget(overlay);
        scope = new ProviderScope(mainEntries(), overlay);
        overlay->setContent(scope);
        opener = new QWidget;
        opener->setObjectName(QStringLiteral("Opener"));
        scope->setContent(opener);
        new QVBoxLayout(opener);
        window->resize(1000, 700);
        window->show();
        // The scaffold's toasts of the settings holder, whose lookup makes it as the
        // scaffold first shows.
        listenForErrorToasts<SettingsCubit>(opener, &SettingsState::becameError,
                                            [](const SettingsState &state) { return state.errorMessage.value_or(QString()); });
    }

    ~SettingsScreens()
    {
        window.reset();
        pumpPending();
        runTask(microphones->dispose());
    }

    SettingsCubit &settings() { return ProviderScope::read<SettingsCubit>(opener); }
    UserSettingsRepository &store() { return *signedIn.repository; }

    SettingsDialogParts dialogParts()
    {
        SettingsDialogParts parts;
        parts.context = {&shortcuts, &observer, reporter, [] { return packageInfo(); }};
        return parts;
    }

    SettingsDialog *open(SettingsDialogParts parts)
    {
        SettingsDialog *dialog = showDesktopSettingsDialog(opener, std::move(parts));
        pumpUntil([dialog] { return dialog->isVisible(); });
        pumpPending();
        return dialog;
    }
    SettingsDialog *open() { return open(dialogParts()); }

    // The texts of every toast shown over the window or the dialog.
    QStringList toasts() const
    {
        QStringList texts;
        for (ErrorToast *toast : window->findChildren<ErrorToast *>()) {
            texts << toast->title();
        }
        return texts;
    }

    bool storedSounds() const
    {
        const std::optional<Json> record = backEnd.settingsRecord();
        if (!record || !record->contains("desktop_dictation_sounds_enabled")) {
            return true;
        }
        const Json &value = (*record)["desktop_dictation_sounds_enabled"];
        return !value.is_boolean() || value.get<bool>();
    }

    void goOffline() { backEnd.server.injectFault("POST", QStringLiteral("/graphql"), {.times = 1000, .status = 503}); }
    void goOnline() { backEnd.server.clearFaults(); }

    FakeClock clock;
    GraphQLBackEnd backEnd{clock};
    std::shared_ptr<RecordingReporter> reporter = std::make_shared<RecordingReporter>();
    SignedInApp signedIn{backEnd.endpoint(), QStringLiteral("token-laptop"), QStringLiteral("sub-a"), clock, reporter};
    RecordingObserver observer;
    BinaryMessenger appSide;
    BinaryMessenger hostSide;
    LaunchAnswer launchAnswer;
    MethodChannel launchChannel{QStringLiteral("quorvane/launch_at_startup"), hostSide};
    MethodChannel monitorChannel{QStringLiteral("quorvane/dictation_shortcut"), hostSide};
    QList<QStringList> setComboCalls;
    PushToTalkShortcutService shortcuts{std::weak_ptr<AnalyticsService>(), KeyCombo::fn()};
    DictationShortcutService dictationShortcuts{appSide, shortcuts, reporter};
    SimulatedCapture capture{clock};
    std::shared_ptr<MicrophoneSelectionRepository> microphones =
        std::make_shared<MicrophoneSelectionRepository>(capture.platform, clock, reporter);
    QuietIdentity identity;
    NoCrashReportUser crashUser;
    LocaleSettings locale{*reporter, [] { return QStringList{QStringLiteral("en-GB")}; }};
    // What the URL opener was asked to open, and whether it refuses.
    QList<QUrl> opened;
    bool openerRefuses = false;
    std::vector<std::exception_ptr> uncaught;

    std::unique_ptr<QWidget> window;
    TranslationProvider *provider = nullptr;
    ToastOverlay *overlay = nullptr;
    ProviderScope *scope = nullptr;
    QWidget *opener = nullptr;

private:
    static QCoro::Task<PackageInfo> packageInfo() { co_return PackageInfo{QStringLiteral("2.3.0"), QStringLiteral("41")}; }

    std::vector<ProviderScope::Entry> mainEntries()
    {
        std::vector<ProviderScope::Entry> entries;
        auto urls = std::make_shared<UrlLauncher>(
            QUrl(QStringLiteral("https://www.example.org/")),
            [this](const QUrl &url) {
                opened << url;
                return !openerRefuses;
            },
            [this](std::exception_ptr error) { uncaught.push_back(error); });
        entries.push_back(provide<UrlLauncher>([urls](ProviderScope &) { return urls; }));
        std::shared_ptr<UserSettingsRepository> repository = signedIn.repository;
        entries.push_back(provide<UserSettingsRepository>([repository](ProviderScope &) { return repository; }));
        entries.push_back(provide<SettingsCubit>(
            [this, repository](ProviderScope &) {
                auto cubit = std::make_shared<SettingsCubit>(
                    repository, appSide, [this]() -> const Translations & { return locale.t(); }, &observer);
                spawn(cubit->initialize(), reporter, QStringLiteral("SettingsCubit"));
                return cubit;
            },
            closeOnRelease<SettingsCubit>(reporter)));
        entries.push_back(provide<MicrophoneCubit>(
            [this](ProviderScope &) {
                auto cubit = std::make_shared<MicrophoneCubit>(*microphones, &observer);
                spawn(cubit->initialize(), reporter, QStringLiteral("MicrophoneCubit"));
                return cubit;
            },
            closeOnRelease<MicrophoneCubit>(reporter)));
        entries.push_back(provide<AuthenticationCubit>(
            [this](ProviderScope &) {
                return std::make_shared<AuthenticationCubit>(identity, crashUser, &observer, reporter);
            },
            closeOnRelease<AuthenticationCubit>(reporter)));
        return entries;
    }
};

} // namespace qv::test
