#pragma once

#include "packages/common/models/text_snippet.h"
#include "packages/common/services/analytics/analytics_event_logger.h"
#include "runtime/async/async_command_status.h"
#include "runtime/async/cubit.h"
#include "runtime/async/serial_queue.h"

#include <QList>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

namespace qv {

class Translations;
class UserSettingsRepository;

struct TextSnippetsState {
    AsyncCommandStatus fetchStatus = AsyncCommandStatus::running;
    AsyncCommandStatus updateStatus = AsyncCommandStatus::initial;
    QList<TextSnippet> snippets{};
    std::optional<QString> errorMessage{};

    // Fields left empty keep their values; `errorMessage` given as an empty inner
    // optional clears the message.
    struct Changes {
        std::optional<AsyncCommandStatus> fetchStatus{};
        std::optional<AsyncCommandStatus> updateStatus{};
        std::optional<QList<TextSnippet>> snippets{};
        std::optional<std::optional<QString>> errorMessage{};
    };
    TextSnippetsState copyWith(const Changes &changes) const;

    // The main screen toasts `errorMessage` whenever a step turns into an error; every
    // step passes through running first, so a repeated failure toasts again.
    static bool becameError(const TextSnippetsState &previous, const TextSnippetsState &next)
    {
        return next.updateStatus == AsyncCommandStatus::error && previous.updateStatus != AsyncCommandStatus::error;
    }

    friend bool operator==(const TextSnippetsState &, const TextSnippetsState &) = default;
};

// Leading and trailing white space removed, inner runs made one space; case kept.
QString normalizeSnippetTrigger(const QString &trigger);

// The user's text snippets as the Text snippets tab shows them. Additions, changes and
// removals run one after another; each reads the stored record, applies its change to
// the snippets stored there, checks the whole resulting list and writes it.
class TextSnippetsCubit final : public Cubit<TextSnippetsState> {
public:
    using Texts = std::function<const Translations &()>;

    TextSnippetsCubit(std::shared_ptr<UserSettingsRepository> userSettings, Texts texts, CubitObserver *observer,
                      std::weak_ptr<AnalyticsService> analytics = {});
    ~TextSnippetsCubit() override;

    // Never fails: a failure becomes the error state.
    QCoro::Task<void> load();
    // `id` empty for a new snippet. Completes when its own step has finished.
    QCoro::Task<void> save(std::optional<QString> id, QString text, QString trigger);
    QCoro::Task<void> remove(QString id);

private:
    using Transform = std::function<QList<TextSnippet>(const QList<TextSnippet> &)>;

    QCoro::Task<void> _enqueue(QString eventName, Transform transform, bool removal);
    QCoro::Task<void> _step(QString eventName, Transform transform, bool removal);
    std::optional<QString> _validate(const QList<TextSnippet> &next, const QList<TextSnippet> &stored,
                                     const QStringList &terms) const;
    QString _title() const;

    std::shared_ptr<UserSettingsRepository> _userSettings;
    Texts _texts;
    AnalyticsEventLogger _analytics;
    SerialQueue _queue;
    std::shared_ptr<bool> _alive = std::make_shared<bool>(true);
};

} // namespace qv
