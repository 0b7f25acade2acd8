#pragma once

#include "runtime/core/error.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QString>
#include <QStringView>

#include <cstdint>
#include <mutex>

namespace qv::updroverkit {

// The records and checks of the install helper's side of the protocol. The application
// uses the two format checks and the reservation response; the rest describes what the
// helper holds and is kept here so both sides share one definition.

// Two format checks both sides apply; they never fail.
class HelperProtocolValidation {
public:
    HelperProtocolValidation() = delete;

    // The 36-character lower-case form with hyphens of any UUID (8-4-4-4-12 hexadecimal
    // digits). Upper case, braces, a missing hyphen or anything around it are refused.
    static bool isTransactionID(QStringView text);

    // 1 character, or 3 to 128 characters; ASCII letters and digits at both ends, ASCII
    // letters, digits, ".", "_" and "-" in between.
    static bool isDottedIdentifier(QStringView text);
};

// SHA-256 of some bytes as 64 lower-case hexadecimal characters.
class HelperSHA256 {
public:
    HelperSHA256() = delete;
    static QString hex(QByteArrayView bytes);
};

// Text fields of the records compare by canonical equivalence: a letter written with a
// combining accent equals the precomposed letter.
bool helperTextEqual(const QString &a, const QString &b);

// A signer a policy allows: what kind of identity ("teamIdentifier", "requirement", ...)
// and its value.
struct HelperPolicySigner {
    QString kind;
    QString value;

    friend bool operator==(const HelperPolicySigner &a, const HelperPolicySigner &b)
    {
        return helperTextEqual(a.kind, b.kind) && helperTextEqual(a.value, b.value);
    }
};

// The install helper's signed policy: which application may use it, which helper it is,
// who must have signed both, and the lowest protocol version it accepts.
struct HelperPolicy {
    std::int64_t policyVersion = 0;
    QString policyID;
    QString applicationPackageID;
    QString helperServiceID;
    HelperPolicySigner allowedApplicationSigner;
    HelperPolicySigner allowedHelperSigner;
    std::int64_t minimumHelperProtocolVersion = 0;
    QString canonicalSHA256;

    friend bool operator==(const HelperPolicy &a, const HelperPolicy &b)
    {
        return a.policyVersion == b.policyVersion && helperTextEqual(a.policyID, b.policyID)
            && helperTextEqual(a.applicationPackageID, b.applicationPackageID)
            && helperTextEqual(a.helperServiceID, b.helperServiceID)
            && a.allowedApplicationSigner == b.allowedApplicationSigner && a.allowedHelperSigner == b.allowedHelperSigner
            && a.minimumHelperProtocolVersion == b.minimumHelperProtocolVersion
            && helperTextEqual(a.canonicalSHA256, b.canonicalSHA256);
    }
};

// Why the helper refuses a policy document. The application raises none of them.
class HelperPolicyError : public Error {
public:
    enum class Code { digestMismatch, invalidJSON, invalidPolicy, nonCanonicalJSON, unknownOrMissingField };

    explicit HelperPolicyError(Code code);
    Code code() const { return _code; }
    friend bool operator==(const HelperPolicyError &a, const HelperPolicyError &b) { return a._code == b._code; }

private:
    Code _code;
};

// What a caller presents to the helper to bind itself to one transaction.
struct HelperAuthenticationRequestV1 {
    std::int64_t schemaVersion = 0;
    std::int64_t protocolVersion = 0;
    QString transactionID;
    QString policyID;
    QString policySHA256;
    QString requestSHA256;
    QString helperSHA256;
    QString transactionNonce;
    QByteArray callerAuditToken;

    friend bool operator==(const HelperAuthenticationRequestV1 &a, const HelperAuthenticationRequestV1 &b)
    {
        return a.schemaVersion == b.schemaVersion && a.protocolVersion == b.protocolVersion
            && helperTextEqual(a.transactionID, b.transactionID) && helperTextEqual(a.policyID, b.policyID)
            && helperTextEqual(a.policySHA256, b.policySHA256) && helperTextEqual(a.requestSHA256, b.requestSHA256)
            && helperTextEqual(a.helperSHA256, b.helperSHA256)
            && helperTextEqual(a.transactionNonce, b.transactionNonce) && a.callerAuditToken == b.callerAuditToken;
    }
};

// A session the helper accepted: who called, which helper answered, under which policy
// and for which request.
struct AuthenticatedHelperSession {
    QString transactionID;
    QString applicationBundleIdentifier;
    QString helperBundleIdentifier;
    QString policySHA256;
    QString requestSHA256;

    friend bool operator==(const AuthenticatedHelperSession &a, const AuthenticatedHelperSession &b)
    {
        return helperTextEqual(a.transactionID, b.transactionID)
            && helperTextEqual(a.applicationBundleIdentifier, b.applicationBundleIdentifier)
            && helperTextEqual(a.helperBundleIdentifier, b.helperBundleIdentifier)
            && helperTextEqual(a.policySHA256, b.policySHA256) && helperTextEqual(a.requestSHA256, b.requestSHA256);
    }
};

// The helper's answer to a prepare request: the reservation it made.
struct InstallReservationResponseV1 {
    std::int64_t protocolVersion = 0;
    QString transactionID;
    QString readyToken;
    QString journalSHA256;
    QString helperEndpointIdentitySHA256;
    std::int64_t expiresAtUnixMilliseconds = 0;

    friend bool operator==(const InstallReservationResponseV1 &a, const InstallReservationResponseV1 &b)
    {
        return a.protocolVersion == b.protocolVersion && helperTextEqual(a.transactionID, b.transactionID)
            && helperTextEqual(a.readyToken, b.readyToken) && helperTextEqual(a.journalSHA256, b.journalSHA256)
            && helperTextEqual(a.helperEndpointIdentitySHA256, b.helperEndpointIdentitySHA256)
            && a.expiresAtUnixMilliseconds == b.expiresAtUnixMilliseconds;
    }
};

// Why the helper's reservation refused a response or a request.
class InstallReservationError : public Error {
public:
    enum class Code { invalidResponse, invalidState, expired };

    explicit InstallReservationError(Code code);
    Code code() const { return _code; }
    friend bool operator==(const InstallReservationError &a, const InstallReservationError &b) { return a._code == b._code; }

private:
    Code _code;
};

// The helper's reservation of one install: prepared, then committed in time, expired, or
// cancelled. The last three are final. Shared between threads; every read and transition
// takes its lock.
class InstallReservation {
public:
    enum class State { prepared, commitRequested, cancelled, expired };

    // InstallReservationError invalidResponse unless, in this order: protocol version 1,
    // a transaction identifier, a ready token (43 to 128 ASCII letters, digits, "-", "_"),
    // a journal digest and an endpoint identity digest (64 of 0-9 and a-f), an expiry of
    // at least 1.
    explicit InstallReservation(InstallReservationResponseV1 response);
    InstallReservation(const InstallReservation &) = delete;
    InstallReservation &operator=(const InstallReservation &) = delete;

    const InstallReservationResponseV1 &response() const { return _response; }
    State state() const;

    // From prepared: commitRequested while `nowUnixMilliseconds` is at most the expiry,
    // else expired (and InstallReservationError expired). From any other state:
    // InstallReservationError invalidState, the state unchanged.
    void requestCommit(std::int64_t nowUnixMilliseconds);
    // From prepared: cancelled. From any other state: invalidState.
    void requestCancellation();
    // The same as requestCancellation.
    void callerExitedBeforeCommit();

private:
    const InstallReservationResponseV1 _response;
    mutable std::mutex _lock;
    State _state = State::prepared;
};

} // namespace qv::updroverkit
