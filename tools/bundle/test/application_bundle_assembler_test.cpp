#include "deployments/deployment.h"
#include "packages/updrover/macos/UpdroverKit/mac_sealed_update_policy.h"
#include "packages/updrover/macos/UpdroverKit/mac_install_preparation.h"
#include "platform/code_signing/sim/signature_record_code_signing.h"
#include "platform/process_info/real/proc_process_info.h"
#include "tools/bundle/application_bundle_assembler.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QTemporaryDir>

#include <zip.h>

namespace qv::bundle {
namespace {

// A development bundle passes the install kit's helper checks under the local deployment's
// trust root, which names no anchor, and its helper hands out exactly the sealed keys.
TEST(ApplicationBundleAssembler, DevelopmentBundleSealsItsReleaseKeysUnderTheLocalTrustRoot)
{
    QTemporaryDir dir;
    ApplicationBundleSpec spec;
    spec.bundlePath = dir.path() + "/Applications/Quorvane.app";
    spec.executable = QStringLiteral("/bin/true");
    spec.installHelper = QStringLiteral("/bin/true");
    spec.version = QStringLiteral("1.0.0");
    spec.buildNumber = QStringLiteral("100");
    spec.releaseKeys = releaseKeysOfUpdateProfile(deployment::updateProfileDocument());
    ASSERT_FALSE(spec.releaseKeys.isEmpty());
    assembleApplicationBundle(spec);

    const platform::SignatureRecordCodeSigning codeSigning(
        platform::CodeSigningTrustRoot::fromDocument(deployment::codeSigningTrustRootDocument()),
        std::make_shared<platform::ProcProcessInfo>());
    EXPECT_EQ(codeSigning.checkStaticCode(spec.bundlePath), platform::CodeSigningStatus::success);
    EXPECT_EQ(updroverkit::macTrustedReleasePublicKeys(spec.bundlePath, codeSigning), spec.releaseKeys);

    // Changing the helper breaks its signature, and with it the keys.
    QFile helper(spec.bundlePath + "/Contents/Helpers/UpdroverInstallHelper");
    ASSERT_TRUE(helper.open(QIODevice::Append));
    helper.write("x");
    helper.close();
    EXPECT_THROW(updroverkit::macTrustedReleasePublicKeys(spec.bundlePath, codeSigning), updroverkit::MacInstallPreparationError);

    // The release artifact keeps the executable bit.
    const QString zipPath = dir.path() + "/Quorvane.zip";
    zipApplicationBundle(spec.bundlePath, zipPath);
    int status = 0;
    zip_t *archive = zip_open(QFile::encodeName(zipPath).constData(), ZIP_RDONLY, &status);
    ASSERT_NE(archive, nullptr);
    const zip_int64_t index = zip_name_locate(archive, "Quorvane.app/Contents/MacOS/quorvane", 0);
    ASSERT_GE(index, 0);
    zip_uint8_t system = 0;
    zip_uint32_t attributes = 0;
    ASSERT_EQ(zip_file_get_external_attributes(archive, zip_uint64_t(index), 0, &system, &attributes), 0);
    EXPECT_EQ(system, ZIP_OPSYS_UNIX);
    EXPECT_TRUE((attributes >> 16) & 0100);
    zip_close(archive);
}

} // namespace
} // namespace qv::bundle
