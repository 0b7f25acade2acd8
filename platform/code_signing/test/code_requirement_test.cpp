#include "platform/code_signing/code_requirement.h"
#include "platform/code_signing/code_signing.h"

#include <gtest/gtest.h>

namespace qv::platform {
namespace {

using Kind = CodeRequirement::Clause::Kind;

TEST(CodeRequirementTest, compilesAndWritesOneForm)
{
    struct Case {
        const char *text;
        QList<CodeRequirement::Clause> clauses;
        const char *written;
    };
    const QList<Case> cases{
        {"anchor trusted", {{Kind::anchorTrusted, {}}}, "anchor trusted"},
        {"identifier \"com.quorvane.helper\"", {{Kind::identifier, "com.quorvane.helper"}},
         "identifier \"com.quorvane.helper\""},
        {"  identifier\t\"a\"\nand anchor   trusted and certificate leaf [ subject.OU ] = \"TEAM1\"",
         {{Kind::identifier, "a"}, {Kind::anchorTrusted, {}}, {Kind::teamIdentifier, "TEAM1"}},
         "identifier \"a\" and anchor trusted and certificate leaf[subject.OU] = \"TEAM1\""},
        {"cdhash \"abc\"", {{Kind::cdhash, "abc"}}, "cdhash \"abc\""},
        {"identifier \"say \\\"hi\\\" \\\\ bye\"", {{Kind::identifier, "say \"hi\" \\ bye"}},
         "identifier \"say \\\"hi\\\" \\\\ bye\""},
    };
    for (const Case &c : cases) {
        const CodeRequirement requirement = CodeRequirement::compile(QString::fromUtf8(c.text));
        EXPECT_EQ(requirement.clauses(), c.clauses) << c.text;
        EXPECT_EQ(requirement.text(), QString::fromUtf8(c.written)) << c.text;
        EXPECT_EQ(CodeRequirement::compile(requirement.text()), requirement) << c.text;
    }
}

TEST(CodeRequirementTest, refusesEverythingElse)
{
    for (const char *text : {"", "   ", "anchor", "anchor apple", "anchor trusted and", "and anchor trusted",
                             "anchor trusted or identifier \"a\"", "identifier a", "identifier \"a",
                             "identifier \"a\\n\"", "certificate leaf[subject.CN] = \"T\"",
                             "certificate leaf[subject.OU] \"T\"", "(anchor trusted)", "!anchor trusted",
                             "anchor trusted anchor trusted", "info [CFBundleVersion] = \"1\""}) {
        EXPECT_THROW(CodeRequirement::compile(QString::fromUtf8(text)), CodeRequirementError) << text;
        EXPECT_FALSE(CodeRequirement::tryCompile(QString::fromUtf8(text))) << text;
    }
}

TEST(CodeRequirementTest, satisfaction)
{
    const CodeSigningInformation anchored{"com.quorvane.helper", "TEAM1", false, QString(64, u'a'), {}, {}};
    const CodeSigningInformation adhoc{"com.quorvane.helper", {}, true, QString(64, u'a'), {}, {}};
    struct Case {
        const char *requirement;
        bool anchoredHolds;
        bool adhocHolds;
    };
    const QList<Case> cases{
        {"identifier \"com.quorvane.helper\"", true, true},
        {"identifier \"com.quorvane.Helper\"", false, false},
        {"anchor trusted", true, false},
        {"certificate leaf[subject.OU] = \"TEAM1\"", true, false},
        {"certificate leaf[subject.OU] = \"TEAM2\"", false, false},
        {"certificate leaf[subject.OU] = \"\"", false, false},
        {"identifier \"com.quorvane.helper\" and anchor trusted and certificate leaf[subject.OU] = \"TEAM1\"", true,
         false},
        {"identifier \"com.quorvane.helper\" and certificate leaf[subject.OU] = \"TEAM2\"", false, false},
        {"cdhash \"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\"", true, true},
        {"cdhash \"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA\"", false, false},
    };
    for (const Case &c : cases) {
        const CodeRequirement requirement = CodeRequirement::compile(QString::fromUtf8(c.requirement));
        EXPECT_EQ(requirement.isSatisfiedBy(anchored), c.anchoredHolds) << c.requirement;
        EXPECT_EQ(requirement.isSatisfiedBy(adhoc), c.adhocHolds) << c.requirement;
    }
    EXPECT_EQ(CodeRequirement::designatedFor(anchored).text(),
              "identifier \"com.quorvane.helper\" and anchor trusted and certificate leaf[subject.OU] = \"TEAM1\"");
    EXPECT_EQ(CodeRequirement::designatedFor(adhoc).text(), "cdhash \"" + QString(64, u'a') + "\"");
}

TEST(CodeSigningTrustRootTest, readsOnlyWellFormedDocuments)
{
    const QByteArray key = QByteArray(32, 'k').toBase64();
    const CodeSigningTrustRoot root =
        CodeSigningTrustRoot::fromDocument("{\"anchors\":[{\"id\":\"local\",\"publicKeyBase64\":\"" + key
                                           + "\"},{\"id\":\"ci\",\"publicKeyBase64\":\"" + key + "\"}]}");
    EXPECT_EQ(root.anchorKey("local"), QByteArray(32, 'k'));
    EXPECT_EQ(root.anchorKey("ci"), QByteArray(32, 'k'));
    EXPECT_FALSE(root.anchorKey("other"));
    EXPECT_TRUE(CodeSigningTrustRoot::fromDocument("{\"anchors\":[]}").isEmpty());

    const QByteArray shortKey = QByteArray(31, 'k').toBase64();
    for (const QByteArray &document : QList<QByteArray>{
             "", "[]", "{}", "{\"anchors\":{}}", "{\"anchors\":[],\"extra\":1}", "{\"anchors\":[1]}",
             "{\"anchors\":[{\"id\":\"a\"}]}",
             "{\"anchors\":[{\"id\":\"\",\"publicKeyBase64\":\"" + key + "\"}]}",
             "{\"anchors\":[{\"id\":\"a\",\"publicKeyBase64\":\"" + shortKey + "\"}]}",
             "{\"anchors\":[{\"id\":\"a\",\"publicKeyBase64\":\"" + key.chopped(1) + "\"}]}",
             "{\"anchors\":[{\"id\":\"a\",\"publicKeyBase64\":\"" + key + "\",\"note\":\"x\"}]}",
             "{\"anchors\":[{\"id\":\"a\",\"publicKeyBase64\":\"" + key + "\"},{\"id\":\"a\",\"publicKeyBase64\":\""
                 + key + "\"}]}"}) {
        EXPECT_THROW(CodeSigningTrustRoot::fromDocument(document), CodeSigningTrustRootError) << document.constData();
    }
}

} // namespace
} // namespace qv::platform
