#include "platform/code_signing/sim/code_signature_writer.h"
#include "platform/code_signing/sim/signature_record.h"
#include "platform/code_signing/sim/signature_record_code_signing.h"
#include "platform/process_info/real/proc_process_info.h"

#include <gtest/gtest.h>

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>

#include <functional>

namespace qv::platform {
namespace {

using Status = CodeSigningStatus;

void writeFile(const QString &path, const QByteArray &bytes)
{
    QDir().mkpath(QFileInfo(path).path());
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    ASSERT_EQ(file.write(bytes), bytes.size());
}

QByteArray readFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

const QByteArray infoPlist = "<plist version=\"1.0\"><dict><key>CFBundleIdentifier</key>"
                             "<string>com.quorvane.app</string></dict></plist>";
const QByteArray helperPlist = "<plist version=\"1.0\"><dict><key>UpdroverSealedPolicy</key>"
                               "<data>e30=</data></dict></plist>";

// A bundle and a single helper executable in a fresh folder, signed by a fresh anchor
// the trust root knows; a second anchor it does not know.
class CodeSigningFixture : public ::testing::Test {
public:
    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        bundle = dir.filePath("Quorvane.app");
        helper = bundle + "/Contents/Helpers/UpdroverInstallHelper";
        writeFile(bundle + "/Contents/Info.plist", infoPlist);
        writeFile(bundle + "/Contents/MacOS/quorvane", "app code");
        writeFile(helper, "helper code");
    }

    SignatureRecordCodeSigning signing() const
    {
        return SignatureRecordCodeSigning(CodeSigningTrustRoot::fromDocument(anchor.trustRootDocument()),
                                          std::make_shared<ProcProcessInfo>());
    }

    void signBundle(const std::optional<CodeSigningAnchorKey> &by, std::optional<QString> designated = std::nullopt)
    {
        CodeSignatureWriter::signBundle(bundle, "Contents/MacOS/quorvane", {"com.quorvane.app", "TEAM1", {}, designated},
                                        by);
    }
    void signHelper(const std::optional<CodeSigningAnchorKey> &by)
    {
        CodeSignatureWriter::signFile(helper, {"com.quorvane.helper", "TEAM1", helperPlist, {}}, by);
    }

