#include "apps/desktop/entry_point.h"

#include "apps/desktop/app.h"
#include "apps/desktop/app_context.h"
#include "apps/desktop/dictation_session.h"
#include "apps/desktop/features/dictation/dictation_sound_repository.h"
#include "apps/desktop/features/dictation/qt_sound_player.h"
#include "apps/desktop/features/dictation_indicator_window/dictation_indicator_app.h"
#include "apps/desktop/features/dictionary/bloc/vocabulary_cubit.h"
#include "apps/desktop/features/dictionary/view/dictionary_view.h"
#include "apps/desktop/features/main_scaffold/main_scaffold_view.h"
#include "apps/desktop/features/microphone/microphone_cubit.h"
#include "apps/desktop/features/microphone/microphone_selection_repository.h"
#include "apps/desktop/features/onboarding/view/onboarding_gate.h"
#include "apps/desktop/features/permissions/services/microphone_permission.h"
#include "apps/desktop/features/permissions/view/permissions_gate.h"
#include "apps/desktop/features/settings/bloc/settings_cubit.h"
#include "apps/desktop/features/settings/report/report_personal_parts.h"
#include "apps/desktop/features/settings/view/settings_dialog.h"
#include "apps/desktop/features/update/update_feature.h"
#include "apps/desktop/features/update/ui/update_status_indicator.h"
#include "apps/desktop/features/text_snippets/bloc/text_snippets_cubit.h"
#include "apps/desktop/features/text_snippets/view/text_snippets_view.h"
#include "packages/common/models/report_template_data.h"
#include "packages/common/services/auth0/auth0_repository.h"
#include "packages/common/services/auth0/auth0_service.h"
#include "apps/desktop/identity_repository.h"
#include "apps/desktop/main_app_services.h"
#include "apps/desktop/services/firebase_service.h"
#include "apps/desktop/services/frame_services.h"
#include "apps/desktop/services/sentry_service.h"
#include "apps/desktop/services/tray_facility.h"
#include "apps/desktop/services/window_manager.h"
#include "deployments/deployment.h"
#include "packages/capturio_platform_interface/record_platform.h"
#include "packages/common/features/appversion/app_environment.h"
#include "packages/common/features/dictation/dictation_shortcut_repository.h"
#include "packages/common/features/dictation/push_to_talk_shortcut_service.h"
#include "packages/common/features/settings/settings_gate.h"
#include "packages/common/features/settings/user_settings_repository.h"
#include "packages/common/services/cloud/cloud_client_service.h"
#include "packages/common/services_graphql/entity_graphql_service.h"
#include "packages/common/utils/environment_file.h"
#include "packages/common/widgets/catalogue_text.h"
#include "packages/crash_reporting/uncaught_error_hooks.h"
#include "packages/localization/generated/translations.h"
#include "packages/localization/locale_settings.h"
#include "packages/localization/translation_provider.h"
#include "runtime/async/spawn.h"

#include <QCoreApplication>
#include <QLayout>

namespace qv {

namespace {

// The instance closed while it was starting: nothing is left to start or to report to.
class InstanceClosedError : public Error {
public:
    InstanceClosedError() : Error("The window closed while it was starting.") {}
};

class ContextMainAppSteps final : public MainAppSteps {
public:
    ContextMainAppSteps(QPointer<UiInstance> instance, MainAppOverrides overrides)
        : _instance(std::move(instance)), _overrides(std::move(overrides))
    {
    }

    void startClientVersionLookup() override
    {
        AppContext &c = context();
        spawn(c.frame().appEnvironment().resolve(), c.errorsRef(), QStringLiteral("AppEnvironment"));
    }

    void installStateHolderObserver() override
    {
        // Each instance's context is built with crash reporting's observer in place;
        // every holder made from here on reports to it.
        context();
    }

    void setDefaultPushToTalkCombo() override
    {
        AppContext &c = context();
        services().pushToTalk = std::make_unique<PushToTalkShortcutService>(c.frame().analytics(),
                                                                          KeyCombo::applicationDefault());
    }

    QCoro::Task<void> loadEnvironment() override
    {
        AppContext &c = context();
        if (_overrides.environmentPath.isEmpty()) {
            c.frame().loadEnvironment();
        } else {
            c.frame().environment().load(_overrides.environmentPath, QString::fromLatin1(deployment::kEnvironmentAssetName));
        }
        co_return;
    }

    QCoro::Task<void> useDeviceLocale() override
    {
        const QPointer<UiInstance> instance = _instance;
        co_await context().localeSettings().useDeviceLocale();
        if (!instance) {
            throw InstanceClosedError();
        }
    }

