#pragma once

#include "packages/common/features/dictation/key_combo.h"
#include "packages/common/features/dictation_history/dictation_transcript.h"
#include "packages/common/services/analytics/analytics_event_logger.h"
#include "runtime/async/async_command_status.h"
#include "runtime/async/cubit.h"
#include "runtime/async/stream.h"

#include <QList>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

namespace qv {

class DictationTranscriptRepository;
class DictationUseCase;

struct DictationViewState {
    AsyncCommandStatus fetchStatus = AsyncCommandStatus::running;
    // The last save or delete.
    AsyncCommandStatus updateStatus = AsyncCommandStatus::initial;
    QList<DictationTranscript> transcripts{};
    QString shortcutLabel{};
    std::optional<QString> errorMessage{};

    struct Changes {
        std::optional<AsyncCommandStatus> fetchStatus{};
        std::optional<AsyncCommandStatus> updateStatus{};
        std::optional<QList<DictationTranscript>> transcripts{};
        std::optional<QString> shortcutLabel{};
        // Holding std::nullopt clears the message.
        std::optional<std::optional<QString>> errorMessage{};
    };
    DictationViewState copyWith(const Changes &changes) const;

    friend bool operator==(const DictationViewState &, const DictationViewState &) = default;
};

// The Dictation tab's state: the push-to-talk combination and the dictation history.
// It is also what saves every dictated text to the history, so texts dictated before
// the main screen exists (during onboarding) are not saved.
class DictationViewCubit final : public Cubit<DictationViewState> {
public:
    // What the tab needs of the dictation orchestrator.
    struct Dictation {
        std::function<KeyCombo()> shortcut;
        Stream<KeyCombo> shortcuts;
        Stream<QString> texts;

        static Dictation of(const DictationUseCase &useCase);
    };
    // The texts of the two failure messages, in the current UI language.
    struct Messages {
        std::function<QString()> loadFailed;
        std::function<QString()> updateFailed;
    };

    // Owns `store` and disposes it when it closes.
    DictationViewCubit(Dictation dictation, std::shared_ptr<DictationTranscriptRepository> store, Messages messages,
                       std::weak_ptr<AnalyticsService> analytics, CubitObserver *observer);

    void initialize();
    // Loads the history again (the retry).
    void load();
    void deleteTranscript(const QString &id);
    QCoro::Task<void> close() override;

private:
    QCoro::Task<void> _saveTranscript(QString text);
    QCoro::Task<void> _delete(QString id);
    QCoro::Task<void> _load();
    void _update(const DictationViewState::Changes &changes);

    Dictation _dictation;
    std::shared_ptr<DictationTranscriptRepository> _store;
    Messages _messages;
    AnalyticsEventLogger _analytics;
    StreamSubscription _texts;
    StreamSubscription _shortcuts;
    StreamSubscription _list;
    // Lets work that resumes after the holder is gone leave it alone.
    std::shared_ptr<bool> _alive = std::make_shared<bool>(true);
};

} // namespace qv
