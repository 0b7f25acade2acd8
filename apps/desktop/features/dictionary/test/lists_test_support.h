#pragma once

// The vocabulary and snippet holders over a signed-in user's settings store on devcloud,
// with a second device of the same user that changes the record behind their back.
#include "packages/common/features/settings/test/settings_test_support.h"
#include "packages/localization/generated/translations.h"
#include "packages/localization/locale_settings.h"
#include "testkit/testkit.h"

#include <QStringList>

namespace qv::test {

struct ListsBackEnd {
    ListsBackEnd() { runTask(locale.useDeviceLocale()); }

    // Stores the record as it is, without telling subscribers.
    void put(Json record)
    {
        record["owner"] = "sub-a";
        backEnd.standIn.putRecord(devcloud::GraphQLStandIn::Model::userSettings, record);
    }

    static Json terms(const QStringList &terms)
    {
        Json list = Json::array();
        int n = 0;
        for (const QString &term : terms) {
            list.push_back(Json{{"key", "k" + std::to_string(n++)}, {"term", term.toStdString()}});
        }
        return list;
    }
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
        if (record && record->contains(list) && (*record)[list].is_array()) {
            for (const Json &entry : (*record)[list]) {
                values << QString::fromStdString(entry.value(field, std::string()));
            }
        }
        return values;
    }
    QStringList storedTerms() const { return stored("user_vocabulary", "term"); }
    QStringList storedTriggers() const { return stored("text_snippets", "trigger"); }

    qsizetype writes() const { return backEnd.inputsOf(QStringLiteral("updateUserSettingsEntity")).size(); }

    void failWrites(int times = 1)
    {
        backEnd.standIn.injectFault({.kind = devcloud::GraphQLStandIn::Fault::Kind::graphQLErrors,
                                     .operation = QStringLiteral("updateUserSettingsEntity"),
                                     .times = times,
                                     .message = QStringLiteral("Network error")});
    }

    std::function<const Translations &()> texts()
    {
        return [this]() -> const Translations & { return locale.t(); };
    }

    FakeClock clock;
    GraphQLBackEnd backEnd{clock};
    std::shared_ptr<RecordingReporter> reporter = std::make_shared<RecordingReporter>();
    SignedInApp laptop{backEnd.endpoint(), QStringLiteral("token-laptop"), QStringLiteral("sub-a"), clock, reporter};
    RecordingObserver observer;
    LocaleSettings locale{*reporter, [] { return QStringList{QStringLiteral("en-GB")}; }};
};

} // namespace qv::test
