/*
 * Checks the rules by which a host app hands an update to its install helper, mostly through
 * tables of inputs with expected results. The first tests cover the host's side: raw transaction
 * values, a shared reservation that calls back when dropped, and the mapping of errors to
 * diagnostic text. The next ones cover the helper's side: text formats, the reservation state
 * machine and record equality. The code identity test signs a copied program, runs it as a child
 * process and compares what is read from disk with what is read from the process. The last tests
 * cover bundle paths and event summaries.
 */
#include "packages/updrover/macos/UpdroverKit/embedded_helper_locator.h"
#include "packages/updrover/macos/UpdroverKit/handoff_text_rules.h"
#include "packages/updrover/macos/UpdroverKit/helper_code_identity.h"
#include "packages/updrover/macos/UpdroverKit/helper_event_log.h"
#include "packages/updrover/macos/UpdroverKit/helper_protocol_records.h"
#include "packages/updrover/macos/UpdroverKit/mac_install_preparation.h"
#include "packages/updrover/macos/UpdroverKit/mac_install_transaction.h"
#include "packages/updrover/macos/UpdroverKit/test/install_kit_fixture.h"
#include "platform/process_info/real/proc_process_info.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QProcess>

#include <stdexcept>

namespace qv::updroverkit {
namespace {

using namespace test;

// A lowercase, hyphenated UUID. The format tests build their refused variants from it by
// upper-casing, bracing or trimming it, so it has to stay valid itself.
const QString kTransactionId = "6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4b";

TEST(InstallTransactionModelTest, rawValuesAndWireNames)
{
    // Position in each list is the raw value, so raw 3 must decode to "completed" as a state and
    // to "rejected" as a result code. Reordering either enum breaks this.
    const QStringList states{"unknown",   "prepared", "commitAccepted", "completed",
                             "cancelled", "expired",  "rolledBack",     "manualActionRequired"};
    const QStringList codes{"none",
                            "accepted",
                            "succeeded",
                            "rejected",
                            "endpointUnavailable",
                            "authenticationFailed",
                            "invalidResponse",
                            "recoveryRequired"};
    for (int raw = 0; raw < 8; ++raw) {
        EXPECT_EQ(shared::enumName(*installTransactionStateFromRaw(raw)), states[raw]);
        EXPECT_EQ(shared::enumName(*installTransactionResultCodeFromRaw(raw)), codes[raw]);
    }
    // These are the neighbours just outside 0 to 7. They must decode to nothing, not fall back to
    // the valid value "unknown" or "none".
    for (const int raw : {-1, 8}) {
        EXPECT_FALSE(installTransactionStateFromRaw(raw)) << raw;
        EXPECT_FALSE(installTransactionResultCodeFromRaw(raw)) << raw;
    }
    const InstallTransactionStatus empty{kTransactionId, InstallTransactionState::unknown, InstallTransactionResultCode::none,
                                         {}, {}, {}};
    EXPECT_EQ(empty, empty);
}

// Dropping a reservation cancels it on the helper's side exactly when nobody committed
// or cancelled it, and only once.
TEST(InstallTransactionModelTest, reservationAbandonsExactlyOnce)
{
    // The expiry of 99 milliseconds after the epoch is long past, yet the cases below expect an
    // active reservation: building one from a response does not compare the expiry with the clock.
    const InstallReservationResponseV1 response{1, kTransactionId, QString(43, u't'), QString(64, u'a'), QString(64, u'b'), 99};
    using Holder = std::shared_ptr<MacInstallReservation>;
    struct Case {
        const char *name;
        // Receives both holder slots, so a case can deactivate the reservation, drop it early or
        // move ownership into the second slot.
        std::function<void(Holder &, Holder &)> use;
        int abandons;
    };
    const QList<Case> cases{
        {"dropped while active", [](Holder &, Holder &) {}, 1},
        {"dropped after a commit", [](Holder &r, Holder &) { EXPECT_TRUE(r->deactivate()); }, 0},
        {"deactivated twice",
         [](Holder &r, Holder &) {
             EXPECT_TRUE(r->deactivate());
             // Only the call that ends the active state returns true, which lets a caller tell
             // whether it was the one to do so.
             EXPECT_FALSE(r->deactivate());
         },
         0},
        {"shared, a second holder outliving the first",
         [](Holder &r, Holder &second) {
             second = r;
             // Dropping the first pointer leaves one owner, so the reservation must stay active
             // and the abandon callback must wait for the second.
             r.reset();
             EXPECT_TRUE(second->isActive());
         },
         1},
    };
    for (const Case &c : cases) {
        // The callback holds this counter by reference. It is declared before both holders so that
        // it outlives them.
        int abandons = 0;
        Holder reservation = MacInstallReservation::fromResponse(response, [&] { ++abandons; });
        Holder second;
        EXPECT_TRUE(reservation->isActive()) << c.name;
        c.use(reservation, second);
        EXPECT_EQ(abandons, 0) << c.name << ": nothing runs while a holder remains";
        // In the shared case this pointer is already empty and the reset does nothing; the reset
        // of the second holder then triggers the single abandon. In the other cases it is this
        // reset that releases the reservation.
        reservation.reset();
        second.reset();
        EXPECT_EQ(abandons, c.abandons) << c.name;
    }

    // The callback runs while the last holder is being released. An exception leaving a destructor
    // would end the process, so the reservation has to swallow it.
    auto failing = MacInstallReservation::fromResponse(response, [] { throw std::runtime_error("helper gone"); });
    EXPECT_NO_THROW(failing.reset());

    // An empty callback is allowed. This reservation is still active when the test ends, so its
    // release must cope with having nothing to call.
    const auto reservation = MacInstallReservation::fromResponse(response, {});
    EXPECT_EQ(reservation->transactionID(), kTransactionId);
    EXPECT_EQ(reservation->readyToken(), QString(43, u't'));
    // The two digests are filled with different letters so that a swap would show: the "a" digest
    // comes back here and the "b" digest as the endpoint identity.
    EXPECT_EQ(reservation->responseDigestSHA256(), QString(64, u'a'));
    EXPECT_EQ(reservation->helperEndpointIdentitySHA256(), QString(64, u'b'));
    EXPECT_EQ(reservation->expiresAtUnixMilliseconds(), 99);
}

TEST(InstallTransactionModelTest, outcomesAndErrors)
{
    using Outcome = MacInstallOperationOutcome<QString>;
    EXPECT_EQ(Outcome::success("digest").value(), "digest");
    EXPECT_TRUE(Outcome::success("digest").isSuccess());
    EXPECT_EQ(Outcome::invalidResponse().kind(), Outcome::Case::invalidResponse);
    // Neither outcome carries a value, so equality has to take the kind into account.
    EXPECT_NE(Outcome::endpointUnavailable(), Outcome::privilegedHelperApprovalRequired());

    EXPECT_EQ(MacInstallClientError(MacInstallClientError::Code::inactiveReservation),
              MacInstallClientError(MacInstallClientError::Code::inactiveReservation));
    EXPECT_EQ(shared::enumName(MacInstallClientError::Code::installRecoveryRequired), "installRecoveryRequired");
    // The message and the path are kept apart: what() returns the message alone, and the path is
    // read through its own accessor.
    const MacInstallHelperError helper(MacInstallHelperError::directoryMissing.toString(), "/tmp/stage/Quorvane.app");
    EXPECT_STREQ(helper.what(), "Staged macOS update directory does not exist.");
    EXPECT_EQ(helper.path(), "/tmp/stage/Quorvane.app");
}

TEST(InstallPreparationDiagnosticTest, detailsTable)
{
    using Phase = MacInstallPreparationPhase;
    using Prep = MacInstallPreparationError::Code;
    using Client = MacInstallClientError::Code;
    struct Case {
        // Throws the error under test, so that details() receives a caught exception of the real
        // concrete type.
        std::function<void()> raise;
        Phase phase;
        const char *reason;
        const char *action;
    };
    const auto prep = [](Prep code) { return [code] { throw MacInstallPreparationError(code); }; };
    const auto client = [](Client code) { return [code] { throw MacInstallClientError(code); }; };
    const auto request = [] { throw macInstallRequestFailure("Signed release manifest is invalid."); };
    const auto other = [] { throw std::runtime_error("disk full"); };
    // A preparation error gives its own code name as the reason, whatever the phase: helperMissing
    // raised during commitHandoff still asks for a rebuild, not for recovery. Errors without a
    // reason of their own get the phase name plus "Failed", as a plain runtime_error in
    // restartPreparation gives "restartPreparationFailed". The action can still depend on the
    // error: in installPreparation, an invalid reservation response leads to
    // "verifyHostHelperSetup".
    const QList<Case> cases{
        {prep(Prep::helperMissing), Phase::commitHandoff, "helperMissing", "rebuildAndReinstallHost"},
        {prep(Prep::helperNotExecutable), Phase::helperConfiguration, "helperNotExecutable", "rebuildAndReinstallHost"},
        {prep(Prep::helperSignatureInvalid), Phase::helperConfiguration, "helperSignatureInvalid", "rebuildAndReinstallHost"},
        {prep(Prep::helperPolicyInvalid), Phase::helperConfiguration, "helperPolicyInvalid", "rebuildAndReinstallHost"},
        {prep(Prep::helperReleaseKeysInvalid), Phase::helperConfiguration, "helperReleaseKeysInvalid", "rebuildAndReinstallHost"},
        {prep(Prep::hostMetadataInvalid), Phase::installPreparation, "hostMetadataInvalid", "rebuildAndReinstallHost"},
        {prep(Prep::stageBindingMismatch), Phase::stageVerification, "stageBindingMismatch", "downloadUpdateAgain"},
        {client(Client::endpointUnavailable), Phase::commitHandoff, "helperEndpointUnavailable", "verifyHostHelperSetup"},
        {client(Client::installRecoveryRequired), Phase::commitHandoff, "commitHandoffFailed", "inspectInstallRecovery"},
        {other, Phase::helperConfiguration, "helperConfigurationFailed", "rebuildAndReinstallHost"},
        {request, Phase::stageVerification, "stageVerificationFailed", "verifyReleaseKeysAndRedownload"},
        {client(Client::invalidReservationResponse), Phase::installPreparation, "installPreparationFailed", "verifyHostHelperSetup"},
        {other, Phase::restartPreparation, "restartPreparationFailed", "verifyRestartBootstrap"},
        {other, Phase::commitHandoff, "commitHandoffFailed", "inspectInstallRecovery"},
    };
    for (const Case &c : cases) {
        try {
            c.raise();
        } catch (const std::exception &error) {
            // The error arrives as a std::exception reference, so details() has to recognise the
            // concrete type behind it.
            const QMap<QString, QString> details = MacInstallPreparationDiagnostic::details(error, c.phase);
            // Comparing whole maps also fails on an extra key, so the details consist of exactly
            // these three entries.
            EXPECT_EQ(details, (QMap<QString, QString>{{"phase", shared::enumName(c.phase)},
                                                       {"reason", c.reason},
                                                       {"action", c.action}}))
                << c.reason;
        }
    }
    const MacInstallRequestError failure = macInstallRequestFailure("Canonical JSON is not UTF-8.");
    EXPECT_EQ(failure.message(), "Canonical JSON is not UTF-8.");
    // Domain and code belong to the type, not to the instance, so request failures differ from
    // each other only in their message.
    EXPECT_EQ(MacInstallRequestError::domain, u"UpdroverKit.MacInstallRequest");
    EXPECT_EQ(MacInstallRequestError::code, 1);

    EXPECT_EQ(shared::enumFromName<Phase>(u"stageVerification"), Phase::stageVerification);
    EXPECT_FALSE(shared::enumFromName<Phase>(u"StageVerification"));
    // The table above uses all five phases. A new phase breaks this count, which is the cue to add
    // rows for it there.
    EXPECT_EQ(shared::allEnumCases<Phase>().size(), 5u);
    EXPECT_EQ(shared::enumFromName<Prep>(u"helperMissing"), Prep::helperMissing);
    EXPECT_FALSE(shared::enumFromName<Prep>(u"HelperMissing"));
}

TEST(HelperProtocolValidationTest, transactionIdentifiers)
{
    struct Case {
        QString text;
        bool valid;
    };
    // Only the lowercase 8-4-4-4-12 hexadecimal form counts. Version and variant digits are not
    // checked: the all-zero identifier passes, and so does the third row, with 1 and 0 in those
    // places. The row ending in "g" has the right shape and fails on that one character.
    for (const Case &c : QList<Case>{{kTransactionId, true},
                                     {"00000000-0000-0000-0000-000000000000", true},
                                     {"6f1c2a3b-4d5e-1f60-0a7b-9c0d1e2f3a4b", true},
                                     {kTransactionId.toUpper(), false},
                                     {"{" + kTransactionId + "}", false},
                                     {QString(kTransactionId).remove(u'-'), false},
                                     {kTransactionId + " ", false},
                                     {"6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4g", false},
                                     {"", false}}) {
        EXPECT_EQ(HelperProtocolValidation::isTransactionID(c.text), c.valid) << c.text.toStdString();
    }
}

TEST(HelperProtocolValidationTest, dottedIdentifiers)
{
    struct Case {
        QString text;
        bool valid;
    };
    // One character passes, two do not, and from three the limit is 128: "a", 126 fillers and "z"
    // make 128, while one more filler makes 129. The first and last characters must be ASCII
    // letters or digits; dots, hyphens and underscores are allowed only between them.
    for (const Case &c : QList<Case>{{"a", true},
                                     {"a.b", true},
                                     {"com.quorvane.install-helper", true},
                                     {"A_9", true},
                                     {"a" + QString(126, u'x') + "z", true},
                                     {"ab", false},
                                     {"a" + QString(127, u'x') + "z", false},
                                     {".ab", false},
                                     {"ab.", false},
                                     {"_ab", false},
                                     {"ab-", false},
                                     {"a b", false},
                                     {"a/b", false},
                                     {QString::fromUtf8("\u00e9ab"), false},
                                     {QString::fromUtf8("a\u00e9b"), false},
                                     {"", false},
                                     {"-", false}}) {
        EXPECT_EQ(HelperProtocolValidation::isDottedIdentifier(c.text), c.valid) << c.text.toStdString();
    }
}

// Digests and ready tokens are ASCII: other Unicode digits and letters are refused.
TEST(HelperProtocolValidationTest, digestsAndReadyTokens)
{
    struct Case {
        QString text;
        bool valid;
    };
    // A digest is exactly 64 lowercase hexadecimal digits. The last three rows have the right
    // length, so only the character check can refuse them. QChar::isDigit accepts U+0663 and
    // U+FF11, and QChar::isNumber accepts U+00B2, so neither may replace an explicit ASCII range.
    for (const Case &c : QList<Case>{{QString(64, u'0'), true},
                                     {"0123456789abcdef" + QString(48, u'f'), true},
                                     {QString(63, u'a'), false},
                                     {QString(65, u'a'), false},
                                     {"A" + QString(63, u'a'), false},
                                     {"g" + QString(63, u'a'), false},
                                     {QString(64, QChar(0x0663)), false},
                                     {QString(64, QChar(0xFF11)), false},
                                     {QString(64, QChar(0x00B2)), false}}) {
        EXPECT_EQ(isValidDigest(c.text), c.valid) << c.text.toStdString();
    }
    // Tokens run from 43 to 128 characters of ASCII letters, digits, "-" and "_". The rows with
    // "=", U+00E9 and U+0663 are 42 + 1 = 43 long, so they fail on the last character and not on
    // length.
    for (const Case &c : QList<Case>{{QString(43, u'a'), true},
                                     {QString(128, u'Z'), true},
                                     {"aZ09-_" + QString(37, u'x'), true},
                                     {QString(42, u'a'), false},
                                     {QString(129, u'a'), false},
                                     {QString(42, u'a') + "=", false},
                                     {QString(42, u'a') + QChar(0x00E9), false},
                                     {QString(42, u'a') + QChar(0x0663), false}}) {
        EXPECT_EQ(isValidReadyToken(c.text), c.valid) << c.text.toStdString();
    }
    // The well-known SHA-256 of zero bytes, written in the lowercase form that isValidDigest
    // requires.
    EXPECT_EQ(HelperSHA256::hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST(InstallReservationTest, responseRules)
{
    // Uses the lowest accepted expiry, 1, beside the refused 0 below. Each case changes one field
    // of a copy, so a refusal points to that field alone.
    const InstallReservationResponseV1 valid{1, kTransactionId, QString(43, u't'), QString(64, u'a'), QString(64, u'b'), 1};
    struct Case {
        const char *name;
        std::function<void(InstallReservationResponseV1 &)> edit;
        bool accepted;
    };
    const QList<Case> cases{
        {"valid", [](auto &) {}, true},
        {"ready token of 128", [](auto &r) { r.readyToken = QString(128, u't'); }, true},
        {"ready token of 42", [](auto &r) { r.readyToken = QString(42, u't'); }, false},
        {"journal digest of 63", [](auto &r) { r.journalSHA256 = QString(63, u'a'); }, false},
        {"endpoint digest with a capital", [](auto &r) { r.helperEndpointIdentitySHA256 = "B" + QString(63, u'b'); }, false},
        {"protocol version 2", [](auto &r) { r.protocolVersion = 2; }, false},
        {"expiry 0", [](auto &r) { r.expiresAtUnixMilliseconds = 0; }, false},
        {"transaction in capitals", [](auto &r) { r.transactionID = kTransactionId.toUpper(); }, false},
    };
    for (const Case &c : cases) {
        InstallReservationResponseV1 response = valid;
        c.edit(response);
        bool accepted = true;
        try {
            // Validation happens in the constructor: a bad response throws invalidResponse and
            // leaves no reservation behind, and a good one starts as prepared.
            InstallReservation reservation(response);
            EXPECT_EQ(reservation.state(), InstallReservation::State::prepared);
        } catch (const InstallReservationError &error) {
            EXPECT_EQ(error.code(), InstallReservationError::Code::invalidResponse);
            accepted = false;
        }
        EXPECT_EQ(accepted, c.accepted) << c.name;
    }
}

TEST(InstallReservationTest, transitions)
{
    using State = InstallReservation::State;
    using Code = InstallReservationError::Code;
    const InstallReservationResponseV1 response{1, kTransactionId, QString(43, u't'), QString(64, u'a'), QString(64, u'b'), 5000};
    // Turns a thrown reservation error into its code, and a call that succeeds into nullopt.
    // Exceptions of another type pass through and fail the test.
    const auto failure = [](const std::function<void()> &call) -> std::optional<Code> {
        try {
            call();
        } catch (const InstallReservationError &error) {
            return error.code();
        }
        return std::nullopt;
    };

    InstallReservation onTime(response);
    // The deadline is inclusive: a commit at 5000 against an expiry of 5000 is accepted, while
    // 5001 below is one millisecond too late.
    EXPECT_EQ(failure([&] { onTime.requestCommit(5000); }), std::nullopt);
    EXPECT_EQ(onTime.state(), State::commitRequested);
    // Once a commit is requested, neither a cancellation nor a second commit is accepted, and the
    // refused calls leave the state as it was.
    EXPECT_EQ(failure([&] { onTime.requestCancellation(); }), Code::invalidState);
    EXPECT_EQ(failure([&] { onTime.requestCommit(1); }), Code::invalidState);
    EXPECT_EQ(onTime.state(), State::commitRequested);

    InstallReservation late(response);
    // The late commit does two things: it throws, and it moves the reservation to expired for
    // good. A later attempt with the earlier time 1 is then refused for its state, not for its
    // time.
    EXPECT_EQ(failure([&] { late.requestCommit(5001); }), Code::expired);
    EXPECT_EQ(late.state(), State::expired);
    EXPECT_EQ(failure([&] { late.requestCommit(1); }), Code::invalidState);

    InstallReservation cancelled(response);
    // A caller that exits while the reservation is prepared cancels it without an error. Cancelled
    // is final, so an explicit cancellation afterwards is refused.
    EXPECT_EQ(failure([&] { cancelled.callerExitedBeforeCommit(); }), std::nullopt);
    EXPECT_EQ(cancelled.state(), State::cancelled);
    EXPECT_EQ(failure([&] { cancelled.requestCancellation(); }), Code::invalidState);
}

TEST(HelperRecordsTest, textFieldsCompareByCanonicalEquivalence)
{
    // The two spellings look the same but hold different code units: U+00E9 against "e" followed
    // by U+0301. Plain QString equality would tell them apart, so the record has to normalise
    // before it compares.
    const HelperPolicySigner composed{"teamIdentifier", QString::fromUtf8("Caf\u00e9")};
    const HelperPolicySigner decomposed{"teamIdentifier", QString::fromUtf8("Cafe\u0301")};
    EXPECT_EQ(composed, decomposed);
    EXPECT_NE(composed, (HelperPolicySigner{"teamIdentifier", "Cafe"}));
    EXPECT_EQ(HelperAuthenticationError::securityFrameworkFailure(-3), HelperAuthenticationError::securityFrameworkFailure(-3));
    // The status number is part of the error's equality, not just its code.
    EXPECT_NE(HelperAuthenticationError::securityFrameworkFailure(-3), HelperAuthenticationError::securityFrameworkFailure(-4));
    EXPECT_EQ(HelperAuthenticationError(HelperAuthenticationError::Code::codeIdentityMismatch),
              HelperAuthenticationError(HelperAuthenticationError::Code::codeIdentityMismatch));
}

// A child that runs a copy of a small program until the test ends it.
class RunningChild {
public:
    explicit RunningChild(const QString &program)
    {
        // The program gets "60" as its argument. For the copy of sleep used below that means sixty
        // seconds, which bounds the child's life even if the destructor never runs.
        _process.start(program, {QStringLiteral("60")});
        _started = _process.waitForStarted();
    }
    ~RunningChild()
    {
        // kill() only sends the signal; waiting afterwards makes sure the child has ended and been
        // reaped before the QProcess is destroyed.
        _process.kill();
        _process.waitForFinished();
    }
    // The constructor does not report a failed start, so check this before using id(), which is 0
    // when no process runs.
    bool started() const { return _started; }
    std::int32_t id() const { return std::int32_t(_process.processId()); }

private:
    QProcess _process;
    bool _started = false;
};

TEST(HelperCodeIdentityTest, staticAndRunningIdentities)
{
    HostBundle host;
    // QFile::copy neither creates missing parent directories nor overwrites a file, so the
    // directory comes first and the helper must not exist yet.
    sf::makeDirectory(host.path() + "/Contents/Helpers");
    ASSERT_TRUE(QFile::copy("/bin/sleep", host.helperPath()));
    // Signs with the fixture's own anchor. The trust root below is read from that same anchor,
    // which is what lets "anchor trusted" hold for this file.
    platform::CodeSignatureWriter::signFile(host.helperPath(), {"com.quorvane.install-helper", "QUORVANE1", {}, {}},
                                            host.anchor);
    const auto processes = std::make_shared<platform::ProcProcessInfo>();
    const auto codeSigning = std::make_shared<platform::SignatureRecordCodeSigning>(
        platform::CodeSigningTrustRoot::fromDocument(host.anchor.trustRootDocument()), processes);
    const SecurityFrameworkHelperCodeIdentityChecker checker(codeSigning, processes);
    const QString requirement = "identifier \"com.quorvane.install-helper\" and anchor trusted";
    // Keeps three results apart: nullopt when nothing was thrown, the status number for a
    // securityFrameworkFailure, and 1 for any other authentication error.
    const auto status = [](const std::function<void()> &call) -> std::optional<std::int32_t> {
        try {
            call();
        } catch (const HelperAuthenticationError &error) {
            return error.code() == HelperAuthenticationError::Code::securityFrameworkFailure ? error.status() : 1;
        }
        return std::nullopt;
    };

    const HelperCodeIdentity file = checker.staticCodeIdentity(fileUrl(host.helperPath()), requirement);
    // The digest covers the file as it stands after signing, so it has to be computed here and not
    // from /bin/sleep.
    EXPECT_EQ(file, (HelperCodeIdentity{"com.quorvane.install-helper", "QUORVANE1", requirement,
                                        shared::sha256DigestText(sf::readFile(host.helperPath())), true}));
    // "anchor" alone is an incomplete requirement and fails as invalid. The next check uses a
    // well-formed requirement that names another identifier, which must give a different status.
    EXPECT_EQ(status([&] { checker.staticCodeIdentity(fileUrl(host.helperPath()), "anchor"); }),
              std::int32_t(platform::CodeSigningStatus::requirementInvalid));
    EXPECT_EQ(status([&] { checker.staticCodeIdentity(fileUrl(host.helperPath()), "identifier \"other\""); }),
              std::int32_t(platform::CodeSigningStatus::requirementNotSatisfied));

    // The child starts after the signing, so the process runs the signed file.
    const RunningChild child(host.helperPath());
    ASSERT_TRUE(child.started());
    const auto token = platform::ProcessAuditToken::of(*processes, child.id());
    ASSERT_TRUE(token);
    const HelperCodeIdentity running = checker.runningCodeIdentity(token->bytes(), requirement);
    // A running process yields the same identifier, team and requirement as the file, but its
    // digest is empty. Code that compares the two identities cannot expect equal digests.
    EXPECT_EQ(running, (HelperCodeIdentity{"com.quorvane.install-helper", "QUORVANE1", requirement, "", true}));
    platform::ProcessAuditToken stale = *token;
    // One microsecond's difference in start time makes the token name another process, although
    // the process ID still matches. This keeps a reused ID from passing for the earlier process.
    stale.startTime.microseconds += 1;
    EXPECT_EQ(status([&] { checker.runningCodeIdentity(stale.bytes(), requirement); }),
              std::int32_t(platform::CodeSigningStatus::processUnavailable));
    // Bytes that do not form a token are reported like a process that is gone, with no separate
    // error.
    EXPECT_EQ(status([&] { checker.runningCodeIdentity("short", requirement); }),
              std::int32_t(platform::CodeSigningStatus::processUnavailable));

    // An ad-hoc signature names no team: no identity.
    platform::CodeSignatureWriter::signFile(host.helperPath(), {"com.quorvane.install-helper", {}, {}, {}}, std::nullopt);
    // The requirement names only the identifier, because an ad-hoc signature has no anchor to
    // satisfy. The refusal comes from the missing team, and it arrives as a
    // securityFrameworkFailure with status 0, so a zero status here does not mean success.
    EXPECT_EQ(status([&] { checker.staticCodeIdentity(fileUrl(host.helperPath()), "identifier \"com.quorvane.install-helper\""); }),
              0);

    const HelperAuthenticator authenticator({}, fileUrl("/Applications/./Quorvane.app/"),
                                            std::make_shared<SecurityFrameworkHelperCodeIdentityChecker>(codeSigning, processes));
    // The "./" and the trailing slash are gone: the app URL is normalised before the helper path
    // is appended.
    EXPECT_EQ(authenticator.helperURL(), fileUrl("/Applications/Quorvane.app/Contents/Helpers/UpdroverInstallHelper"));
}

TEST(EmbeddedHelperLocatorTest, pathsAndServiceIdentifiers)
{
    const EmbeddedHelperLocator locator(fileUrl("/Applications/./Quorvane.app"));
    EXPECT_EQ(locator.oneShotHelperURL(), fileUrl("/Applications/Quorvane.app/Contents/Helpers/UpdroverInstallHelper"));
    // Both kinds of helper resolve to the same executable. The service identifier does not appear
    // in this path, but it is still validated, as the loop below shows.
    EXPECT_EQ(locator.privilegedHelperURL("com.quorvane.install-helper"), locator.oneShotHelperURL());
    EXPECT_EQ(locator.launchDaemonPlistURL("com.quorvane.install-helper"),
              fileUrl("/Applications/Quorvane.app/Contents/Library/LaunchDaemons/com.quorvane.install-helper.plist"));

    struct Case {
        QString identifier;
        bool valid;
    };
    // These rules differ from isDottedIdentifier: a letter outside ASCII such as U+00FC is
    // accepted, while two dots in a row are refused. The limit is again 128 characters. An
    // identifier becomes the file name of the launch daemon plist, so a slash would change the
    // directory the path points to.
    for (const Case &c : QList<Case>{{"a", true},
                                     {QString(128, u'a'), true},
                                     {QString::fromUtf8("com.b\u00fccher.helfer"), true},
                                     {"a-b_c.d", true},
                                     {"", false},
                                     {QString(129, u'a'), false},
                                     {".a", false},
                                     {"a.", false},
                                     {"a..b", false},
                                     {"a b", false},
                                     {"a/b", false}}) {
        EXPECT_EQ(EmbeddedHelperLocator::isValidServiceIdentifier(c.identifier), c.valid) << c.identifier.toStdString();
        if (!c.valid) {
            EXPECT_THROW(locator.launchDaemonPlistURL(c.identifier), EmbeddedHelperLocatorError);
            EXPECT_THROW(locator.privilegedHelperURL(c.identifier), EmbeddedHelperLocatorError);
        }
    }
}

TEST(HelperEventLogTest, eventsAndRecoverySummary)
{
    const auto cases = shared::allEnumCases<MacHelperEvent>();
    // Pins the number of events, and the checks on the first and last case pin both ends of the
    // order. Names contain spaces and match case-sensitively, so "Backup failure" finds nothing.
    EXPECT_EQ(cases.size(), 17u);
    EXPECT_EQ(shared::enumName(MacHelperEvent::moveStart), "move start");
    EXPECT_EQ(shared::enumName(cases.front()), "helper scheduled");
    EXPECT_EQ(shared::enumName(cases.back()), "relaunch attempt");
    EXPECT_EQ(shared::enumFromName<MacHelperEvent>(u"backup failure"), MacHelperEvent::backupFailure);
    EXPECT_FALSE(shared::enumFromName<MacHelperEvent>(u"Backup failure"));

    EXPECT_EQ(HelperRecoverySummary(QStringList{}), HelperRecoverySummary());
    // installSucceeded stays false although "move success" is present, since a move failure and a
    // rollback come after it. "rollback success" sets backupRestored. "Cleanup success" with a
    // capital is not a known name, so it counts as little as "noise" and cleanupSucceeded stays
    // false.
    const HelperRecoverySummary failedMove({"helper scheduled", "move success", "move failure", "rollback start",
                                            "rollback success", "Cleanup success", "noise"});
    EXPECT_TRUE(failedMove.helperScheduled);
    EXPECT_FALSE(failedMove.installSucceeded);
    EXPECT_TRUE(failedMove.rollbackAttempted);
    EXPECT_TRUE(failedMove.backupRestored);
    EXPECT_FALSE(failedMove.cleanupSucceeded);
    // The events are out of their natural order and "move success" appears twice, yet the flags
    // are set all the same: neither the order here nor the repeat matters.
    const HelperRecoverySummary success({"relaunch attempt", "move success", "backup success", "cleanup success", "move success"});
    EXPECT_TRUE(success.installSucceeded);
    EXPECT_TRUE(success.backupSucceeded);
    EXPECT_TRUE(success.cleanupSucceeded);
    EXPECT_TRUE(success.relaunchAttempted);

    const MacDiagnosticEvent event{"2025-01-02T03:04:05Z", "backup start"};
    // Compares the exact text, so the compact form and the order of the keys, timestamp first, are
    // fixed as well as the values.
    EXPECT_EQ(event.toJson().dump(), R"({"timestamp":"2025-01-02T03:04:05Z","event":"backup start"})");
    EXPECT_EQ(MacDiagnosticEvent::fromJson(event.toJson()), event);
    // A missing field and a field of the wrong type raise the same decoding error, so callers need
    // to catch only one type for both.
    EXPECT_THROW(MacDiagnosticEvent::fromJson(Json::parse(R"({"timestamp":"t"})")), MacDiagnosticEventDecodingError);
    EXPECT_THROW(MacDiagnosticEvent::fromJson(Json::parse(R"({"timestamp":"t","event":1})")), MacDiagnosticEventDecodingError);
}

} // namespace
} // namespace qv::updroverkit
