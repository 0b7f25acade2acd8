#include "apps/desktop/dictation_session.h"

#include "apps/desktop/app_context.h"
#include "apps/desktop/features/dictation/dictation_sound_repository.h"
#include "apps/desktop/features/dictation/dictation_use_case.h"
#include "apps/desktop/features/dictation_indicator_window/dictation_indicator_repository.h"
#include "apps/desktop/features/dictation_view/dictation_view.h"
#include "apps/desktop/features/main_scaffold/main_scaffold_view.h"
#include "apps/desktop/features/microphone/microphone_selection_repository.h"
#include "apps/desktop/main_app_services.h"
#include "apps/desktop/services/frame_services.h"
#include "apps/desktop/services/sentry_service.h"
#include "packages/capturio_platform_interface/record_platform.h"
#include "packages/common/features/authentication/bloc/authentication_cubit.h"
#include "packages/common/features/authentication/bloc/authentication_repository.h"
#include "packages/common/features/dictation/dictation_shortcut_repository.h"
#include "packages/common/features/dictation_history/dictation_transcript_repository.h"
#include "packages/common/features/realtime_transcription/realtime_websocket_service.h"
#include "packages/common/features/settings/user_settings_repository.h"
#include "packages/common/services/auth0/auth0_repository.h"
#include "packages/common/services_api/federated_rest_caller.h"
#include "packages/common/services_api/realtime_token_api_service.h"
#include "packages/common/services_api/transcript_correction_api_service.h"
#include "packages/common/services_graphql/entity_graphql_service.h"
#include "packages/common/widgets/catalogue_text.h"
#include "packages/localization/generated/translations.h"

#include <QPointer>

namespace qv {

namespace {

QCoro::Task<QString> userIdOf(std::weak_ptr<AuthenticationRepository> identity)
{
    const std::shared_ptr<AuthenticationRepository> repository = identity.lock();
    if (!repository) {
        co_return QString();
    }
    const QString id = co_await repository->getCurrentUserId();
    co_return id;
}

QCoro::Task<void> finishBeforeSessionEnd(std::weak_ptr<DictationUseCase> dictation)
{
    if (const std::shared_ptr<DictationUseCase> useCase = dictation.lock()) {
        co_await useCase->finishBeforeSessionEnd();
    }
}

} // namespace

ProviderScope::Entry dictationUseCaseEntry(AppContext &context)
{
    AppContext *c = &context;
    const std::weak_ptr<ErrorReporter> errors = context.errorsRef();
    return provide<DictationUseCase>(
        [c, errors](ProviderScope &scope) {
            // The frame's own signed caller fails every call with "nobody is signed in"
            // until an identity repository is set.
            std::shared_ptr<FederatedRestCaller> rest = c->mainApp() ? c->mainApp()->restCaller : nullptr;
            if (!rest) {
                rest = c->frame().restCaller();
            }
            RealtimeTranscriptionRepository::Dependencies engine;
            engine.transport = std::make_unique<RealtimeWebSocketService>(
                std::make_shared<RealtimeTokenApiService>(rest, c->clockRef()), c->clockRef(), errors,
                c->frame().identityRepository());
            engine.recordPlatform = std::make_shared<RecordPlatformImpl>(c->instance().appMessenger());
            engine.correction =
                std::make_shared<TranscriptCorrectionApiService>(rest, c->frame().appEnvironment(), c->clockRef());
            engine.clock = c->clockRef();
            engine.errors = errors;
            engine.analytics = c->frame().analytics();

            DictationUseCase::Parts parts;
            parts.microphones = ProviderScope::readShared<MicrophoneSelectionRepository>(&scope);
            parts.settings = ProviderScope::readShared<UserSettingsRepository>(&scope);
            parts.shortcuts = ProviderScope::readShared<DictationShortcutRepository>(&scope);
            parts.sounds = ProviderScope::readShared<DictationSoundRepository>(&scope);
            parts.engine = std::make_unique<RealtimeDictationEngine>(std::move(engine));
            parts.indicator = std::make_unique<DictationIndicatorRepository>(c->instance(), errors);
            parts.messenger = &c->instance().appMessenger();
            parts.clock = &c->clock();
            parts.errors = errors;
            parts.analytics = c->frame().analytics();
            parts.tracer = c->sentry().weak_from_this();
            QPointer<QWidget> place(&scope);
            parts.insertionFailedMessage = [place] {
                return place ? textsAt(place).desktop().dictation().insertionFailed() : QString();
            };
            parts.shortcutUnseenMessage = [place] {
                return place ? textsAt(place).desktop().dictation().shortcutUnseen() : QString();
            };
            std::shared_ptr<DictationUseCase> useCase = DictationUseCase::create(std::move(parts));
            useCase->initialize();
            // An ended session takes the signed-in views, and this use case with them, only
            // once the dictation still running has ended.
            try {
                const std::weak_ptr<DictationUseCase> dictation = useCase;
                ProviderScope::read<AuthenticationCubit>(&scope).setSessionEndHold(
                    [dictation] { return finishBeforeSessionEnd(dictation); });
            } catch (const ProviderNotFoundError &) {
                // A chain built without the gate above it (its tests) has no sign-in to end.
            }
            return useCase;
        },
        disposeOnRelease<DictationUseCase>(errors), ProviderScope::Creation::atOnce);
}

void addDictationTab(MainScaffoldParts &parts, AppContext &context)
{
    AppContext *c = &context;
    const std::weak_ptr<ErrorReporter> errors = context.errorsRef();
    CubitObserver *observer = &context.cubitObserver();
    parts.holders.push_back(provide<DictationViewCubit>(
        [c, errors, observer](ProviderScope &scope) {
            DictationUseCase &useCase = ProviderScope::read<DictationUseCase>(&scope);
            const std::weak_ptr<AuthenticationRepository> identity =
                c->mainApp() ? std::weak_ptr<AuthenticationRepository>(c->mainApp()->identity)
                             : std::weak_ptr<AuthenticationRepository>();
            auto store = DictationTranscriptRepository::create(
                dictationTranscriptEntityService({c->frame().graphQL(), &c->clock(), errors}),
                [identity] { return userIdOf(identity); }, c->clock(), errors);
            QPointer<QWidget> place(&scope);
            const auto field = [place] { return place ? textsAt(place).desktop().tabs().dictation() : QString(); };
            DictationViewCubit::Messages messages{
                [place, field] {
                    return place ? textsAt(place).common().settings().loading().failed().message(field()) : QString();
                },
                [place, field] {
                    return place ? textsAt(place).common().settings().update().failed().message(field()) : QString();
                }};
            auto cubit = std::make_shared<DictationViewCubit>(DictationViewCubit::Dictation::of(useCase), std::move(store),
                                                              std::move(messages), c->frame().analytics(), observer);
            cubit->initialize();
            return cubit;
        },
        closeOnRelease<DictationViewCubit>(errors)));
    parts.listeners.push_back([](QWidget *scaffold) {
        listenForErrorToasts<DictationViewCubit>(
            scaffold,
            [](const DictationViewState &previous, const DictationViewState &next) {
                return previous.updateStatus != AsyncCommandStatus::error && next.updateStatus == AsyncCommandStatus::error;
            },
            [](const DictationViewState &state) { return state.errorMessage.value_or(QString()); });
    });
    parts.pages[0] = [](QWidget *parent) -> QWidget * { return new DictationView(parent); };
}

} // namespace qv