    QCoro::Task<void> setUpWindow() override
    {
        UiInstance &instance = *alive();
        QWidget *host = instance.hostWindow();
        auto window = std::make_unique<WindowManager>(host ? host->window() : nullptr);
        window->ensureInitialized();
        window->setTitleBarHidden(true);
        window->setMinimumSize(kMainWindowSize);
        window->setSize(kMainWindowSize);
        services().windowManager = std::move(window);
        co_return;
    }

    QCoro::Task<void> initializeBackground() override
    {
        AppContext &c = context();
        MainAppServices &s = services();
        s.tray = _overrides.tray ? _overrides.tray() : std::make_unique<QtTrayFacility>();
        // The labels in the locale of the start; a later change of language leaves them.
        const auto &tray = c.localeSettings().t().desktop().tray();
        BackgroundAppService::ExitProcess exit =
            _overrides.exitProcess ? _overrides.exitProcess : [](int status) { QCoreApplication::exit(status); };
        s.background = std::make_unique<BackgroundAppService>(
            *s.windowManager, *s.tray, BackgroundAppService::Labels{tray.open(), tray.quit()}, std::move(exit));
        s.background->initialize();
        co_return;
    }

    QCoro::Task<void> initializeCloudClient() override
    {
        const QPointer<UiInstance> instance = _instance;
        const CloudClientService::Configuration configuration = context().frame().cloudClientService().initialize();
        co_await configuration;
        if (!instance) {
            throw InstanceClosedError();
        }
    }

    QCoro::Task<void> initializeAnalytics() override
    {
        const QPointer<UiInstance> instance = _instance;
        if (_overrides.analytics) {
            co_await _overrides.analytics();
        } else {
            co_await context().frame().firebase().initialize();
        }
        if (!instance) {
            throw InstanceClosedError();
        }
    }

    void attachRootView() override
    {
        UiInstance &instance = *alive();
        AppContext &c = context();
        DesktopAppParts parts;
        auto identityOverride = _overrides.identity;
        auto openUrl = _overrides.openUrl;
        AppContext *contextPointer = &c;
        parts.identity = [contextPointer, identityOverride, openUrl]() {
            MainAppServices &s = *contextPointer->mainApp();
            if (!s.identity) {
                s.identity = identityOverride ? identityOverride(*contextPointer)
                                              : createIdentityRepository(*contextPointer, openUrl);
            }
            // Dictation's token and correction are signed through the identity pool of
            // whoever the identity repository has signed in.
            if (!s.restCaller) {
                s.restCaller = contextPointer->frame().restCaller();
            }
            return s.identity;
        };
        parts.crashReportUser = std::make_shared<SentryCrashReportUser>(c.sentry().weak_from_this());
        crash::UncaughtErrorHooks *hooks = &c.uncaughtErrors();
        parts.urls = std::make_shared<UrlLauncher>(
            QUrl(deployment::websiteAddress()), _overrides.openUrl ? _overrides.openUrl : &UrlLauncher::openWithSystem,
            [hooks](std::exception_ptr error) { hooks->reportUncaught(error, crash::StackTrace::current()); });
        auto chainOverride = _overrides.signedInChain;
        parts.signedInChain = [contextPointer, chainOverride] {
            return chainOverride ? chainOverride(*contextPointer) : defaultSignedInChain(*contextPointer);
        };
        // The catalogue's provider stands above the views before they look their texts up.
        auto *provider = new TranslationProvider(c.localeSettings(), nullptr);
        auto *app = new DesktopApp(c, std::move(parts), provider);
        provider->layout()->addWidget(app);
        instance.setRootView(provider);
        app->show();
    }

private:
    UiInstance *alive() const
    {
        if (!_instance) {
            throw InstanceClosedError();
        }
        return _instance.data();
    }
    AppContext &context() const { return AppContext::of(*alive()); }
    MainAppServices &services() const
    {
        AppContext &c = context();
        if (!c.mainApp()) {
            c.setMainApp(std::make_unique<MainAppServices>());
        }
        return *c.mainApp();
    }

