#pragma once

// The vocabulary and snippet holders over a signed-in user's settings store on devcloud,
// with a second device of the same user that changes the record behind their back.
#include "packages/common/features/settings/test/settings_test_support.h"
#include "packages/common/services/analytics/analytics_service.h"
#include "packages/localization/generated/translations.h"
#include "packages/localization/locale_settings.h"
#include "testkit/testkit.h"

#include <QStringList>

namespace qv::test {

// Event names, with "+params" when an event carried parameters.
class EventNames final : public AnalyticsService {
public:
    // Nothing in the body suspends, so the name is in `events` once the coroutine has run. A
    // parameter set that is present but empty still adds the suffix: "x" becomes "x+params".
    QCoro::Task<void> logEvent(QString name, std::optional<AnalyticsParameters> parameters) override
    {
        events.append(parameters ? name + QStringLiteral("+params") : name);
        co_return;
    }
    QStringList events;
};

struct ListsBackEnd {
    // The body runs after the members below are built, and it waits for the locale, so a holder
    // made later finds its texts ready.
    ListsBackEnd() { runTask(locale.useDeviceLocale()); }

    // Stores the record as it is, without telling subscribers.
    void put(Json record)
    {
        // `record` is a copy, so the caller's value stays as it was. The owner has to match the
        // user that `laptop` signs in as.
        record["owner"] = "sub-a";
        backEnd.standIn.putRecord(devcloud::GraphQLStandIn::Model::userSettings, record);
    }

    // Keys follow the position: `terms({"alpha", "beta"})` gives k0 for alpha and k1 for beta. No
    // terms give an empty array, not null.
    static Json terms(const QStringList &terms)
    {
        Json list = Json::array();
        int n = 0;
        for (const QString &term : terms) {
            list.push_back(Json{{"key", "k" + std::to_string(n++)}, {"term", term.toStdString()}});
        }
        return list;
    }
    // Same scheme as `terms()`, with ids s0, s1 and so on.
    static Json snippets(const QList<std::pair<QString, QString>> &triggersAndTexts)
    {
        Json list = Json::array();
        int n = 0;
        for (const auto &[trigger, text] : triggersAndTexts) {
            list.push_back(Json{{"id", "s" + std::to_string(n++)}, {"trigger", trigger.toStdString()},
                                {"text", text.toStdString()}});
        }
        return list;
    }
    // `numbered(3)` gives "term 0", "term 1", "term 2". The texts differ from one another, so a
    // long list breaks a count limit without also holding duplicates.
    static QStringList numbered(int count, const QString &prefix = QStringLiteral("term "))
    {
        QStringList list;
        for (int i = 0; i < count; ++i) {
            list << prefix + QString::number(i);
        }
        return list;
    }

    // The stored record's values of `field` in one entry list, in order.
    QStringList stored(const char *list, const char *field) const
    {
        QStringList values;
        const std::optional<Json> record = backEnd.settingsRecord();
        // A missing record, a missing list and a value that is no array all give an empty result.
        // An entry without the field still counts, as an empty string.
        if (record && record->contains(list) && (*record)[list].is_array()) {
            for (const Json &entry : (*record)[list]) {
                values << QString::fromStdString(entry.value(field, std::string()));
            }
        }
        return values;
    }
    QStringList storedTerms() const { return stored("user_vocabulary", "term"); }
    QStringList storedTriggers() const { return stored("text_snippets", "trigger"); }

    // Compare it with a reading taken before the step under test.
    qsizetype writes() const { return backEnd.inputsOf(QStringLiteral("updateUserSettingsEntity")).size(); }

    // The fault is tied to the update operation, so reads still succeed. With the default, the
    // next write fails and the one after it goes through.
    void failWrites(int times = 1)
    {
        backEnd.standIn.injectFault({.kind = devcloud::GraphQLStandIn::Fault::Kind::graphQLErrors,
                                     .operation = QStringLiteral("updateUserSettingsEntity"),
                                     .times = times,
                                     .message = QStringLiteral("Network error")});
    }

    std::function<const Translations &()> texts()
    {
        // The explicit return type matters: without it the lambda would return a copy, and the
        // reference handed on would dangle. The locale is read at each call, and `this` is
        // captured, so the fixture must outlive the holders.
        return [this]() -> const Translations & { return locale.t(); };
    }

    // Declaration order is construction order: the back end needs the clock, and `laptop` needs
    // the back end, the clock and the reporter.
    FakeClock clock;
    GraphQLBackEnd backEnd{clock};
    std::shared_ptr<RecordingReporter> reporter = std::make_shared<RecordingReporter>();
    SignedInApp laptop{backEnd.endpoint(), QStringLiteral("token-laptop"), QStringLiteral("sub-a"), clock, reporter};
    RecordingObserver observer;
    std::shared_ptr<EventNames> analytics = std::make_shared<EventNames>();
    LocaleSettings locale{*reporter, [] { return QStringList{QStringLiteral("en-GB")}; }};
};

} // namespace qv::test

