#pragma once

#include "packages/updrover/shared/enum_text.h"
#include "runtime/core/error.h"

#include <QMap>
#include <QString>
#include <QStringView>

#include <exception>

namespace qv::updroverkit {

// Where the install hand-off stopped: its phases in order.
enum class MacInstallPreparationPhase {
    helperConfiguration,
    stageVerification,
    installPreparation,
    restartPreparation,
    commitHandoff,
};

// A preparation refused by the configuration, stage or evidence checks.
class MacInstallPreparationError : public Error {
public:
    enum class Code {
        helperMissing,
        helperNotExecutable,
        helperSignatureInvalid,
        helperPolicyInvalid,
        helperReleaseKeysInvalid,
        hostMetadataInvalid,
        stageBindingMismatch,
        // The install folder's file system has no room for the helper's copy of the
        // release and the unpacked bundle.
        installVolumeFull,
    };

    explicit MacInstallPreparationError(Code code);
    Code code() const { return _code; }
    friend bool operator==(const MacInstallPreparationError &a, const MacInstallPreparationError &b)
    {
        return a._code == b._code;
    }

private:
    Code _code;
};

// A failure of the install-request code (the verified stage, the request and its
// evidence): domain "UpdroverKit.MacInstallRequest", code 1, a fixed English sentence as
// its description and nothing else.
class MacInstallRequestError : public Error {
public:
    explicit MacInstallRequestError(const QString &message);

    static constexpr QStringView domain = u"UpdroverKit.MacInstallRequest";
    static constexpr int code = 1;

    QString message() const { return QString::fromStdString(what()); }
};

// The failure for `message`, made but not raised.
MacInstallRequestError macInstallRequestFailure(const QString &message);

// What the update channel reports about a failed preparation: three fixed words, never
// the error's own message.
class MacInstallPreparationDiagnostic {
public:
    MacInstallPreparationDiagnostic() = delete;

    // {"phase", "reason", "action"}: the reason and action follow a preparation error or
    // an unavailable helper endpoint whatever the phase; any other error gets the phase's
    // own words.
    static QMap<QString, QString> details(const std::exception &error, MacInstallPreparationPhase phase);
};

} // namespace qv::updroverkit

template <>
struct qv::updrover::shared::EnumNames<qv::updroverkit::MacInstallPreparationPhase> {
    static constexpr std::string_view typeName = "MacInstallPreparationPhase";
    static constexpr std::array<std::string_view, 5> names{"helperConfiguration", "stageVerification",
                                                           "installPreparation", "restartPreparation", "commitHandoff"};
};

template <>
struct qv::updrover::shared::EnumNames<qv::updroverkit::MacInstallPreparationError::Code> {
    static constexpr std::string_view typeName = "MacInstallPreparationError";
    static constexpr std::array<std::string_view, 8> names{"helperMissing",          "helperNotExecutable",
                                                           "helperSignatureInvalid", "helperPolicyInvalid",
                                                           "helperReleaseKeysInvalid", "hostMetadataInvalid",
                                                           "stageBindingMismatch",   "installVolumeFull"};
};