    QPointer<UiInstance> _instance;
    MainAppOverrides _overrides;
};

// The indicator instance: its crash reporting is running; the rest comes from its context.
QCoro::Task<void> startIndicatorWindow(QPointer<UiInstance> instance)
{
    AppContext &context = AppContext::of(*instance);
    DictationIndicatorParts parts{.clock = &context.clock(),
                                  .localeSettings = &context.localeSettings(),
                                  .observer = &context.cubitObserver(),
                                  .errors = context.errorsRef()};
    co_await runIndicatorWindow(instance, parts);
}

// The signed-in user's id from the process's identity repository; nobody is signed in
// once it is gone.
QCoro::Task<QString> currentUserIdOf(std::weak_ptr<AuthenticationRepository> identity)
{
    const std::shared_ptr<AuthenticationRepository> repository = identity.lock();
    if (!repository) {
        co_return QString();
    }
    const QString id = co_await repository->getCurrentUserId();
    co_return id;
}

// The permissions gate over the native host's checks, the microphone gate and the
// opener of the app's root, which the system settings' privacy panes are opened with.
ChainGate permissionsGateOf(AppContext &context)
{
    UiInstance *instance = &context.instance();
    Clock *clock = &context.clock();
    CubitObserver *observer = &context.cubitObserver();
    const std::weak_ptr<ErrorReporter> errors = context.errorsRef();
    return [instance, clock, observer, errors](QWidget *parent, BuildInner inner) -> QWidget * {
        const std::shared_ptr<UrlLauncher> urls = ProviderScope::readShared<UrlLauncher>(parent);
        PermissionsGate::Parts parts{
            .service = std::make_shared<PermissionsServiceMacos>(instance->appMessenger(),
                                                                 std::make_shared<DesktopMicrophonePermission>(instance->appMessenger()),
                                                                 [urls](const QUrl &url) { urls->open(url); }),
            .clock = clock,
            .observer = observer,
            .errors = errors};
        return new PermissionsGate(std::move(parts), std::move(inner), parent);
    };
}

// The stored credentials' profile (never a login); none when nobody is signed in.
QCoro::Task<std::optional<auth0::UserProfile>> storedProfileOf(std::weak_ptr<AuthenticationRepository> identity)
{
    const auto repository = std::dynamic_pointer_cast<Auth0Repository>(identity.lock());
    if (!repository) {
        co_return std::nullopt;
    }
    const std::optional<auth0::Credentials> credentials = co_await repository->service().initialize();
    if (!credentials) {
        co_return std::nullopt;
    }
    const auth0::UserProfile profile = credentials->profile;
    co_return profile;
}

// A map entry of the catalogue by its dotted path, as the built-in templates read them.
CatalogueMapLookup catalogueMapOf(std::function<const Translations &()> texts)
{
    return [texts](const QString &map, const QString &entry) -> std::optional<QString> {
        const std::optional<CatalogueEntry> found = texts()[map + QLatin1Char('.') + entry];
        if (found && std::holds_alternative<QString>(*found)) {
            return std::get<QString>(*found);
        }
        return std::nullopt;
    };
}

} // namespace

QCoro::Task<void> runMainApp(std::shared_ptr<MainAppSteps> steps, std::shared_ptr<crash::Transaction> trace)
{
    const QString op = QStringLiteral("app.start.step");
    {
        crash::ScopedSpan span(trace, op, QStringLiteral("frame set-up"));
        steps->startClientVersionLookup();
        steps->installStateHolderObserver();
        steps->setDefaultPushToTalkCombo();
        span.succeeded();
    }
    // The awaited steps, in their order, each a span of the start's trace.
    const std::pair<const char *, QCoro::Task<void> (MainAppSteps::*)()> awaited[] = {
        {"environment file", &MainAppSteps::loadEnvironment},
        {"device locale", &MainAppSteps::useDeviceLocale},
        {"main window", &MainAppSteps::setUpWindow},
        {"tray and close-to-tray", &MainAppSteps::initializeBackground},
        {"cloud client", &MainAppSteps::initializeCloudClient},
        {"analytics", &MainAppSteps::initializeAnalytics},
    };
    for (const auto &[name, step] : awaited) {
        crash::ScopedSpan span(trace, op, QString::fromLatin1(name));
        co_await ((*steps).*step)();
        span.succeeded();
    }
    {
        crash::ScopedSpan span(trace, QStringLiteral("ui.load"), QStringLiteral("root view"));
        steps->attachRootView();
        span.succeeded();
    }
}

std::shared_ptr<MainAppSteps> contextMainAppSteps(QPointer<UiInstance> instance, MainAppOverrides overrides)
{
    return std::make_shared<ContextMainAppSteps>(std::move(instance), std::move(overrides));
}

QCoro::Task<void> runInstance(QPointer<UiInstance> instance, MainAppOverrides overrides)
{
    std::exception_ptr failure;
    try {
        SentryService &sentry = AppContext::of(*instance).sentry();
        const SentryRuntimeConfig config{deployment::crashReportingDsn()};
        if (instance->windowArgument() == QLatin1StringView(kIndicatorWindowArgument)) {
            SentryService::Runner runner = [instance] { return startIndicatorWindow(instance); };
            co_await sentry.initializeWindow(std::move(runner), config);
        } else {
            std::shared_ptr<MainAppSteps> steps = contextMainAppSteps(instance, std::move(overrides));
            // The replay records the main window and its dialogs, never the indicator.
            sentry.setReplayWindow([instance]() -> QWidget * {
                QWidget *host = instance ? instance->hostWindow() : nullptr;
                return host ? host->window() : nullptr;
            });
            SentryService::Runner runner = [steps, &sentry] { return runMainApp(steps, sentry.startupTransaction()); };
            co_await sentry.initialize(std::move(runner), config);
        }
    } catch (const InstanceClosedError &) {
        co_return;
    } catch (...) {
        failure = std::current_exception();
    }
    // A failure that ends start-up is nobody's to catch: it goes where uncaught failures go.
    if (failure && instance) {
        AppContext::of(*instance).uncaughtErrors().reportUncaught(failure, crash::StackTrace::current());
    }
}

SignedInChain defaultSignedInChain(AppContext &context)
{
    SignedInChain chain;
    const std::weak_ptr<ErrorReporter> errors = context.errorsRef();
    UiInstance *instance = &context.instance();
    AppContext *c = &context;
    chain.permissionsGate = permissionsGateOf(context);
    chain.sessionRepositories.push_back(provide<UserSettingsRepository>([c, errors](ProviderScope &) {
        const std::weak_ptr<AuthenticationRepository> identity = c->mainApp()->identity;
        CurrentUserIdProvider currentUserId = [identity] { return currentUserIdOf(identity); };
        return UserSettingsRepository::create(userSettingsEntityService({c->frame().graphQL(), &c->clock(), errors}),
                                              std::move(currentUserId), c->mainApp()->pushToTalk->defaultCombo(),
                                              errors);
    }));
    chain.sessionRepositories.push_back(provide<MicrophoneSelectionRepository>(
        [instance, c, errors](ProviderScope &) {
            auto repository = std::make_shared<MicrophoneSelectionRepository>(
                std::make_shared<RecordPlatformImpl>(instance->appMessenger()), c->clock(), errors);
            repository->watch();
            return repository;
        },
        disposeOnRelease<MicrophoneSelectionRepository>(errors)));
    chain.sessionRepositories.push_back(provide<DictationShortcutRepository>(
        [instance, c, errors](ProviderScope &) {
            auto repository = std::make_shared<DictationShortcutRepository>(
                instance->appMessenger(), *c->mainApp()->pushToTalk, c->clock(), errors);
            repository->initialize();
            return repository;
        },
        disposeOnRelease<DictationShortcutRepository>(errors)));
    // Disposed by the dictation orchestrator, which plays the cues.
    chain.sessionRepositories.push_back(provide<DictationSoundRepository>([c, errors](ProviderScope &) {
        return std::make_shared<DictationSoundRepository>(
            std::make_shared<DictationSoundService>(std::make_shared<QtSoundPlayer>(c->clock()), errors));
    }));
    chain.sessionOrchestrator.push_back(dictationUseCaseEntry(context));
    CubitObserver *observer = &context.cubitObserver();
    chain.settingsGate = [c, observer, errors](QWidget *parent, BuildInner inner) -> QWidget * {
        SettingsGate::Parts parts{.shortcuts = c->mainApp()->pushToTalk.get(),
                                  .preferences = appPreferencesStore(),
                                  .clock = &c->clock(),
                                  .observer = observer,
                                  .errors = errors,
                                  .waitingView = [](QWidget *page) -> QWidget * { return new LoadingView(page); }};
        return new SettingsGate(std::move(parts), std::move(inner), parent);
    };
    chain.onboardingGate = [c, instance, observer, errors](QWidget *parent, BuildInner inner) -> QWidget * {
        OnboardingGateParts parts;
        parts.view = {&c->clock(), c->mainApp()->pushToTalk.get(), observer, errors};
        parts.capture = [instance] { return std::make_shared<RecordPlatformImpl>(instance->appMessenger()); };
        parts.texts = [c]() -> const Translations & { return c->localeSettings().t(); };
        return new OnboardingGate(std::move(parts), std::move(inner), parent);
    };
    UpdateFeatureContext update{&instance->appMessenger(), context.clockRef(), observer, errors,
                                context.sentry().weak_from_this()};
    chain.mainScaffold = [c, instance, observer, errors, update](QWidget *parent) -> QWidget * {
        MainScaffoldParts parts;
        const auto texts = [c]() -> const Translations & { return c->localeSettings().t(); };
        parts.holders.push_back(updateCubitEntry(update));
        parts.listeners.push_back(&listenForUpdatePrompts);
        addDictationTab(parts, *c);
        parts.holders.push_back(provide<TextSnippetsCubit>(
            [c, texts, observer, errors](ProviderScope &scope) {
                UserSettingsRepository &store = ProviderScope::read<UserSettingsRepository>(&scope);
                auto cubit = std::make_shared<TextSnippetsCubit>(
                    store.shared_from_this(), texts,
                    observer, c->frame().analytics());
                spawn(cubit->load(), errors, QStringLiteral("TextSnippetsCubit"));
                return cubit;
            },
            closeOnRelease<TextSnippetsCubit>(errors)));
        parts.holders.push_back(provide<VocabularyCubit>(
            [c, texts, observer](ProviderScope &scope) {
                UserSettingsRepository &store = ProviderScope::read<UserSettingsRepository>(&scope);
                return std::make_shared<VocabularyCubit>(
                    store.shared_from_this(), texts,
                    observer, c->frame().analytics());
            },
            closeOnRelease<VocabularyCubit>(errors)));
        parts.pages[std::size_t(DesktopTab::DictionaryTab)] = [c](QWidget *parent) -> QWidget * {
            return new DictionaryView(c->clock(), parent);
        };
        parts.pages[std::size_t(DesktopTab::TextSnippetsTab)] = [](QWidget *parent) -> QWidget * {
            return new TextSnippetsView(parent);
        };
        parts.holders.push_back(provide<SettingsCubit>(
            [texts, instance, observer, errors](ProviderScope &scope) {
                UserSettingsRepository &store = ProviderScope::read<UserSettingsRepository>(&scope);
                auto cubit = std::make_shared<SettingsCubit>(
                    store.shared_from_this(), instance->appMessenger(),
                    texts, observer);
                spawn(cubit->initialize(), errors, QStringLiteral("SettingsCubit"));
                return cubit;
            },
            closeOnRelease<SettingsCubit>(errors)));
        parts.holders.push_back(provide<MicrophoneCubit>(
            [observer, errors](ProviderScope &scope) {
                auto cubit = std::make_shared<MicrophoneCubit>(ProviderScope::read<MicrophoneSelectionRepository>(&scope),
                                                               observer);
                spawn(cubit->initialize(), errors, QStringLiteral("MicrophoneCubit"));
                return cubit;
            },
            closeOnRelease<MicrophoneCubit>(errors)));
        {
            const std::weak_ptr<AuthenticationRepository> identity = c->mainApp()->identity;
            parts.holders.push_back(provideReportSettings(
                [c, identity, errors] {
                    CurrentUserIdProvider currentUserId = [identity] { return currentUserIdOf(identity); };
                    return std::make_unique<ReportTemplateRepository>(
                        reportTemplateEntityService({c->frame().graphQL(), &c->clock(), errors}), std::move(currentUserId),
                        c->clock(), errors);
                },
                [texts] { return ReportTemplateData(catalogueMapOf(texts), catalogueMapOf(texts))._getSoapTemplates(); },
                texts, observer, errors));
        }
        parts.listeners.push_back([](QWidget *scaffold) {
            listenForErrorToasts<TextSnippetsCubit>(scaffold, &TextSnippetsState::becameError,
                                                    [](const TextSnippetsState &state) {
                                                        return state.errorMessage.value_or(QString());
                                                    });
        });
        parts.listeners.push_back([](QWidget *scaffold) {
            listenForErrorToasts<SettingsCubit>(scaffold, &SettingsState::becameError, [](const SettingsState &state) {
                return state.errorMessage.value_or(QString());
            });
        });
        parts.openSettings = [c, observer, errors](QWidget *scaffold) {
            SettingsDialogParts dialog;
            dialog.context = {c->mainApp()->pushToTalk.get(), observer, errors, {}};
            dialog.updateStatusIndicator = [](QWidget *parent) -> QWidget * {
                return new UpdateStatusIndicator(parent);
            };
            const std::weak_ptr<AuthenticationRepository> identity = c->mainApp()->identity;
            addReportAndPersonalData(dialog, [identity] { return storedProfileOf(identity); });
            showDesktopSettingsDialog(scaffold, std::move(dialog));
        };
        return new MainScaffoldView(std::move(parts), observer, errors, parent);
    };
    return chain;
}

} // namespace qv