#include "apps/desktop/features/dictionary/bloc/vocabulary_cubit.h"

// The screens of the two lists in a themed window, with the scaffold's scope of their
// holders, its snippet toasts, and a field elsewhere to click into.
#include "apps/desktop/features/main_scaffold/main_scaffold_view.h"
#include "apps/desktop/features/text_snippets/bloc/text_snippets_cubit.h"
#include "packages/common/widgets/provider_scope.h"
#include "packages/common/widgets/toast_notification.h"
#include "packages/localization/translation_provider.h"
#include "packages/theme/theme_data.h"

#include <QApplication>
#include <QDir>
#include <QLineEdit>
#include <QVBoxLayout>

namespace qv::test {

struct ListScreens : ListsBackEnd {
    ListScreens()
    {
        // The nesting is provider (the window), root, then the field and the overlay side by side,
        // with the scope in the overlay and the page in the scope.
        auto *root = new ThemedRoot(ThemeDataContainer::desktop());
        auto *provider = new TranslationProvider(locale, root);
        window.reset(provider);
        provider->layout()->addWidget(root);
        auto *rootLayout = new QVBoxLayout(root);
        // Room around the field at the top for its focus ring.
        rootLayout->setContentsMargins(8, 8, 8, 0);
        elsewhere = new QLineEdit(root);
        elsewhere->setObjectName(QStringLiteral("elsewhere"));
        rootLayout->addWidget(elsewhere);
        overlay = new ToastOverlay(clock, root);
        rootLayout->addWidget(overlay, 1);
        std::vector<ProviderScope::Entry> entries;
        entries.push_back(provide<TextSnippetsCubit>([this](ProviderScope &) {
            auto cubit = std::make_shared<TextSnippetsCubit>(laptop.repository, texts(), &observer, analytics);
            // The snippet holder's load is started here; the vocabulary holder below gets no such
            // call.
            spawn(cubit->load(), reporter, QStringLiteral("TextSnippetsCubit"));
            return cubit;
        }, closeOnRelease<TextSnippetsCubit>(reporter)));
        entries.push_back(provide<VocabularyCubit>([this](ProviderScope &) {
            return std::make_shared<VocabularyCubit>(laptop.repository, texts(), &observer, analytics);
        }, closeOnRelease<VocabularyCubit>(reporter)));
        scope = new ProviderScope(std::move(entries), overlay);
        overlay->setContent(scope);
        page = new QWidget;
        new QVBoxLayout(page);
        scope->setContent(page);
        listenForErrorToasts<TextSnippetsCubit>(page, &TextSnippetsState::becameError,
                                                [](const TextSnippetsState &s) { return s.errorMessage.value_or(QString()); });
        window->resize(760, 560);
        window->show();
        QApplication::setActiveWindow(window.get());
        // Qt gives a widget the keyboard focus only in an active window, and the rows style and
        // commit on focus changes, so tests must not start before this.
        pumpUntil([this] { return window->isActiveWindow(); });
    }

    ~ListScreens()
    {
        // The window goes while the base's back end and reporter are still alive, and the pumping
        // lets work queued by the teardown run before they go too.
        window.reset();
        pumpPending();
    }

    template <typename View>
    View *show(View *view)
    {
        // The layout gives the view to the page, so the returned pointer is borrowed and dies with
        // the window. Pumping lets the view's posted work run, such as a draft row's delayed
        // focus.
        page->layout()->addWidget(view);
        pumpPending();
        return view;
    }

    QStringList toasts() const
    {
        QStringList texts;
        // The search goes through the whole widget tree and also finds toasts that are hidden but
        // not yet deleted.
        for (ErrorToast *toast : window->findChildren<ErrorToast *>()) {
            texts << toast->title();
        }
        return texts;
    }

    // Renders the window to <build>/screenshots/<name>.png for a look.
    void screenshot(const QString &name) const
    {
        QDir().mkpath(QStringLiteral("screenshots"));
        window->grab().save(QStringLiteral("screenshots/") + name + QStringLiteral(".png"));
    }

    // Owns the widget tree; the pointers below lead into it and dangle once it is reset.
    std::unique_ptr<QWidget> window;
    QLineEdit *elsewhere = nullptr;
    ToastOverlay *overlay = nullptr;
    ProviderScope *scope = nullptr;
    QWidget *page = nullptr;
};

} // namespace qv::test
