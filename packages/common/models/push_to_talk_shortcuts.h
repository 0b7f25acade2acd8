#pragma once

#include "packages/common/models/record_fwd.h"

#include <QString>

#include <optional>

namespace qv {

// One serialised key combination per client platform; this client owns "macos" and
// carries the other slots unchanged.
class PushToTalkShortcuts {
public:
    static constexpr const char *typeName = "PushToTalkShortcuts";

    struct Fields {
        std::optional<QString> macos{};
        std::optional<QString> windows{};
        std::optional<QString> webMacos{};
        std::optional<QString> webWindows{};
    };
    explicit PushToTalkShortcuts(Fields fields);

    PushToTalkShortcuts() : PushToTalkShortcuts(Fields{}) {}

    static PushToTalkShortcuts fromJson(const Json &json);
    Json toJson() const;

    const std::optional<QString> &macos() const { return _d.macos; }
    const std::optional<QString> &windows() const { return _d.windows; }
    const std::optional<QString> &webMacos() const { return _d.webMacos; }
    const std::optional<QString> &webWindows() const { return _d.webWindows; }

    QString toString() const;
    size_t hashCode() const;
    friend bool operator==(const PushToTalkShortcuts &a, const PushToTalkShortcuts &b);

private:
    friend struct records::RecordAccess;
    struct Data : Fields {};
    template <typename Visit>
    static void visitFields(Visit &&visit);

    Data _d;
};

size_t qHash(const PushToTalkShortcuts &value, size_t seed = 0) noexcept;

} // namespace qv
