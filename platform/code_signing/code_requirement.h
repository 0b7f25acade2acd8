#pragma once

#include "runtime/core/error.h"

#include <QList>
#include <QString>
#include <QStringView>

#include <optional>

namespace qv::platform {

struct CodeSigningInformation;

// Requirement text that does not compile.
class CodeRequirementError : public Error {
public:
    using Error::Error;
};

// A code-signing requirement: clauses that must all hold, joined by "and":
//   identifier "<signing identifier>"
//   anchor trusted                          (signed by an anchor of the trust root)
//   certificate leaf[subject.OU] = "<team>" (signed for that team)
//   cdhash "<SHA-256 of the executable>"
// Strings are in double quotes with \" and \\ as the only escapes. Nothing else exists:
// no "or", no negation, no parentheses.
class CodeRequirement {
public:
    struct Clause {
        enum class Kind { identifier, anchorTrusted, teamIdentifier, cdhash };
        Kind kind = Kind::anchorTrusted;
        QString value;

        friend bool operator==(const Clause &, const Clause &) = default;
    };

    // CodeRequirementError for text that is not a requirement.
    static CodeRequirement compile(QStringView text);
    static std::optional<CodeRequirement> tryCompile(QStringView text);

    // The requirement a signature designates when it names none itself: its identifier,
    // the trust anchor and its team; for an ad-hoc signature, its executable's digest.
    static CodeRequirement designatedFor(const CodeSigningInformation &information);

    const QList<Clause> &clauses() const { return _clauses; }

    // The one written form: clauses in order, joined by " and ".
    QString text() const;

    // Whether a signature with this information satisfies every clause. The signature
    // itself must already have been checked: "anchor trusted" holds for any signature
    // that is not ad hoc.
    bool isSatisfiedBy(const CodeSigningInformation &information) const;

    friend bool operator==(const CodeRequirement &, const CodeRequirement &) = default;

private:
    QList<Clause> _clauses;
};

} // namespace qv::platform
