#pragma once

#include "packages/common/models/catalogue_text.h"
#include "packages/common/models/keyterm.h"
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

class CatalogueRoot;
class Translations;
struct UserSettings;
class UserSettingsRepository;

// A catalogue text in the given root's locale; the key itself when the root lacks it.
QString catalogueString(const CatalogueRoot &texts, const CatalogueText &text);

struct VocabularyState {
    AsyncCommandStatus fetchStatus = AsyncCommandStatus::running;
    AsyncCommandStatus updateStatus = AsyncCommandStatus::initial;
    QList<Keyterm> vocabulary{};
    std::optional<QString> errorMessage{};

    // Fields left empty keep their values; `errorMessage` given as an empty inner
    // optional clears the message.
    struct Changes {
        std::optional<AsyncCommandStatus> fetchStatus{};
        std::optional<AsyncCommandStatus> updateStatus{};
        std::optional<QList<Keyterm>> vocabulary{};
        std::optional<std::optional<QString>> errorMessage{};
    };
    VocabularyState copyWith(const Changes &changes) const;

    friend bool operator==(const VocabularyState &, const VocabularyState &) = default;
};

// The user's vocabulary as the Vocabulary tab shows it. Edits run one after another,
// each on the list current when it starts; every resulting list is checked against the
// vocabulary limits before the whole list is written. Changes of the record made
// elsewhere replace the list.
class VocabularyCubit final : public Cubit<VocabularyState> {
public:
    using Texts = std::function<const Translations &()>;

    // Starts the first load and follows the record's changes.
    VocabularyCubit(std::shared_ptr<UserSettingsRepository> userSettings, Texts texts, CubitObserver *observer,
                    std::weak_ptr<AnalyticsService> analytics = {});
    ~VocabularyCubit() override;

    // Never fails: a failure becomes the error state.
    QCoro::Task<void> load();

    // Each completes when its own queued step has finished (write and state included);
    // an edit that changes nothing completes without a state change.
    QCoro::Task<void> addTerm(QString term);
    QCoro::Task<void> updateTerm(QString key, QString term);
    QCoro::Task<void> removeTerm(QString key);

    QCoro::Task<void> close() override;

private:
    using Transform = std::function<std::optional<QList<Keyterm>>(const QList<Keyterm> &)>;

    QCoro::Task<void> _enqueue(QString eventName, Transform transform, bool removal);
    QCoro::Task<void> _step(QString eventName, Transform transform, bool removal);
    QCoro::Task<void> _persist(QString eventName, QList<Keyterm> vocabulary, bool removal);
    void _handleUserSettingsUpdate(const std::optional<UserSettings> &settings);
    QString _title() const;

    std::shared_ptr<UserSettingsRepository> _userSettings;
    Texts _texts;
    AnalyticsEventLogger _analytics;
    SerialQueue _queue;
    StreamSubscription _updates;
    std::shared_ptr<bool> _alive = std::make_shared<bool>(true);
};

} // namespace qv
