#pragma once

#include "packages/common/models/record_fwd.h"
#include "packages/common/models/model_type.h"
#include "runtime/values/date_time.h"
#include "runtime/values/timestamp.h"

#include <QLatin1StringView>
#include <QString>

#include <optional>

namespace qv {

// One saved dictation of the history.
class DictationTranscriptEntity {
public:
    static constexpr const char *typeName = "DictationTranscriptEntity";

    // Field names for query filters.
    static constexpr QLatin1StringView OWNER{"owner"};
    static constexpr QLatin1StringView CREATEDAT{"createdAt"};
    static constexpr QLatin1StringView TRANSCRIPT{"transcript"};
    static constexpr QLatin1StringView EXPIRESAT{"expiresAt"};
    static constexpr QLatin1StringView ARCHIVED{"archived"};

    struct Fields {
        // A random UUID (version 4) when not given.
        std::optional<QString> id{};
        std::optional<Timestamp> expiresAt{};
        std::optional<bool> archived{};
    };
    // `createdAt` is declared by the schema and written by this client (unlike updatedAt).
    DictationTranscriptEntity(QString owner, DateTime createdAt, QString transcript, Fields fields);

    DictationTranscriptEntity(QString owner, DateTime createdAt, QString transcript)
        : DictationTranscriptEntity(std::move(owner), createdAt, std::move(transcript), Fields{})
    {
    }

    static DictationTranscriptEntity fromJson(const Json &json);
    Json toJson() const;
    const ModelTypeToken<DictationTranscriptEntity> &getInstanceType() const;

    const QString &id() const { return _d.id; }
    // The three required fields raise RequiredFieldError when a record read without them is asked.
    QString owner() const;
    DateTime createdAt() const;
    QString transcript() const;
    const std::optional<Timestamp> &expiresAt() const { return _d.expiresAt; }
    const std::optional<bool> &archived() const { return _d.archived; }
    const std::optional<DateTime> &updatedAt() const { return _d.updatedAt; }

    QString toString() const;
    // Equality and hash include createdAt, but not updatedAt.
    size_t hashCode() const;
    friend bool operator==(const DictationTranscriptEntity &a, const DictationTranscriptEntity &b);

private:
    friend struct records::RecordAccess;
    struct Data {
        QString id;
        std::optional<QString> owner;
        std::optional<DateTime> createdAt;
        std::optional<QString> transcript;
        std::optional<Timestamp> expiresAt;
        std::optional<bool> archived;
        std::optional<DateTime> updatedAt;
    };
    DictationTranscriptEntity() = default;
    template <typename Visit>
    static void visitFields(Visit &&visit);

    Data _d;
};

size_t qHash(const DictationTranscriptEntity &value, size_t seed = 0) noexcept;

inline const ModelTypeToken<DictationTranscriptEntity> DictationTranscriptEntityModelType;

} // namespace qv