    QTemporaryDir dir;
    QString bundle;
    QString helper;
    CodeSigningAnchorKey anchor = CodeSigningAnchorKey::generate("local");
    CodeSigningAnchorKey stranger = CodeSigningAnchorKey::generate("local");
};

TEST_F(CodeSigningFixture, staticChecks)
{
    struct Case {
        const char *name;
        std::function<void(CodeSigningFixture &)> arrange;
        const char *requirement;
        Status expected;
    };
    const QString recordPath = "/Contents/_CodeSignature/signature.json";
    const QList<Case> cases{
        {"anchored", [](auto &f) { f.signBundle(f.anchor); }, nullptr, Status::success},
        {"anchored, designated requirement",
         [](auto &f) { f.signBundle(f.anchor); },
         "identifier \"com.quorvane.app\" and anchor trusted and certificate leaf[subject.OU] = \"TEAM1\"",
         Status::success},
        {"anchored, other identifier", [](auto &f) { f.signBundle(f.anchor); }, "identifier \"com.quorvane.App\"",
         Status::requirementNotSatisfied},
        {"ad hoc", [](auto &f) { f.signBundle(std::nullopt); }, nullptr, Status::success},
        {"ad hoc asked for the anchor", [](auto &f) { f.signBundle(std::nullopt); }, "anchor trusted",
         Status::requirementNotSatisfied},
        {"unknown anchor key", [](auto &f) { f.signBundle(f.stranger); }, nullptr, Status::signatureInvalid},
        {"unsigned", [](auto &) {}, nullptr, Status::notSigned},
        {"missing code", [](auto &f) { QDir(f.bundle).removeRecursively(); }, nullptr, Status::codeUnavailable},
        {"executable changed",
         [](auto &f) {
             f.signBundle(f.anchor);
             writeFile(f.bundle + "/Contents/MacOS/quorvane", "app code!");
         },
         nullptr, Status::codeModified},
        {"executable removed",
         [](auto &f) {
             f.signBundle(f.anchor);
             QFile::remove(f.bundle + "/Contents/MacOS/quorvane");
         },
         nullptr, Status::codeModified},
        {"Info.plist changed",
         [](auto &f) {
             f.signBundle(f.anchor);
             writeFile(f.bundle + "/Contents/Info.plist", infoPlist + "\n");
         },
         nullptr, Status::codeModified},
        {"Info.plist removed",
         [](auto &f) {
             f.signBundle(f.anchor);
             QFile::remove(f.bundle + "/Contents/Info.plist");
         },
         nullptr, Status::codeModified},
        {"record not JSON",
         [&](auto &f) {
             f.signBundle(f.anchor);
             writeFile(f.bundle + recordPath, "garbage");
         },
         nullptr, Status::signatureInvalid},
        {"payload edited after signing",
         [&](auto &f) {
             f.signBundle(f.anchor);
             const QString path = f.bundle + recordPath;
             QJsonObject record = QJsonDocument::fromJson(readFile(path)).object();
             const QByteArray payload = QByteArray::fromBase64(record["payload"].toString().toLatin1())
                                            .replace("com.quorvane.app", "com.quorvane.evil");
             record["payload"] = QString::fromLatin1(payload.toBase64());
             writeFile(path, QJsonDocument(record).toJson());
         },
         nullptr, Status::signatureInvalid},
        {"ad hoc record given an anchor name",
         [&](auto &f) {
             f.signBundle(std::nullopt);
             const QString path = f.bundle + recordPath;
             QJsonObject record = QJsonDocument::fromJson(readFile(path)).object();
             record["anchor"] = "local";
             writeFile(path, QJsonDocument(record).toJson());
         },
         nullptr, Status::signatureInvalid},
        {"designated requirement that does not compile",
         [](auto &f) { f.signBundle(f.anchor, QStringLiteral("anchor apple")); }, nullptr, Status::signatureInvalid},
    };
    for (const Case &c : cases) {
        QDir(bundle).removeRecursively();
        SetUp();
        c.arrange(*this);
        const auto requirement =
            c.requirement ? std::optional(CodeRequirement::compile(QString::fromUtf8(c.requirement))) : std::nullopt;
        EXPECT_EQ(signing().checkStaticCode(bundle, requirement ? &*requirement : nullptr), c.expected) << c.name;
    }
}

TEST_F(CodeSigningFixture, signingInformationOfBundleAndSingleExecutable)
{
    signBundle(anchor, QStringLiteral("identifier \"com.quorvane.app\"   and anchor trusted"));
    signHelper(anchor);
    const auto app = signing().signingInformation(bundle);
    ASSERT_TRUE(app.ok());
    EXPECT_EQ(app.value->identifier, "com.quorvane.app");
    EXPECT_EQ(app.value->teamIdentifier, "TEAM1");
    EXPECT_FALSE(app.value->adhoc);
    EXPECT_EQ(app.value->infoPlist, infoPlist);
    EXPECT_EQ(app.value->designatedRequirement, "identifier \"com.quorvane.app\" and anchor trusted");

    const auto tool = signing().signingInformation(helper);
    ASSERT_TRUE(tool.ok());
    EXPECT_EQ(tool.value->identifier, "com.quorvane.helper");
    EXPECT_EQ(tool.value->infoPlist, helperPlist);
    EXPECT_EQ(tool.value->executableSHA256, QString::fromLatin1(QCryptographicHash::hash("helper code",
                                                                                         QCryptographicHash::Sha256)
                                                                    .toHex()));
    EXPECT_EQ(signing().checkStaticCode(helper), Status::success);
    EXPECT_EQ(signing().signingInformation(bundle + "/Contents/MacOS/quorvane").status, Status::notSigned);

    CodeSignatureWriter::signFile(helper, {"com.quorvane.helper", {}, {}, {}}, std::nullopt);
    const auto adhoc = signing().signingInformation(helper);
    ASSERT_TRUE(adhoc.ok());
    EXPECT_TRUE(adhoc.value->adhoc);
    EXPECT_FALSE(adhoc.value->infoPlist);
    EXPECT_EQ(adhoc.value->designatedRequirement, "cdhash \"" + adhoc.value->executableSHA256 + "\"");
}

class RunningChild {
public:
    explicit RunningChild(const QString &program)
    {
        _process.start(program, {QStringLiteral("60")});
        _started = _process.waitForStarted();
    }
    ~RunningChild()
    {
        _process.kill();
        _process.waitForFinished();
    }
    bool started() const { return _started; }
    std::int32_t id() const { return std::int32_t(_process.processId()); }

private:
    QProcess _process;
    bool _started = false;
};

TEST_F(CodeSigningFixture, runningCodeIsItsBundleOrItsFile)
{
    QFile::remove(bundle + "/Contents/MacOS/quorvane");
    QFile::remove(helper);
    ASSERT_TRUE(QFile::copy("/bin/sleep", bundle + "/Contents/MacOS/quorvane"));
    ASSERT_TRUE(QFile::copy("/bin/sleep", helper));
    signBundle(anchor);
    signHelper(anchor);

    const RunningChild app(bundle + "/Contents/MacOS/quorvane");
    const RunningChild tool(helper);
    ASSERT_TRUE(app.started() && tool.started());
    EXPECT_EQ(signing().guestCodePath(app.id()).value, bundle);
    EXPECT_EQ(signing().guestCodePath(tool.id()).value, helper);
    const CodeRequirement helperRequirement = CodeRequirement::compile(u"identifier \"com.quorvane.helper\"");
    EXPECT_EQ(signing().checkRunningCode(tool.id(), &helperRequirement), Status::success);
    EXPECT_EQ(signing().checkRunningCode(app.id(), &helperRequirement), Status::requirementNotSatisfied);
    EXPECT_EQ(signing().guestCodePath(0).status, Status::processUnavailable);

    // The helper's file is replaced while the old one still runs: the process no longer
    // runs the code at its path.
    ASSERT_TRUE(QFile::remove(helper));
    ASSERT_TRUE(QFile::copy("/bin/sleep", helper));
    EXPECT_EQ(signing().guestCodePath(tool.id()).status, Status::processUnavailable);
    EXPECT_EQ(signing().checkRunningCode(tool.id()), Status::processUnavailable);
}

} // namespace
} // namespace qv::platform
